// tests/readout_fixture.h: a small fake board driver and a block builder
// for the readout tests.
//
// The fake driver serves, per device handle (= BoardIndex here), a queue of
// blocks: each device read takes the next one; an empty entry makes the read
// fail (a short read as the readout sees it). Module registers answer the
// select-and-read protocol of the two ports, so rearmBoard and
// dumpBoardRegisters run against it; re-arm pulses are counted.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "services/settings.h"
#include "tests/readout_settings.h"
#include "tests/testsupport.h"

namespace fake {

struct Board {
  std::deque<std::vector<uint8_t>> blocks;  // served in order; {} fails the read
  std::map<uint32_t, uint16_t> module;      // module registers
  uint32_t selected = 0;                    // address selected at RegReadPort
  int rearmPulses = 0;                      // writes of 0x39 with bit 0 set
  int deviceReads = 0;
  bool errorCountersFail = false;
  uint32_t rxOverrun = 0;
  uint32_t txUnderrun = 0;
};

inline Board gBoard[kBoardSlots];

inline DeviceHandle portOpen(const char*) {
  errno = ENOENT;
  return -1;
}

inline int portControl(DeviceHandle device, uint32_t code, const void* in, uint32_t inLen,
                       void* out, uint32_t outLen, uint32_t* returned) {
  if (device < 1 || device > kMaxBoards) {
    errno = EBADF;
    return -1;
  }
  Board& b = gBoard[device];
  *returned = 0;
  uint32_t args[2] = {0, 0};
  if (in != nullptr && inLen > 0) memcpy(args, in, inLen < sizeof args ? inLen : sizeof args);
  switch (code) {
    case IOCTL_GET_BOARD_ID: {
      uint8_t reply[6] = {0, 0, 0, 0, 0, 0x85};  // a family-0 board
      memcpy(out, reply, outLen < 6 ? outLen : 6);
      *returned = 6;
      return 0;
    }
    case IOCTL_GET_HSREG: {
      uint32_t value = args[0] == kRegReadPort ? (b.selected << 16) | b.module[b.selected] : 0;
      memcpy(out, &value, 4);
      *returned = 4;
      return 0;
    }
    case IOCTL_WRITE_SET_HSREG:
      if (args[0] == kRegReadPort) b.selected = args[1] >> 16;
      if (args[0] == kRegWritePort) {
        const uint32_t address = args[1] >> 16;
        if (address == kModControl && (args[1] & 1)) ++b.rearmPulses;
        b.module[address] = static_cast<uint16_t>(args[1]);
      }
      *returned = outLen;
      return 0;
    case IOCTL_GET_RTDEX_ERROR: {
      if (b.errorCountersFail) {
        errno = EIO;
        return -1;
      }
      uint32_t counters[2] = {b.rxOverrun, b.txUnderrun};
      memcpy(out, counters, 8);
      *returned = 8;
      return 0;
    }
    default:
      return 0;
  }
}

inline int portRead(DeviceHandle device, void* buffer, uint32_t count, uint32_t* transferred) {
  *transferred = 0;
  if (device < 1 || device > kMaxBoards) {
    errno = EBADF;
    return -1;
  }
  Board& b = gBoard[device];
  ++b.deviceReads;
  if (b.blocks.empty() || b.blocks.front().empty()) {
    if (!b.blocks.empty()) b.blocks.pop_front();
    errno = EIO;
    return -1;
  }
  std::vector<uint8_t>& block = b.blocks.front();
  const uint32_t n = count < block.size() ? count : static_cast<uint32_t>(block.size());
  memcpy(buffer, block.data(), n);
  *transferred = n;
  b.blocks.pop_front();
  return 0;
}

inline const DriverPort kPort = {portOpen, portControl, portRead, nullptr};

}  // namespace fake

// A trace as the board writes it.
struct TraceSpec {
  uint16_t header = 0x0EAD;  // marker and id field
  uint64_t timestamp = 0;
  std::vector<uint16_t> samples;
  uint16_t t1 = 0;
  uint16_t t2 = 0;
  int t3 = -1;  // -1: the repeat of timestamp bits 0-15, as a board writes it
  int t4 = -1;  // -1: the repeat of bits 16-31
};

