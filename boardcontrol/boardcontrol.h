// boardcontrol/boardcontrol.h: board discovery, the module register
// protocol, and the register sequences that set up, start, stop, arm, poll
// and re-arm the boards.
//
// setupBoards maps the device layer's family-0 boards to BoardIndex 1 to 8
// (DeviceHandleTable); goBoards and stopBoards run on the main thread;
// armBoard, pollBoard, rearmBoard and dumpBoardRegisters run on the
// acquisition thread that serves the board.
//
// The per-board values that goBoards sets (trace length, readout width,
// block length, data available count and offset, the three timestamps) are
// held here in gBoards, because the start sequence, the ready poll and the
// block decoder of readout/ all use them. goBoards writes them while the
// acquisition threads are held; afterwards only the board's acquisition
// thread touches them (the hand-over is the release of PauseState).
#pragma once

#include <atomic>
#include <cstdint>

#include "device/device.h"
#include "platform/interference.h"
#include "protocol/protocol.h"

constexpr int kMaxBoards = kBoardCount;  // BoardIndex 1 to 8; entry 0 unused
constexpr int kBoardSlots = kMaxBoards + 1;

constexpr uint32_t kRegArm = 0x1C;        // FPGA: arm 8 then 9; stop 0
constexpr uint32_t kRegWritePort = 0x70;  // FPGA: (address << 16) | value
constexpr uint32_t kRegReadPort = 0x74;   // FPGA: select address << 16, read back
constexpr uint32_t kModTraceLength = 0x30;
constexpr uint32_t kModStatus = 0x32;     // bit 0: a block is ready
constexpr uint32_t kModControl = 0x39;    // bits 0, 5, 9 start pulse; bit 2 arm
constexpr uint32_t kModChannels = 0x82;   // bits 0-7 channels, 12-15 width
constexpr uint32_t kEchoMaskSequence = 0xFFFF0000;  // start and stop sequences
constexpr uint32_t kEchoMaskRun = 0x00FF0000;       // poll, re-arm, arm, dump

// What the ready poll and the block decoder of one board write for every
// trace, together: one block per board, on lines of its own (no neighbour
// board's block within kInterferenceBytes), so a pass touches one line of
// this state and never a line another board's thread writes. Set by
// goBoards while the threads are held, then written by the board's
// acquisition thread alone.
struct alignas(kInterferenceBytes) BoardRunCells {
  int32_t DataAvailable;       // values of the block not yet used
  int32_t DataOffset;          // next value of the block
  uint64_t CurrentTimestamp;
  uint64_t PreviousTimestamp;
  uint64_t SyncTimestamp;
  int32_t BoardReady;          // written by pollBoard
};

struct BoardControl {
  DeviceHandle DeviceHandleTable[kBoardSlots];  // -1: no board (main thread)
  int32_t BoardsOpened;                         // 1 after the first set-up
  int32_t BoardsFound;                          // boards of the last set-up

  // Set by goBoards, then owned by the board's acquisition thread.
  int32_t TraceLength[kBoardSlots];        // module register 0x30 bits 0-11
  int32_t ReadoutWidth[kBoardSlots];       // bytes, 2 or 4 (0 read as 4)
  int32_t SupportedChannels[kBoardSlots];  // 0 read as 16
  int32_t BlockLength[kBoardSlots];        // 32-bit words per block: 1024
  BoardRunCells Run[kBoardSlots];          // per trace: see BoardRunCells
  // 1: goBoards refused the board for this run (a TraceLength that gives
  // fewer than kMinTraceValues values per trace); it is not armed, polled
  // or re-armed until a later start accepts it. Set by goBoards.
  int32_t BoardRefused[kBoardSlots];
};

// Values a trace needs at least: four header and four trailer values.
constexpr int32_t kMinTraceValues = 8;

extern BoardControl gBoards;

// A board takes part in the run: present and not refused at the start.
inline bool boardInRun(int board) {
  return gBoards.DeviceHandleTable[board] != kInvalidDeviceHandle && !gBoards.BoardRefused[board];
}

// DACQ_DebugMode3 as last copied by an acquisition thread; gates register
// and block traces (> 1, > 2, > 3 as each trace says).
extern std::atomic<int32_t> DebugLevel;

// The NetVars the set-up and start sequences read: set-up the group bases
// (a 0 stands for the default), every start the six start settings
// (DACQ_UseReadOutThreads, ScanTable, DACQ_KORVEWordOrder, DACQ_DataOption,
// DACQ_SuppressTrace, DACQ_ReSortFlag); a failed read keeps a value. The
// run control hands them on to readout, which encodes with them.
constexpr int32_t kDefaultGroupBase = 1;
constexpr int32_t kDefaultSyncGroupBase = 128;
struct BoardSettings {
  int32_t groupBase = kDefaultGroupBase;          // DACQ_GroupBase, 0 made 1
  int32_t syncGroupBase = kDefaultSyncGroupBase;  // DACQ_SYNCGroupBase, 0 made 128
  int32_t useReadOutThreads = 0;
  int32_t scanTable = 0;
  int32_t korveWordOrder = 0;
  int32_t dataOption = 0;
  int32_t suppressTrace = 0;
  int32_t reSortFlag = 0;
};
// As the last set-up and start left them. Main thread.
const BoardSettings& boardSettings();

// DACQ_PushEnable, the heartbeat period in 16 ms steps: the run control
// sets the value it reads (start-up, every start), goBoards makes a 0 the
// default, the heartbeat thread reads it. Any thread.
constexpr int32_t kDefaultPushEnable = 60;
void boardSetPushEnable(int32_t value);
int32_t boardPushEnable();

void setupBoards();
void clearHardwareConfig();
// Reads a module register: the whole 32-bit port word (value in bits 0-15).
uint32_t readModuleReg(int board, uint32_t address, uint32_t mask);
// Writes one port word to RegWritePort (once; callers repeat as the
// sequence says).
void writeModuleReg(int board, uint32_t word);
void goBoards();
void stopBoards();
void armBoard(int board);
int pollBoard(int board);
void rearmBoard(int board);
void dumpBoardRegisters(int board);

// The register controls and RTDEx resets of board's sequences that failed
// since the process started (or the last reset for tests). Each failure is
// said by the device layer and the sequence goes on, as the driver contract
// has it; this is where it is counted. Any thread.
int32_t boardControlFailures(int board);

// Tests: DeviceHandleTable all -1, every value 0, BoardsOpened 0, no
// failures counted.
void boardControlResetForTest();
