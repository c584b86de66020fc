// boardcontrol/boardcontrol.cpp: board discovery, the two-port module
// register protocol and the register sequences of a run.
//
// A module register is reached through two FPGA registers: writing
// address << 16 to RegReadPort selects it and reading RegReadPort returns
// (address << 16) | value; writing (address << 16) | value to RegWritePort
// stores it. Every port word read is checked against the address asked for
// (the echo), under the mask the sequence names.
#include "boardcontrol/boardcontrol.h"

#include <cassert>
#include <cstdio>

#include "formats/formats.h"
#include "counters/counters.h"
#include "services/livevars.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

// Every handle -1 (no board) from the start, as a constant initialisation.
constexpr BoardControl initialBoardControl() {
  BoardControl c{};
  for (DeviceHandle& h : c.DeviceHandleTable) h = kInvalidDeviceHandle;
  return c;
}

}  // namespace

BoardControl gBoards = initialBoardControl();
// Read by every acquisition thread at every pass: on lines of its own.
alignas(kInterferenceBytes) std::atomic<int32_t> DebugLevel{0};

namespace {
BoardSettings gSequenceRead;          // what set-up and start read; main thread
std::atomic<int32_t> gPushEnable{0};  // main thread writes, the heartbeat reads
}  // namespace

const BoardSettings& boardSettings() { return gSequenceRead; }
void boardSetPushEnable(int32_t value) { gPushEnable.store(value, std::memory_order_relaxed); }
int32_t boardPushEnable() { return gPushEnable.load(std::memory_order_relaxed); }

namespace {

constexpr uint32_t kStartPulse = 0x221;    // module 0x39 bits 0, 5 and 9
constexpr uint32_t kArmBit = 0x4;          // module 0x39 bit 2
constexpr uint32_t kRearmBit = 0x1;        // module 0x39 bit 0
constexpr uint32_t kChannelPulse = 0x1;    // channel register bit 0
constexpr uint32_t kReadyBit = 0x1;        // module 0x32 bit 0
constexpr uint32_t kFirstDumped = 0x30;
constexpr uint32_t kLastDumped = 0x39;

int debugLevel() { return DebugLevel.load(std::memory_order_relaxed); }

// Failed register controls and RTDEx resets of each board, each said by
// the device layer when it failed. Written by the thread that drives the
// board (main or acquisition), read by anyone: relaxed atomics, touched only
// on a failure.
std::atomic<int32_t> gControlFailures[kBoardSlots];

// The one place a failed control of a sequence is noted. The sequences go
// on after it as the driver contract says: a failed write changes nothing
// else, a failed read gives all ones to the echo check.
void noteFailure(int board, int rc) {
  if (rc != 0) gControlFailures[board].fetch_add(1, std::memory_order_relaxed);
}

// An FPGA register write of a sequence, with its trace at DebugLevel 4.
void traceWrite(int board, uint32_t reg, uint32_t value, bool trace) {
  assert(board >= 1 && board <= kMaxBoards);
  noteFailure(board, deviceWriteFpgaReg(gBoards.DeviceHandleTable[board], reg, value));
  if (trace && debugLevel() > 3) printf("Zivida16_WriteFpgaReg 0x%x 0x%x\n", reg, value);
}

// An FPGA register read of a sequence: the value, or all ones when the
// read failed (which the echo check of a port read then reports).
uint32_t traceRead(int board, uint32_t reg, bool trace) {
  assert(board >= 1 && board <= kMaxBoards);
  uint32_t word = 0xFFFFFFFFu;
  noteFailure(board, deviceReadFpgaReg(gBoards.DeviceHandleTable[board], reg, &word));
  if (trace && debugLevel() > 3) printf("Zivida16_ReadFpgaReg 0x%x 0x%x\n", reg, word);
  return word;
}

void traceReset(int board, int32_t first, int32_t second) {
  noteFailure(board, resetRTDEx(gBoards.DeviceHandleTable[board], first, second));
}

// Select twice, read once, check the echo. Returns the whole port word.
uint32_t portRead(int board, uint32_t address, uint32_t mask, bool trace) {
  uint32_t select = address << 16;
  traceWrite(board, kRegReadPort, select, trace);
  traceWrite(board, kRegReadPort, select, trace);
  uint32_t word = traceRead(board, kRegReadPort, trace);
  if ((word & mask) != select) {
    printf("Module %d: register read requested 0x%x but received 0x%x\n", board, select, word);
  }
  return word;
}

// Writes word to RegWritePort times times in a row.
void portWrite(int board, uint32_t word, int times) {
  for (int i = 0; i < times; ++i) writeModuleReg(board, word);
}

// "Set register" trace of the run operations, at DebugLevel 3.
void traceSet(uint32_t word) {
  if (debugLevel() > 2) printf("Set register 0x%x to value 0x%x\n", word >> 16, word & 0xFFFF);
}

void printFound(int board, uint32_t word) {
  printf("Module %d: Found register 0x%x having value 0x%x\n", board, word >> 16, word & 0xFFFF);
}

// Copies a NetVar into a setting; a failed read keeps the setting.
void readSetting(const char* name, int32_t* setting) {
  int value = 0;
  if (readNetInt(name, 0, 1, &value) == 0) *setting = value;
}

// The start sequence of one present board.
void startBoard(int b) {
  assert(gBoards.DeviceHandleTable[b] != kInvalidDeviceHandle);
  statsAdd(kStatBoardStarts);
  statsAdd(kStatBoardStarts2);
  gBoards.BlockLength[b] = kBlockWords;
  gBoards.Run[b].DataAvailable = 0;
  gBoards.Run[b].DataOffset = 0;
  gBoards.Run[b].CurrentTimestamp = 0;
  gBoards.Run[b].PreviousTimestamp = 0;
  gBoards.Run[b].SyncTimestamp = 0;
  gBoards.BoardRefused[b] = 0;

  uint32_t r = readModuleReg(b, kModTraceLength, kEchoMaskSequence);
  printFound(b, r);
  gBoards.TraceLength[b] = static_cast<int32_t>(r & 0xFFF);

  r = readModuleReg(b, kModChannels, kEchoMaskSequence);
  printFound(b, r);
  int32_t width = static_cast<int32_t>((r >> 12) & 0xF);
  int32_t channels = static_cast<int32_t>(r & 0xFF);
  if (width == 0) width = 4;
  if (channels == 0) channels = 16;
  gBoards.ReadoutWidth[b] = width;
  gBoards.SupportedChannels[b] = channels;
  printf("Module %d: Supported channels %d; Readout width %d bytes\n", b, channels, width);

  // The decoder cannot take a trace without its four header and four
  // trailer values: such a board is left out of the run, not started.
  int32_t values = gBoards.TraceLength[b] * (width == 4 ? 2 : 1);
  if (values < kMinTraceValues) {
    gBoards.BoardRefused[b] = 1;
    char text[160];
    snprintf(text, sizeof text,
             "Module %d: trace length %d gives %d values per trace, fewer than %d; "
             "board left out of this run",
             b, gBoards.TraceLength[b], values, kMinTraceValues);
    printf("%s\n", text);
    msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, text);
    return;
  }

