// fuzz/readout_fuzz.cpp: arbitrary blocks, widths, trace lengths and
// settings through dacq_readout, in both formats and both thread layouts.
//
// Input: a 16-byte header of settings, then the bytes the boards' reads
// return, 4096 at a time in turn (the last block padded with zeros); a read
// fails when the data is used up or when the header's fault mask says so.
// In structured mode (a header bit) the rest is a list of 4-byte trace
// descriptions instead (kind and id, timestamp step, trailer faults) from
// which well-formed blocks of the fuzzed trace length are built, so special
// records, time ordering and jumps are reached at once. A header byte can
// also start each pass with the write position's EventBuffer nearly full,
// as other boards of one thread would leave it.
// Every input runs twice, with the fast path of the common calls and with
// the general path alone, and the two must agree call by call.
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
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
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

uint8_t gBuilt[64 * kBlockBytes];

// Blocks of traces of L values from 4-byte descriptions: byte 0 the header
// (bit 7: special record, bits 0-3 the id field), bytes 1-2 a signed step of
// the timestamp, byte 3 trailer faults. Returns the bytes built.
size_t buildBlocks(const uint8_t* d, size_t n, int L, int width) {
  const int perBlock = width == 4 || width == 0 ? kMaxBlockValues : kBlockWords;
  if (L < 1 || L > perBlock) return 0;
  size_t blocks = 0;
  int at = perBlock;  // values used in the current block
  uint64_t ts = 1u << 20;
  for (size_t i = 0; i + 4 <= n && blocks <= sizeof gBuilt / kBlockBytes; i += 4) {
    if (at + L > perBlock) {
      if (blocks == sizeof gBuilt / kBlockBytes) break;
      memset(gBuilt + blocks * kBlockBytes, 0, kBlockBytes);
      ++blocks;
      at = 0;
    }
    uint16_t v[kMaxBlockValues];
    ts += static_cast<int16_t>(d[i + 1] | (d[i + 2] << 8));
    ts &= 0xFFFFFFFFFFFFULL;
    v[0] = static_cast<uint16_t>(((d[i] & 0xF) << 12) | ((d[i] & 0x80) ? kMarkerSpecial : kMarkerAdc));
    for (int k = 1; k < L; ++k) v[k] = static_cast<uint16_t>(0x100 + k);
    if (L > 3) {
      v[1] = static_cast<uint16_t>(ts);
      v[2] = static_cast<uint16_t>(ts >> 16);
      v[3] = static_cast<uint16_t>(ts >> 32);
    }
    if (L >= kMinTraceValues) {
      v[L - 4] = static_cast<uint16_t>((d[i + 3] & 1) << 15);
      v[L - 3] = static_cast<uint16_t>((d[i + 3] & 2) << 14);
      v[L - 2] = static_cast<uint16_t>((d[i + 3] & 4) ? 0 : ts);
      v[L - 1] = static_cast<uint16_t>((d[i + 3] & 8) ? 0 : ts >> 16);
    }
    uint8_t* block = gBuilt + (blocks - 1) * kBlockBytes;
    for (int k = 0; k < L; ++k) {
      const int value = at + k;
      if (perBlock == kMaxBlockValues)
        putLE16(block + 2 * value, v[k]);
      else
        putLE16(block + 4 * value, v[k]);
    }
    at += L;
  }
  return blocks * kBlockBytes;
}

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
  readoutSetSettings(ReadoutSettings{});
  deviceSetPort(&kFuzzPort);
  return 0;
}

namespace {

// What one call leaves that a caller or a counter reader can see, the
// staged bytes and the counters (after the pass's last call) as hashes.
struct CallRecord {
  int32_t result, eventLength, staged, available, offset;
  uint64_t current, previous, bytes, counters;
  bool operator==(const CallRecord&) const = default;
};

constexpr size_t kMaxRecords = 8 * 1024 * 3 + 64;
CallRecord gRecords[2][kMaxRecords];
size_t gRecordCount[2];

// A hash of n 32-bit words.
uint64_t hashOf(const void* data, size_t words) {
  uint64_t h = 1469598103934665603ULL;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    memcpy(&w, p + 4 * i, 4);
    h = (h ^ w) * 1099511628211ULL;
  }
  return h;
}

