// tools/ctl/ctl_vars.cpp: get, set, set-string and list: the NetVar store
// as a run control sees it, whether or not zivida-dacq runs.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/number.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {
namespace {

// The kind with its article, for messages.
const char* kindPhrase(NetKind kind) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. The return below covers values outside the enumeration.
  switch (kind) {
    case NetKind::Int: return "an int";
    case NetKind::IntArray: return "an int array";
    case NetKind::String: return "a string";
    case NetKind::Block: return "a block";
  }
  return "of an unknown kind";
}

// Opens the store for reading; a missing store is an error, not created.
// Returns kCtlOk, or the exit code after the error.
int openForReading() {
  // The state is passed on even when the store is open, so storeFailure has to return kCtlOk for
  // that one.
  return storeFailure(openExistingStore(),
                      "no NetVar store in %s (nothing was set there and zivida-dacq has not run "
                      "there)");
}

// netvarOpen (creating) for set and set-string: kCtlOk or the exit code.
int openForWriting() {
  // The reason is asked for only after the open has failed.
  if (netvarOpen() == 0) return kCtlOk;
  return storeFailure(storeOpenFailure(), "");
}

// The 128 values of an int array, blank-separated.
std::string arrayText(const char* name) {
  std::string out;
  char number[16];
  for (int i = 0; i < kNetArrayLength; ++i) {
    // The longest entry, a blank and -2147483648, takes 12 characters and the terminator, so 16
    // bytes are enough. Only the first number goes without a blank.
    snprintf(number, sizeof number, i ? " %d" : "%d", netGet(getNetIntArrayMem(name, i)));
    out += number;
  }
  return out;
}

// A block as lines of 16 bytes in hexadecimal, up to its last non-zero byte.
void printBlock(const char* name, int32_t size) {
  // Only the part up to the last non-zero byte is printed. If that is byte 19 of a 64-byte block,
  // used is 20 and two lines appear, 0000: with 16 bytes and 0010: with 4.
  const unsigned char* bytes = static_cast<const unsigned char*>(getNetBlockMem(name));
  if (bytes == nullptr || size <= 0) {
    printf("(empty block)\n");
    return;
  }
  int32_t used = size;
  while (used > 0 && bytes[used - 1] == 0) --used;
  if (used == 0) {
    // The size is still given here, so a block of zeros can be told from an empty one.
    printf("(%d bytes, all 0)\n", size);
    return;
  }
  for (int32_t at = 0; at < used; at += 16) {
    printf("%04x:", at);
    for (int32_t k = at; k < at + 16 && k < used; ++k) printf(" %02x", bytes[k]);
    printf("\n");
  }
}

// The edit distance of two names with letters compared without case (a
// name in the wrong case is as near as can be).
size_t nameDistance(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t change = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({change, row[j - 1] + 1, up + 1});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " Did you mean A?" (or "A, B or C?") with the known names nearest to
// name: those of the NetVar table and of the store, at the least distance
// found, if it is small for the name's length; "" when none is near.
std::string nearestNames(const std::string& name) {
  std::vector<std::string> known;
  for (const NetVarRow& row : kNetVars) known.push_back(row.name);
  for (const NetVarInfo& info : netvarList()) {
    if (std::find(known.begin(), known.end(), info.name) == known.end()) known.push_back(info.name);
  }
  const size_t limit = std::max<size_t>(2, name.size() / 3);
  size_t best = limit + 1;
  std::vector<std::string> nearest;
  for (const std::string& k : known) {
    size_t d = nameDistance(name, k);
    if (d > limit || d > best) continue;
    if (d < best) nearest.clear();
    best = d;
    nearest.push_back(k);
  }
  if (nearest.empty()) return "";
  if (nearest.size() > 3) nearest.resize(3);
  std::string text = " Did you mean ";
  for (size_t i = 0; i < nearest.size(); ++i) {
    if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
    text += nearest[i];
  }
  return text + "?";
}

// A name that is neither a NetVar of zivida-dacq nor in the store is a
// typo until said otherwise (--create): the variable it would make is
// one that nothing reads. Prints the refusal with the nearest names.
bool knownOrCreated(const Command& cmd, const Context& ctx, const std::string& name) {
  if (ctx.create || findNetVar(name) != nullptr) return true;
  NetVarInfo info;
  if (netvarFind(name.c_str(), &info)) return true;
  usageError(&cmd,
             "%s is not a NetVar of zivida-dacq and not in the store of %s; nothing was set.%s "
             "('zivida-ctl %s --create %s ...' makes a new one)",
             name.c_str(), homeText(), nearestNames(name).c_str(), cmd.name, name.c_str());
  return false;
}

// The one JSON object of a variable (list and get --json).
std::string varJson(const NetVarInfo& info) {
  // The name and kind are quoted here, while the value goes in as it is, because netvarValueJson
  // already returns finished JSON.
  return "{\"name\": " + jsonQuote(info.name) + ", \"kind\": " + jsonQuote(netKindName(info.kind)) +
         ", \"value\": " + netvarValueJson(info) + "}";
}

}  // namespace