  // Only four bits of j reach the address field, so channels above 16
  // revisit the registers from channel 0.
  for (int32_t j = 0; j < channels; ++j) {
    uint32_t address = static_cast<uint32_t>(j) * 0x1000u;
    uint32_t word = readModuleReg(b, address, kEchoMaskSequence);
    portWrite(b, word | kChannelPulse, 2);
    portWrite(b, word, 2);
  }
  r = readModuleReg(b, kModControl, kEchoMaskSequence);
  portWrite(b, r | kStartPulse, 2);
  portWrite(b, r & ~kStartPulse, 2);
  traceReset(b, 1, 1);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Discovery                                                                 */
/* ------------------------------------------------------------------------ */

void setupBoards() {
  if (gBoards.BoardsOpened == 0) {
    Vhsadac16_Open();
    gBoards.BoardsOpened = 1;
  }
  gBoards.BoardsFound = 0;
  for (int b = 1; b <= kMaxBoards; ++b) {
    gBoards.DeviceHandleTable[b] = getBoardHandle(0, static_cast<uint8_t>(b - 1));
    if (gBoards.DeviceHandleTable[b] != kInvalidDeviceHandle) {
      printf("Board VHS-ADC-8/16 found -> Slot ID[%d] \n", b - 1);
      gBoards.BoardsFound++;
    }
  }
  if (gBoards.BoardsFound == 0) printf("Warning: No VHS-ADC-8/16 boards found!! \n");
  BoardSettings& s = gSequenceRead;
  readSetting(netName("DACQ_GroupBase"), &s.groupBase);
  if (s.groupBase == 0) s.groupBase = kDefaultGroupBase;
  readSetting(netName("DACQ_SYNCGroupBase"), &s.syncGroupBase);
  if (s.syncGroupBase == 0) s.syncGroupBase = kDefaultSyncGroupBase;
  printf("ZIVIDA setup complete\n");
}

void clearHardwareConfig() {
  if (netGet(gLive.pollTicks) < 100) netPut(gLive.pollTicks, 100);
  if (netGet(gLive.delayTicks) < 100) netPut(gLive.delayTicks, 2000);
  printf("Hardware configuration cleared\n");
}

/* ------------------------------------------------------------------------ */
/* Module register protocol                                                  */
/* ------------------------------------------------------------------------ */

uint32_t readModuleReg(int board, uint32_t address, uint32_t mask) {
  return portRead(board, address, mask, true);
}

void writeModuleReg(int board, uint32_t word) { traceWrite(board, kRegWritePort, word, true); }

/* ------------------------------------------------------------------------ */
/* Start and stop                                                            */
/* ------------------------------------------------------------------------ */

void goBoards() {
  netPut(gLive.pollTicks, 1);
  if (boardPushEnable() == 0) boardSetPushEnable(kDefaultPushEnable);
  BoardSettings& s = gSequenceRead;
  readSetting(netName("DACQ_UseReadOutThreads"), &s.useReadOutThreads);
  readSetting(netName("ScanTable"), &s.scanTable);
  readSetting(netName("DACQ_KORVEWordOrder"), &s.korveWordOrder);
  readSetting(netName("DACQ_DataOption"), &s.dataOption);
  readSetting(netName("DACQ_SuppressTrace"), &s.suppressTrace);
  readSetting(netName("DACQ_ReSortFlag"), &s.reSortFlag);
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (gBoards.DeviceHandleTable[b] != kInvalidDeviceHandle) startBoard(b);
  }
  printf("ZIVIDA state now Going\n");
}

