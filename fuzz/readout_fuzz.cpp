// fuzz/readout_fuzz.cpp: arbitrary blocks, widths, trace lengths and
// settings through dacq_readout, in both formats and both thread layouts.
//
// Input: a 16-byte header of settings, then the bytes the boards' reads
// return, 4096 at a time in turn (the last block padded with zeros); a read
// fails when the data is used up or when the header's fault mask says so.
// After every call: the write position's EventBuffer holds what the call
// wrote (the calls never pass its end), and the bookkeeping stays inside
// the block.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "monitor/monitor.h"
#include "readout/readout.h"
#include "services/settings.h"

namespace {

const uint8_t* gData;
size_t gSize;
size_t gAt;
uint32_t gFaultMask;
int gReads;

DeviceHandle fuzzOpen(const char*) { return -1; }

int fuzzControl(DeviceHandle, uint32_t code, const void*, uint32_t, void* out, uint32_t outLen,
                uint32_t* returned) {
  *returned = 0;
  if (code == IOCTL_GET_BOARD_ID && outLen >= 6) {
    const uint8_t reply[6] = {0, 0, 0, 0, 0, 0x85};
    memcpy(out, reply, 6);
    *returned = 6;
  } else if (out != nullptr && outLen > 0) {
    memset(out, 0, outLen);
    *returned = outLen;
  }
  return 0;
}

int fuzzRead(DeviceHandle, void* buffer, uint32_t count, uint32_t* transferred) {
  *transferred = 0;
  const int read = gReads++;
  if (gAt >= gSize || (gFaultMask >> (read % 32)) & 1) return -1;
  const size_t n = count < gSize - gAt ? count : gSize - gAt;
  memcpy(buffer, gData + gAt, n);
  memset(static_cast<uint8_t*>(buffer) + n, 0, count - n);
  gAt += count;
  *transferred = count;
  return 0;
}

const DriverPort kFuzzPort = {fuzzOpen, fuzzControl, fuzzRead};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "readout fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder prints its failure lines whatever the debug level.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  settingsUseLocalCells();
  deviceSetPort(&kFuzzPort);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const uint8_t* h = data;
  gData = data + 16;
  gSize = size - 16;
  gAt = 0;
  gReads = 0;
  memcpy(&gFaultMask, h + 12, 4);
  if ((h[11] & 0x80) == 0) gFaultMask = 0;  // most inputs read every block

  const int widths[4] = {4, 2, 0, 3};
  const int boards = 1 + h[0] % 3;
  const int width = widths[(h[0] >> 2) & 3];
  const int traceLength = (h[1] | (h[2] << 8)) & 0xFFF;
  setCfg(gSettings.formatOption, (h[3] & 1) ? 4 : ((h[3] & 6) == 6 ? 5 : 3));
  setCfg(gSettings.useGroup, (h[3] >> 3) & 1);
  setCfg(gSettings.korveWordOrder, (h[3] >> 4) & 1);
  setCfg(gSettings.suppressTrace, (h[3] >> 5) & 1);
  setCfg(gSettings.reSortFlag, (h[3] >> 6) & 1);
  setCfg(gSettings.dataOption, (h[3] >> 7) & 1);
  setCfg(gSettings.useReadOutThreads, h[4] & 1);
  setCfg(gSettings.groupBase, (h[4] >> 1) & 0x3F);
  setCfg(gSettings.scanTable, h[5] & 3);
  for (int j = 0; j < kScanPositions; ++j) setCfg(gSettings.scanPositions[j], h[6] * (j + 1));
  DebugLevel.store((h[7] & 0xF0) == 0xF0 ? h[7] & 7 : 0);
  const int passes = 8 + h[8] * 4;

  deviceResetForTest();
  boardControlResetForTest();
  readoutResetForTest();
  for (int b = 1; b <= boards; ++b) {
    addBoard(b);
    gBoards.DeviceHandleTable[b] = b;
    gBoards.TraceLength[b] = traceLength;
    gBoards.ReadoutWidth[b] = width;
    gBoards.BlockLength[b] = kBlockWords;
    gBoards.BoardReady[b] = 1;
    emptySortRings(b);
  }

  const bool perBoard = cfg(gSettings.useReadOutThreads) != 0;
  for (int pass = 0; pass < passes && (gAt < gSize || pass < 8); ++pass) {
    for (int b = 1; b <= boards; ++b) {
      const int w = perBoard ? b : 1;
      if (perBoard || b == 1) gStaging.StagedLength[w] = 0;
      const int32_t before = gStaging.StagedLength[w];
      const int32_t result = dacq_readout(b);
      const int32_t staged = gStaging.StagedLength[w];
      check(result == 0 || result == 1, "result");
      check(gStaging.EventLength[b] >= 0, "negative EventLength");
      check(before + gStaging.EventLength[b] <= kEventBufferUnits, "wrote past the EventBuffer");
      check(staged == before + (result == 1 ? gStaging.EventLength[b] : 0), "StagedLength");
      check(gBoards.DataAvailable[b] <= 0 ||
                (gBoards.DataOffset[b] >= 0 &&
                 gBoards.DataOffset[b] + gBoards.DataAvailable[b] <= gReadout.Board[b].BlockValues),
            "block bookkeeping");
      if (h[9] == 0x5A && pass == 3 && b == 1) {
        char text[7] = {0};
        memcpy(text, h + 10, 6);
        setScanTable(text);
      }
    }
    if (perBoard)
      for (int b = 1; b <= boards; ++b) gStaging.EventCount[b] += 1;
  }
  return 0;
}