// One run of the input; the calls are recorded in gRecords[path].
void runOnce(const uint8_t* data, size_t size, int path) {
  gRecordCount[path] = 0;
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
  ReadoutSettings s = readoutSettings();
  s.format = (h[3] & 1) ? 4 : ((h[3] & 6) == 6 ? 5 : 3);
  s.useGroup = (h[3] >> 3) & 1;
  s.korveWordOrder = (h[3] >> 4) & 1;
  s.suppressTrace = (h[3] >> 5) & 1;
  s.reSortFlag = (h[3] >> 6) & 1;
  s.dataOption = (h[3] >> 7) & 1;
  s.useReadOutThreads = h[4] & 1;
  s.groupBase = (h[4] >> 1) & 0x3F;
  s.scanTable = h[5] & 3;
  for (int j = 0; j < kScanPositions; ++j) s.scanPositions[j] = h[6] * (j + 1);
  readoutSetSettings(s);
  DebugLevel.store((h[7] & 0xF0) == 0xF0 ? h[7] & 7 : 0);
  const int passes = 8 + h[8] * 4;
  const int32_t prefill = (h[10] & 0x80) ? kEventBufferUnits - 16 * (h[10] & 0x7F) : 0;
  if (h[11] & 0x40) {
    const int L = traceValues(traceLength, width);
    gSize = buildBlocks(data + 16, size - 16, L, width);
    gData = gBuilt;
  }

  deviceResetForTest();
  boardControlResetForTest();
  readoutReset();
  statsZero();
  for (int b = 1; b <= boards; ++b) {
    addBoard(b);
    gBoards.DeviceHandleTable[b] = b;
    gBoards.TraceLength[b] = traceLength;
    gBoards.ReadoutWidth[b] = width;
    gBoards.BlockLength[b] = kBlockWords;
    gBoards.Run[b].BoardReady = 1;
    emptySortRings(b);
  }

  const bool perBoard = readoutSettings().useReadOutThreads != 0;
  for (int pass = 0; pass < passes && (gAt < gSize || pass < 8); ++pass) {
    for (int b = 1; b <= boards; ++b) {
      const int w = perBoard ? b : 1;
      if (perBoard || b == 1) gStaging.Cells[w].StagedLength = perBoard ? 0 : prefill;
      const int32_t before = readoutStagedUnits(w);
      const int32_t result = path == 0 ? dacq_readout(b) : dacqReadoutGeneral(b);
      const int32_t staged = readoutStagedUnits(w);
      check(result == 0 || result == 1, "result");
      check(readoutEventUnits(b) >= 0, "negative EventLength");
      check(before + readoutEventUnits(b) <= kEventBufferUnits, "wrote past the EventBuffer");
      check(staged == before + (result == 1 ? readoutEventUnits(b) : 0), "StagedLength");
      check(gBoards.Run[b].DataAvailable <= 0 ||
                (gBoards.Run[b].DataOffset >= 0 &&
                 gBoards.Run[b].DataOffset + gBoards.Run[b].DataAvailable <= gReadout.Board[b].BlockValues),
            "block bookkeeping");
      if (gRecordCount[path] < kMaxRecords) {
        CallRecord& r = gRecords[path][gRecordCount[path]++];
        r.result = result;
        r.eventLength = readoutEventUnits(b);
        r.staged = staged;
        r.available = gBoards.Run[b].DataAvailable;
        r.offset = gBoards.Run[b].DataOffset;
        r.current = gBoards.Run[b].CurrentTimestamp;
        r.previous = gBoards.Run[b].PreviousTimestamp;
        r.bytes = staged > before ? hashOf(eventUnit(w, before), static_cast<size_t>(staged - before)) : 0;
        // The counters once a pass (a snapshot sums every thread's shard).
        r.counters = 0;
        if (b == boards) {
          int32_t counters[kStatsCount];
          statsSnapshot(counters);
          r.counters = hashOf(counters, kStatsCount);
        }
      }
      if (h[9] == 0x5A && pass == 3 && b == 1) {
        char text[7] = {0};
        memcpy(text, h + 10, 6);
        setScanTable(text);
      }
    }
    if (perBoard)
      for (int b = 1; b <= boards; ++b) readoutCountEvent(b);
  }
}

}  // namespace

// Every input runs twice, with the fast path for the common calls and with
// the general path alone; the two runs must agree call by call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  runOnce(data, size, 0);
  runOnce(data, size, 1);
  check(gRecordCount[0] == gRecordCount[1], "fast and general paths made different calls");
  for (size_t i = 0; i < gRecordCount[0]; ++i)
    check(gRecords[0][i] == gRecords[1][i], "fast and general paths differ");
  return 0;
}
