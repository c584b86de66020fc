// tools/ctl/ctl_spectrum_add.cpp: spectrum add, the spectrum of one channel
// in one step: create it, define it at the channel's group and item, name it.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/number.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/spectruminfo.h"

namespace ctl_internal {
namespace {

constexpr uint64_t kDefaultCells = 65536;     // every value of a 16-bit trailer
constexpr uint64_t kMaxCells = uint64_t{1} << 28;  // 1 GiB of cells, the service's bound
constexpr int32_t kGroupsPerBoard = 16;       // one group per channel

// One numeric option of add, within [lo, hi]: its value, or def when not
// given. False (after the usage error) when it is not such a number.
bool numberOption(const Context& ctx, const Command& cmd, OptionBit bit, const char* name,
                  uint64_t lo, uint64_t hi, uint64_t def, uint64_t* out) {
  if (!ctx.given(bit)) {
    *out = def;
    return true;
  }
  if (!parseUnsigned(ctx.value(bit), lo, hi, out)) {
    usageError(&cmd, "%s: %s", name, numberErrorUnsigned(ctx.value(bit), lo, hi).c_str());
    return false;
  }
  return true;
}

}  // namespace

int spectrumAdd(const Context& ctx, const Command& cmd, const Args& args) {
  if (args.size() > 2) return usageError(&cmd, "spectrum add takes at most one NAME");
  if (!ctx.given(kOptBoard) || !ctx.given(kOptChannel))
    return usageError(&cmd, "spectrum add needs --board B and --channel C");
  if (ctx.optionsSeen & ~(kSpectrumAddOptions | kOptCells | kOptJson))
    return usageError(&cmd, "spectrum add takes --board, --channel, --trailer, --shift, --calibration "
                            "and --cells N");
  if (ctx.cellsGiven) return usageError(&cmd, "spectrum add takes --cells N, a number of cells");
  uint64_t board = 0, channel = 0, trailer = 0, shift = 0;
  if (!numberOption(ctx, cmd, kOptBoard, "--board", 1, kBoardCount, 0, &board) ||
      !numberOption(ctx, cmd, kOptChannel, "--channel", 0, kGroupsPerBoard - 1, 0, &channel) ||
      !numberOption(ctx, cmd, kOptTrailer, "--trailer", 1, 2, 1, &trailer) ||
      !numberOption(ctx, cmd, kOptShift, "--shift", 0, 31, 0, &shift))
    return kCtlUsage;
  // Kept beside the spectrum: its source, definition and calibration.
  SpectrumInfo info;
  if (ctx.given(kOptCalibration)) {
    if (!parseCalibration(ctx.value(kOptCalibration), &info.calOffset, &info.calGain))
      return usageError(&cmd, "--calibration needs OFFSET:GAIN in keV and keV per cell, gain not 0, "
                              "not '%s'", ctx.value(kOptCalibration).c_str());
    info.calibrated = true;
  }
  uint64_t cells = ctx.cellCountGiven ? ctx.cellCount : kDefaultCells;
  if (cells == 0 || cells > kMaxCells) {
    return usageError(&cmd, "--cells: %s",
                      numberErrorUnsigned(std::to_string(cells), 1, kMaxCells).c_str());
  }
  std::string name = args.size() == 2 ? args[1]
                                      : "B" + std::to_string(board) + "C" + std::to_string(channel) +
                                            (trailer == 2 ? "T2" : "");
  if (!sasValidName(name.c_str())) {
    return usageError(&cmd, "'%s' is not a spectrum name (1 to %d characters, no '/', not "
                      "starting with '.')", name.c_str(), kSpectrumNameMax);
  }
  // The program must run to define it: found before anything is made.
  pid_t pid = findProgram();
  if (pid == kNoProgram) return kCtlNoProgram;
  if (pid == kStoreUnsafe) return kCtlUsage;
  if (pid < 0) return kCtlFailed;
  // The channel's group with the group base the program takes (0 means 1).
  int32_t base = 0;
  if (!readExistingInt(netName("DACQ_GroupBase"), &base) || base == 0) base = 1;
  const int64_t group = base + kGroupsPerBoard * static_cast<int64_t>(board - 1) +
                        static_cast<int64_t>(channel);
  const int item = trailer == 2 ? 1 : 0;

  uint32_t have = sasGetSpecLen(name.c_str());
  if (have != 0 && have != cells * 4) {
    error("spectrum %s exists with %u cells, not %llu; delete it first or give --cells %u",
          name.c_str(), have / 4, static_cast<unsigned long long>(cells), have / 4);
    return kCtlFailed;
  }
  bool made = false;
  if (have == 0) {
    errno = 0;
    if (sasCreateSpectrum(name.c_str(), static_cast<uint32_t>(cells * 4)) != 0) {
      error("cannot create spectrum %s in %s: %s", name.c_str(), homeText(),
            errno ? systemErrorText(errno).c_str() : "refused");
      return kCtlFailed;
    }
    made = true;
  }
  char definition[96];
  snprintf(definition, sizeof definition, "%s %lld %d 0 %llu", name.c_str(),
           static_cast<long long>(group), item, static_cast<unsigned long long>(shift));
  int rc = sendAction(ctx, ActionId::DefineSpectrum, definition);
  if (rc != kCtlOk) {
    // Not defined: a spectrum made for it goes again.
    if (made) sasDeleteSpectrum(name.c_str());
    return rc;
  }
  info.defined = true;
  info.group = static_cast<int32_t>(group);
  info.item = item;
  info.offset = 0;
  info.shift = static_cast<int32_t>(shift);
  info.sourced = true;
  info.board = static_cast<int32_t>(board);
  info.channel = static_cast<int32_t>(channel);
  info.value = static_cast<int32_t>(trailer);
  std::string why;
  if (spectrumInfoWrite(name, info, &why) != 0) {
    error("spectrum %s is defined, but its calibration and source could not be kept beside it: %s",
          name.c_str(), why.c_str());
    return kCtlFailed;
  }
  if (!ctx.json) {
    printf("spectrum %s (%llu cells): board %llu channel %llu trailer %llu, group %lld item %d, "
           "value >> %llu (\"%s\")\n",
           name.c_str(), static_cast<unsigned long long>(cells),
           static_cast<unsigned long long>(board), static_cast<unsigned long long>(channel),
           static_cast<unsigned long long>(trailer), static_cast<long long>(group), item,
           static_cast<unsigned long long>(shift), definition);
  }
  return kCtlOk;
}

}  // namespace ctl_internal