// These are the names shown to the user. cmdList pads them to 8 columns, the length of "int[128]",
// so a longer name would push its table out of line.
const char* netKindName(NetKind kind) {
  switch (kind) {
    case NetKind::Int: return "int";
    case NetKind::IntArray: return "int[128]";
    case NetKind::String: return "string";
    case NetKind::Block: return "block";
  }
  return "?";
}

// Returns JSON ready to be put into an object: a bare number, an array of numbers, or a quoted
// string. A block becomes a string of hexadecimal digits.
std::string netvarValueJson(const NetVarInfo& info) {
  const char* name = info.name.c_str();
  switch (info.kind) {
    case NetKind::Int:
      return std::to_string(netGet(getNetIntMem(name)));
    case NetKind::IntArray: {
      std::string out = "[";
      for (int i = 0; i < kNetArrayLength; ++i) {
        if (i) out += ", ";
        out += std::to_string(netGet(getNetIntArrayMem(name, i)));
      }
      return out + "]";
    }
    case NetKind::String: {
      char text[kNetStringSize];
      // A failed read gives an empty string here, which keeps the surrounding JSON valid; the
      // plain output of cmdGet reports an error instead.
      if (readNetString(name, 0, 1, text, sizeof text) != 0) text[0] = '\0';
      return jsonQuote(text);
    }
    case NetKind::Block: {
      const unsigned char* bytes = static_cast<const unsigned char*>(getNetBlockMem(name));
      std::string hex;
      // Unlike printBlock this keeps trailing zeros, so three bytes 1, 0, 0 give "010000" and the
      // length can be read from the text. A block without memory gives an empty string.
      for (int32_t k = 0; bytes != nullptr && k < info.size; ++k) {
        char two[4];
        snprintf(two, sizeof two, "%02x", bytes[k]);
        hex += two;
      }
      return jsonQuote(hex);
    }
  }
  return "null";
}

int cmdGet(const Context& ctx, const Command& cmd, const Args& args) {
  std::string name;
  int index = -1;
  if (!parseNameIndex(&cmd, args[0], &name, &index)) return kCtlUsage;
  if (int rc = openForReading(); rc != kCtlOk) return rc;
  NetVarInfo info;
  if (!netvarFind(name.c_str(), &info)) {
    if (findNetVar(name) != nullptr) {
      error("no NetVar %s in %s (zivida-dacq makes it; it has not run there since the store "
            "was made)", name.c_str(), homeText());
      return kCtlFailed;
    }
    return usageError(&cmd, "%s is not a NetVar of zivida-dacq and not in the store of %s.%s",
                      name.c_str(), homeText(), nearestNames(name).c_str());
  }
  if (index >= 0 && info.kind != NetKind::IntArray) {
    return usageError(&cmd, "%s is %s, not an int array", name.c_str(), kindPhrase(info.kind));
  }
  if (ctx.json) {
    if (index >= 0) {
      printf("{\"name\": %s, \"index\": %d, \"kind\": \"int\", \"value\": %d}\n",
             jsonQuote(name).c_str(), index, netGet(getNetIntArrayMem(name.c_str(), index)));
    } else {
      printf("%s\n", varJson(info).c_str());
    }
    return kCtlOk;
  }
  switch (info.kind) {
    case NetKind::Int:
      printf("%d\n", netGet(getNetIntMem(name.c_str())));
      break;
    case NetKind::IntArray:
      if (index >= 0) {
        printf("%d\n", netGet(getNetIntArrayMem(name.c_str(), index)));
      } else {
        printf("%s\n", arrayText(name.c_str()).c_str());
      }
      break;
    case NetKind::String: {
      char text[kNetStringSize];
      if (readNetString(name.c_str(), 0, 1, text, sizeof text) != 0) {
        error("cannot read %s", name.c_str());
        return kCtlFailed;
      }
      printf("%s\n", escapeText(text, false).c_str());
      break;
    }
    case NetKind::Block:
      printBlock(name.c_str(), info.size);
      break;
  }
  return kCtlOk;
}