// The L values of a trace.
inline std::vector<uint16_t> traceOf(const TraceSpec& t) {
  std::vector<uint16_t> v;
  v.push_back(t.header);
  v.push_back(static_cast<uint16_t>(t.timestamp));
  v.push_back(static_cast<uint16_t>(t.timestamp >> 16));
  v.push_back(static_cast<uint16_t>(t.timestamp >> 32));
  v.insert(v.end(), t.samples.begin(), t.samples.end());
  v.push_back(t.t1);
  v.push_back(t.t2);
  v.push_back(t.t3 >= 0 ? static_cast<uint16_t>(t.t3) : static_cast<uint16_t>(t.timestamp));
  v.push_back(t.t4 >= 0 ? static_cast<uint16_t>(t.t4) : static_cast<uint16_t>(t.timestamp >> 16));
  return v;
}

// Samples 0, 1, 2, ... n - 1 plus a base.
inline std::vector<uint16_t> rampSamples(int n, uint16_t base = 0x100) {
  std::vector<uint16_t> s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<uint16_t>(base + i));
  return s;
}

// A 4096-byte block of the values: two per word, lower half first, with
// width 4; one per word with other widths (upper halves filled with
// upperFill, which the decoder must ignore). Values beyond the given ones
// are 0 (no header).
inline std::vector<uint8_t> blockOf(const std::vector<uint16_t>& values, int width,
                                    uint16_t upperFill = 0x0EAD) {
  std::vector<uint8_t> block(kBlockBytes, 0);
  const size_t perBlock = width == 4 ? kMaxBlockValues : kBlockWords;
  for (size_t i = 0; i < values.size() && i < perBlock; ++i) {
    if (width == 4) {
      putLE16(block.data() + 2 * i, values[i]);
    } else {
      putLE16(block.data() + 4 * i, values[i]);
      putLE16(block.data() + 4 * i + 2, upperFill);
    }
  }
  if (width != 4)
    for (size_t i = values.size(); i < perBlock; ++i) putLE16(block.data() + 4 * i + 2, upperFill);
  return block;
}

// Every test starts with boards absent, format 4, one thread per board,
// DebugLevel 0, and the fake driver installed.
class ReadoutTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    deviceSetPort(&fake::kPort);
    startCase();
  }
  // The state a test starts from, in the test's run directory: boards
  // absent and their fake blocks gone, readout, counters and folded
  // reports empty, the settings as start-up leaves them, then format 4, one
  // thread per board, DebugLevel 0. A table of cases calls it before each
  // case; a fixture that starts its tests from more overrides it.
  virtual void startCase() {
    for (fake::Board& b : fake::gBoard) b = fake::Board();
    deviceResetForTest();
    boardControlResetForTest();
    readoutReset();
    settingsUseLocalCells();
    readoutSetSettings(ReadoutSettings{});
    statsZero();
    foldResetForTest();
    DebugLevel.store(0);
    setReadout(&ReadoutSettings::format, 4);
    setReadout(&ReadoutSettings::useReadOutThreads, 1);
  }
  void TearDown() override {
    readoutReset();
    deviceResetForTest();
    deviceSetPort(nullptr);
    ZividaHomeTest::TearDown();
  }

  // Registers board b (device handle b) as a present, ready board.
  void addTestBoard(int b, int traceLength, int width) {
    ASSERT_EQ(addBoard(b), 0);
    gBoards.DeviceHandleTable[b] = b;
    gBoards.TraceLength[b] = traceLength;
    gBoards.ReadoutWidth[b] = width;
    gBoards.BlockLength[b] = kBlockWords;
    gBoards.Run[b].BoardReady = 1;
  }

  void queueBlock(int b, const std::vector<uint8_t>& block) { fake::gBoard[b].blocks.push_back(block); }
  void queueTraces(int b, const std::vector<TraceSpec>& traces, int width) {
    std::vector<uint16_t> values;
    for (const TraceSpec& t : traces) {
      std::vector<uint16_t> v = traceOf(t);
      values.insert(values.end(), v.begin(), v.end());
    }
    queueBlock(b, blockOf(values, width));
  }

  // The units a board's write position holds from unit first on.
  static std::vector<uint32_t> units32(int b, int first, int count) {
    std::vector<uint32_t> w;
    for (int i = 0; i < count; ++i) w.push_back(getLE32(eventUnit(b, first + i)));
    return w;
  }
  static std::vector<uint32_t> words16(int b, int firstUnit, int units) {
    std::vector<uint32_t> w;
    for (int i = 0; i < 2 * units; ++i) w.push_back(getLE16(eventUnit(b, firstUnit) + 2 * i));
    return w;
  }
  // The whole staged content of board b's buffer.
  static std::vector<uint32_t> staged32(int b) { return units32(b, 0, readoutStagedUnits(b)); }
  static std::vector<uint32_t> staged16(int b) { return words16(b, 0, readoutStagedUnits(b)); }
};
