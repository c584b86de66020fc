// fuzz/histogram_events_fuzz.cpp: arbitrary event buffers into both
// histogrammers, over a table with spectra at the addresses the formats
// reach (short ones, an empty one, trace spectra with presets, the hit
// pattern). The event is copied into a buffer of exactly its size so that
// a read past the staged units is caught.
//
// Input: byte 0 picks the format (bit 0), the word order (bit 1) and
// DACQ_GroupBase (bits 2-4); the rest is the event, cut to whole units.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_home.h"
#include "histogram/histogram.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

void define(const char* name, uint32_t bytes, int group, int item, int offset, int shift) {
  sasCreateSpectrum(name, bytes);
  setUpSpectrumEntry(name, group, item, offset, shift);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzUseTempHome();
  settingsUseLocalCells();
  readoutSetSettings(ReadoutSettings{});
  netPut(gLive.histEnable, 1);
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();  // "bad event data" lines
  define("HP", 4096 * 4, 0, 0, 0, 0);
  define("A", 16, 4, 0, 0, 0);          // value spectra of group 4
  define("B", 4096, 4, 1, 100, 3);
  define("C", 3, 4, 2, 0, 0);           // no channel at all
  define("D", 64 * 4, 4, 3, -7, 33);
  define("E", 1024, 5, 63, 0, 1);
  define("T3", 40, 260, 0, 12, 77);     // trace, presets more cells than it has
  define("T4", 4, 388, 0, 0, 0);        // raw block, one cell
  define("J", 8, 128, 0, 0, 0);
  define("BIG", 70000 * 4, 1300, 0, 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t options = data[0];
  size_t units = (size - 1) / 4;
  std::vector<uint8_t> event(data + 1, data + 1 + units * 4);
  ReadoutSettings s = readoutSettings();
  s.korveWordOrder = (options >> 1) & 1;
  s.groupBase = (options >> 2) & 7;
  readoutSetSettings(s);
  if (options & 1) {
    histogramBuffer4(1, event.data(), static_cast<int32_t>(units));
  } else {
    histogramBuffer3(1, event.data(), static_cast<int32_t>(units));
  }
  return 0;
}
