// services/settings.cpp: the program's copies and live NetVar addresses.
#include "services/settings.h"

#include <cstring>
#include <string>

Settings gSettings;
LiveVars gLive;

namespace {

// What start-up and the reset rely on in every row, checked when the table
// is compiled: the place fits the row's use and kind, the rule its kind,
// a setting has its limits, the names are unique and the stages come in
// their order.
constexpr bool rowSound(const NetVarRow& row) {
  const NetPlace& p = row.place;
  int places = (p.copyInt != nullptr) + (p.copyText != nullptr) + (p.liveInt != nullptr) +
               (p.liveText != nullptr) + (p.liveArray != nullptr);
  bool placeFits = false;
  switch (row.use) {
    case NetUse::Copy:
      placeFits = places == 0 || (row.kind == NetKind::Int && p.copyInt != nullptr) ||
                  (row.kind == NetKind::String && p.copyText != nullptr);
      break;
    case NetUse::Live:
      placeFits = (row.kind == NetKind::Int && p.liveInt != nullptr) ||
                  (row.kind == NetKind::String && p.liveText != nullptr) ||
                  (row.kind == NetKind::IntArray && p.liveArray != nullptr);
      break;
    case NetUse::Own:
      placeFits = places == 0;
      break;
  }
  bool ruleFits = false;
  switch (row.rule) {
    case NetRule::Read: ruleFits = row.kind != NetKind::Block; break;
    case NetRule::Put:
    case NetRule::Count:
    case NetRule::ZeroToDefault:
    case NetRule::ZeroToDefaultInCopy:
    case NetRule::NonPositiveToDefault:
    case NetRule::Pid: ruleFits = row.kind == NetKind::Int; break;
    case NetRule::Create:
      ruleFits = row.kind != NetKind::String || row.use == NetUse::Own;
      break;
    case NetRule::Ident: ruleFits = row.kind == NetKind::String && row.use == NetUse::Own; break;
  }
  if (row.rule == NetRule::ZeroToDefaultInCopy)
    ruleFits = ruleFits && (p.copyInt != nullptr || row.stage == NetStage::Later);
  if (row.rule == NetRule::Put || row.rule == NetRule::Count)
    ruleFits = ruleFits && (row.use != NetUse::Live || p.liveInt != nullptr);
  // An int setting holds 0 (what a missing variable reads as) and the
  // default the program falls back on; a string setting has no int range.
  const NetRange& r = row.range;
  bool settingFits =
      !row.isSetting()
          ? row.maxLength == 0 && !r.bounded() && !r.guarded
          : (row.kind == NetKind::Int && row.maxLength == 0 && r.holds(0) &&
             r.holds(row.value) && (r.count == 0 || r.lo <= r.hi)) ||
                (row.kind == NetKind::String && row.maxLength > 0 && !r.bounded() &&
                 row.maxLength < kNetStringSize &&
                 (p.copyText == nullptr || row.maxLength < kServerNameSize));
  return placeFits && ruleFits && settingFits;
}

constexpr bool tableSound() {
  for (size_t i = 0; i < kNetVars.size(); ++i) {
    if (!rowSound(kNetVars[i])) return false;
    if (i > 0 && kNetVars[i].stage < kNetVars[i - 1].stage) return false;
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(kNetVars[i].name) == kNetVars[j].name) return false;
    }
  }
  return true;
}
static_assert(tableSound(), "a row of kNetVars does not fit its use, kind, rule or stage");

// Every member of LiveVars is the place of a row: a member without one
// would keep a dangling address after the reset.
constexpr bool everyLiveMemberHasARow() {
  size_t ints = 0, texts = 0, arrays = 0;
  for (const NetVarRow& row : kNetVars) {
    ints += row.place.liveInt != nullptr;
    texts += row.place.liveText != nullptr;
    arrays += row.place.liveArray != nullptr;
  }
  return ints * sizeof(int*) + texts * sizeof(char*) + arrays * sizeof(int* [kNetArrayLength]) ==
         sizeof(LiveVars);
}
static_assert(everyLiveMemberHasARow(), "a member of LiveVars has no row in kNetVars");

// The cells that stand in for the live NetVars when no store is bound
// (tests): one per row, an int using its first element.
struct LocalCell {
  int ints[kNetArrayLength];
  char text[kNetStringSize];
};
LocalCell gLocal[kNetVars.size()];

}  // namespace

void settingsUseLocalCells() {
  std::memset(gLocal, 0, sizeof gLocal);
  LiveVars& v = gLive;
  for (size_t i = 0; i < kNetVars.size(); ++i) {
    const NetVarRow& row = kNetVars[i];
    const NetPlace& p = row.place;
    if (p.copyInt != nullptr)
      setCfg(gSettings.*p.copyInt, row.rule == NetRule::ZeroToDefaultInCopy ? row.value : 0);
    if (p.copyText != nullptr) std::memset(gSettings.*p.copyText, 0, kServerNameSize);
    if (p.liveInt != nullptr) v.*p.liveInt = gLocal[i].ints;
    if (p.liveText != nullptr) v.*p.liveText = gLocal[i].text;
    if (p.liveArray != nullptr) {
      for (int k = 0; k < kNetArrayLength; ++k) (v.*p.liveArray)[k] = &gLocal[i].ints[k];
    }
  }
}

void settingsBind(const NetVarRow& row) {
  const NetPlace& p = row.place;
  LiveVars& v = gLive;
  if (p.liveInt != nullptr) v.*p.liveInt = getNetIntMem(row.name);
  if (p.liveText != nullptr) v.*p.liveText = getNetStringMem(row.name);
  if (p.liveArray != nullptr) {
    for (int k = 0; k < kNetArrayLength; ++k)
      (v.*p.liveArray)[k] = getNetIntArrayMem(row.name, k);
  }
}

/* ------------------------------------------------------------------------ */
/* Ranges                                                                    */
/* ------------------------------------------------------------------------ */

std::string settingRangeText(const NetVarRow& row) {
  if (row.kind == NetKind::String)
    return "at most " + std::to_string(row.maxLength) + " characters";
  const NetRange& r = row.range;
  if (r.count > 0) {
    std::string text;
    for (int i = 0; i < r.count; ++i) {
      if (i > 0) text += i + 1 == r.count ? " or " : ", ";
      text += std::to_string(r.oneOf[i]);
    }
    return text;
  }
  if (!r.bounded()) return "any value";
  return std::to_string(r.lo) + " to " + std::to_string(r.hi);
}

bool settingCheck(const NetVarRow& row, int32_t value, std::string* why) {
  if (!row.isSetting() || row.kind != NetKind::Int || row.range.holds(value)) return true;
  if (why != nullptr)
    *why = std::string(row.name) + " " + std::to_string(value) +
           " is outside its range: " + settingRangeText(row);
  return false;
}

bool settingCheckText(const NetVarRow& row, std::string_view text, std::string* why) {
  if (!row.isSetting() || row.kind != NetKind::String ||
      text.size() <= static_cast<size_t>(row.maxLength))
    return true;
  if (why != nullptr)
    *why = std::string(row.name) + " of " + std::to_string(text.size()) +
           " characters is outside its range: " + settingRangeText(row);
  return false;
}