void stopBoards() {
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (gBoards.DeviceHandleTable[b] == kInvalidDeviceHandle) continue;
    traceWrite(b, kRegArm, 0, true);
    uint32_t r = readModuleReg(b, kModControl, kEchoMaskSequence);
    portWrite(b, r & ~kArmBit, 2);
    traceReset(b, 0, 0);
  }
  printf("ZIVIDA state now Stopped\n");
}

/* ------------------------------------------------------------------------ */
/* Block readiness and re-arm                                                */
/* ------------------------------------------------------------------------ */

void armBoard(int board) {
  if (!boardInRun(board)) return;
  uint32_t r = readModuleReg(board, kModControl, kEchoMaskRun);
  uint32_t word = r | kArmBit;
  portWrite(board, word, 2);
  traceSet(word);
  traceWrite(board, kRegArm, 8, true);
  traceWrite(board, kRegArm, 9, true);
}

// The hot path: three driver controls when no block is pending, none while
// the last block still holds data, no trace below DebugLevel 3.
int pollBoard(int board) {
  gBoards.Run[board].BoardReady = 0;
  if (!boardInRun(board)) return 0;
  if (gBoards.Run[board].DataAvailable > 0) {
    gBoards.Run[board].BoardReady = 1;
    return 1;
  }
  uint32_t r = portRead(board, kModStatus, kEchoMaskRun, false);
  if ((r & kReadyBit) == 0) return 0;
  if (debugLevel() > 2) printf("Found register 0x%x having value 0x%x\n", kModStatus, r & 0xFFFF);
  gBoards.Run[board].BoardReady = 1;
  return 1;
}

void rearmBoard(int board) {
  if (!boardInRun(board)) return;
  uint32_t r = readModuleReg(board, kModControl, kEchoMaskRun);
  uint32_t word = r | kRearmBit;
  writeModuleReg(board, word);
  traceSet(word);
  word = r & ~kRearmBit;
  writeModuleReg(board, word);
  traceSet(word);
  r = readModuleReg(board, kModStatus, kEchoMaskRun);
  if (debugLevel() > 2) printf("Found register 0x%x having value 0x%x\n", kModStatus, r & 0xFFFF);
}

void dumpBoardRegisters(int board) {
  if (gBoards.DeviceHandleTable[board] == kInvalidDeviceHandle) return;
  for (uint32_t a = kFirstDumped; a <= kLastDumped; ++a) {
    uint32_t r = portRead(board, a, kEchoMaskRun, false);
    printf("Found register 0x%x having value 0x%x\n", a, r & 0xFFFF);
  }
}

int32_t boardControlFailures(int board) {
  if (board < 1 || board > kMaxBoards) return 0;
  return gControlFailures[board].load(std::memory_order_relaxed);
}

void boardControlResetForTest() {
  gBoards = initialBoardControl();
  gSequenceRead = BoardSettings{};
  boardSetPushEnable(0);
  for (std::atomic<int32_t>& n : gControlFailures) n.store(0, std::memory_order_relaxed);
  DebugLevel.store(0, std::memory_order_relaxed);
}