int cmdSet(const Context& ctx, const Command& cmd, const Args& args) {
  std::string name;
  int index = -1;
  if (!parseNameIndex(&cmd, args[0], &name, &index)) return kCtlUsage;
  int32_t value = 0;
  if (!parseInt32(args[1], &value)) {
    return usageError(&cmd, "%s (or 0x0 to 0xFFFFFFFF)",
                      numberError(args[1], INT32_MIN, INT32_MAX).c_str());
  }
  // The range of the setting's row: the same rule as settings load.
  std::string why;
  if (const NetVarRow* row = findNetVar(name);
      row != nullptr && row->kind == NetKind::Int && !settingCheck(*row, value, &why)) {
    return usageError(&cmd, "%s; nothing was set", why.c_str());
  }
  if (int rc = openForWriting(); rc != kCtlOk) return rc;
  if (!knownOrCreated(cmd, ctx, name)) return kCtlUsage;
  NetVarInfo info;
  bool exists = netvarFind(name.c_str(), &info);
  if (exists) {
    if (index < 0 && info.kind == NetKind::IntArray) {
      return usageError(&cmd, "%s is an int array; set one element with %s[I]", name.c_str(),
                        name.c_str());
    }
    if (index >= 0 && info.kind != NetKind::IntArray) {
      return usageError(&cmd, "%s is %s, not an int array", name.c_str(), kindPhrase(info.kind));
    }
    if (info.kind == NetKind::String) {
      return usageError(&cmd, "%s is a string; use set-string", name.c_str());
    }
    if (info.kind == NetKind::Block) {
      return usageError(&cmd, "%s is a block and cannot be set", name.c_str());
    }
  }
  if (index < 0) {
    if (assignNetInt(name.c_str(), 0, 1, value) != 0) {
      error("cannot store %s (the store may be full)", name.c_str());
      return kCtlFailed;
    }
    return kCtlOk;
  }
  int* cell = getNetIntArrayMem(name.c_str(), index);
  // When the array cannot be had, the service hands out a local cell; only
  // a variable that is now in the store counts as stored.
  if (!netvarFind(name.c_str(), &info) || info.kind != NetKind::IntArray) {
    error("cannot store %s (the store may be full)", name.c_str());
    return kCtlFailed;
  }
  netPut(cell, value);
  return kCtlOk;
}

int cmdSetString(const Context& ctx, const Command& cmd, const Args& args) {
  const std::string& name = args[0];
  const std::string& text = args[1];
  if (!checkNetName(&cmd, name)) return kCtlUsage;
  if (text.size() > static_cast<size_t>(kNetStringSize - 1)) {
    return usageError(&cmd, "the text is %zu characters; a string NetVar holds at most %d",
                      text.size(), kNetStringSize - 1);
  }
  // zivida-dacq keeps the server names in copies of its own and refuses a
  // longer one rather than cut it (a cut name can name another host).
  std::string why;
  if (const NetVarRow* setting = settingFind(name);
      setting != nullptr && !settingCheckText(*setting, text, &why)) {
    return usageError(&cmd, "%s; nothing was set", why.c_str());
  }
  if (int rc = openForWriting(); rc != kCtlOk) return rc;
  if (!knownOrCreated(cmd, ctx, name)) return kCtlUsage;
  NetVarInfo info;
  if (netvarFind(name.c_str(), &info) && info.kind != NetKind::String) {
    return usageError(&cmd, "%s is %s, not a string", name.c_str(), kindPhrase(info.kind));
  }
  if (assignNetString(name.c_str(), text.c_str()) != 0) {
    error("cannot store %s (the store may be full)", name.c_str());
    return kCtlFailed;
  }
  return kCtlOk;
}

int cmdList(const Context& ctx, const Command&, const Args&) {
  if (int rc = openForReading(); rc != kCtlOk) return rc;
  if (ctx.json) {
    // The list is taken once, so the commas and the closing bracket rest on the same number of
    // entries.
    std::vector<NetVarInfo> all = netvarList();
    printf("[");
    // The separator comes before each entry but the first. An empty store prints just [].
    for (size_t k = 0; k < all.size(); ++k) printf("%s\n  %s", k ? "," : "", varJson(all[k]).c_str());
    printf("%s]\n", all.empty() ? "" : "\n");
    return kCtlOk;
  }
  // The plain list has one line for each variable, with all elements of an array on that line and
  // strings in quotes, so that an empty string stays visible.
  for (const NetVarInfo& info : netvarList()) {
    const char* name = info.name.c_str();
    std::string value;
    switch (info.kind) {
      case NetKind::Int:
        value = std::to_string(netGet(getNetIntMem(name)));
        break;
      case NetKind::IntArray:
        value = arrayText(name);
        break;
      case NetKind::String: {
        char text[kNetStringSize];
        readNetString(name, 0, 1, text, sizeof text);
        value = "\"" + escapeText(text) + "\"";
        break;
      }
      case NetKind::Block:
        // Only the size is listed, since the bytes would not fit in a table; get prints them.
        value = std::to_string(info.size) + " bytes";
        break;
    }
    printf("%-*s %-8s %s\n", kNetNameMax, name, netKindName(info.kind), value.c_str());
  }
  return kCtlOk;
}

}  // namespace ctl_internal
