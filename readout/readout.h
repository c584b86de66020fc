// readout/readout.h: block decoding, timestamp tracking and time ordering,
// and the encoders of the two output formats.
//
// dacq_readout(b) turns the RTDEx stream of board b into encoded hits, one
// trace per call, staged in 32-bit units in the board's EventBuffer. The
// histogrammers (histogram/) and the output buffers (output/) read the
// staged event after the pass: readoutEventUnits(b) units (EventLength[b])
// from eventUnit(b, 0), the start of EventBuffer[b].
//
// Byte order: the EventBuffer holds the bytes as they go on the wire.
// Format-4 words are 32-bit little-endian; format-3 words are 16-bit
// little-endian, two to a unit, the first in the lower bytes. Write and read
// them with putLE16/putLE32/getLE16/getLE32 of platform/platform.h.
//
// Threads: everything per board is touched only by the acquisition thread
// that serves the board (with one thread for all boards, by that thread).
// setScanTable and the raw data storage open/close run on the main thread.
//
// What the acquisition thread calls: at its start, readoutBeginRun(b) for
// every board it serves; every pass, readoutBeginEvent(B), dacq_readout for
// its board(s), then readoutFinishEvent(B) and, when that staged something,
// readoutCountEvent(b) for every board it serves. The write position
// follows DACQ_UseReadOutThreads at every call, so the thread layout and
// that setting must agree for the whole run. Other folders reach the
// staging through the functions below; the tables themselves are readout's.
//
// Trace samples with an odd count L - 8 (width 2, odd TraceLength): format
// 3 pads them with a copy of the last sample and its TraceWord counts the
// padded samples (the words that follow); format 4 keeps the true count in
// the SampleBlockItem and packs ceil(count / 2) words, the lower half of the
// last word repeating the last sample. The raw block item's TimestampWord is
// the low 28 bits of the board's CurrentTimestamp (the last ADC hit
// processed before the block was read).
#pragma once

#include <atomic>
#include <cstdint>

#include "boardcontrol/boardcontrol.h"
#include "formats/formats.h"
#include "protocol/protocol.h"

/* ------------------------------------------------------------------------ */
/* Settings                                                                  */
/* ------------------------------------------------------------------------ */

constexpr int kScanPositions = 5;

// The copies readout encodes with. The run control hands them in when it
// reads their NetVars: the format, the group words, the thread layout and
// the data option at start-up, the group bases boardcontrol read at set-up,
// the thread layout and what goBoards read at every start; setScanTable
// (USR2 16) sets the scanning table itself. A member keeps its value until
// it is handed in again. The histogrammers and the output path read the
// format, the group base, the word order and the scanning table through
// the functions below.
struct ReadoutSettings {
  int32_t format = 0;             // Format_Option: 3 or 4
  int32_t useGroup = 0;           // DACQ_UseGroup: format 3 group words
  int32_t useReadOutThreads = 0;  // DACQ_UseReadOutThreads: 0 one thread for all boards
  int32_t groupBase = kDefaultGroupBase;          // DACQ_GroupBase, 0 made 1
  int32_t syncGroupBase = kDefaultSyncGroupBase;  // DACQ_SYNCGroupBase, 0 made 128
  int32_t scanTable = 0;          // ScanTable mode
  int32_t scanPositions[kScanPositions] = {};  // p0..p4 (USR2 16)
  int32_t korveWordOrder = 0;     // DACQ_KORVEWordOrder
  int32_t dataOption = 0;         // DACQ_DataOption
  int32_t suppressTrace = 0;      // DACQ_SuppressTrace
  int32_t reSortFlag = 0;         // DACQ_ReSortFlag
};

// Main thread. The acquisition threads see each member as it is stored.
void readoutSetSettings(const ReadoutSettings& settings);
ReadoutSettings readoutSettings();
// Main thread, at a start after boardcontrol has read its settings of the
// run (goBoards): hands readout those it decodes by (scanning table, word
// order, data option, trace suppression, time ordering) and the thread
// layout, keeping the rest of the current settings.
void readoutTakeRunSettings(int32_t useReadOutThreads);

namespace readout_internal {
// The copies as the acquisition threads read them: the main thread stores,
// any thread loads, both relaxed. On lines of their own, away from the
// per-trace state the threads write.
struct alignas(kInterferenceBytes) SettingCopies {
  std::atomic<int32_t> format{0}, useGroup{0}, useReadOutThreads{0},
      groupBase{kDefaultGroupBase}, syncGroupBase{kDefaultSyncGroupBase}, scanTable{0},
      scanPositions[kScanPositions]{}, korveWordOrder{0},
      dataOption{0}, suppressTrace{0}, reSortFlag{0};
};
extern SettingCopies gCopies;
inline int32_t relaxed(const std::atomic<int32_t>& copy) {
  return copy.load(std::memory_order_relaxed);
}
}  // namespace readout_internal

// Format_Option as readout encodes it: 3 or 4.
inline int32_t readoutFormat() { return readout_internal::relaxed(readout_internal::gCopies.format); }
// DACQ_GroupBase (0 made 1): the module number of board 1.
inline int32_t readoutGroupBase() {
  return readout_internal::relaxed(readout_internal::gCopies.groupBase);
}
// DACQ_KORVEWordOrder not 0: format-4 items put the TimestampWord first.
inline bool readoutWordOrderReversed() {
  return readout_internal::relaxed(readout_internal::gCopies.korveWordOrder) != 0;
}
// The scanning table mode (2: output disabled).
inline int32_t readoutScanTable() {
  return readout_internal::relaxed(readout_internal::gCopies.scanTable);
}

/* ------------------------------------------------------------------------ */
/* Staging of the encoded words                                              */
/* ------------------------------------------------------------------------ */

constexpr int kEventBufferUnits = 16384;              // 32-bit units
constexpr int kEventBufferBytes = kEventBufferUnits * 4;

// A board's staging lengths, on lines of their own (written for every
// trace by the board's acquisition thread; read by the histogrammers and
// the output path on the same thread).
struct alignas(kInterferenceBytes) StagingCells {
  int32_t StagedLength;  // units placed during the current pass
  int32_t EventLength;   // units of the event handed on
  int32_t EventCount;    // events since the thread started
  uint64_t Hits;         // ADC hits (ids 0 to 15) decoded since the thread started
  // Room reservation of this board's EventBuffer as a write position: the
  // board whose call was put off for lack of room, or 0, and the units it
  // needs. Calls for other boards leave that room free, so a board late in
  // the pass order is never starved.
  int32_t RoomWaiter;
  int32_t RoomNeed;
};

struct ReadoutStaging {
  alignas(kInterferenceBytes) uint8_t EventBuffer[kBoardSlots][kEventBufferBytes];
  StagingCells Cells[kBoardSlots];
};

// readout/'s own: the inline functions below reach the table through it.
// Other folders call the functions; readout/readout_state.h gives the
// folder's sources and tests the table itself.
namespace readout_internal {
extern ReadoutStaging gStaging;
}  // namespace readout_internal

// Address of unit u of board b's EventBuffer.
inline uint8_t* eventUnit(int board, int unit) {
  return readout_internal::gStaging.EventBuffer[board] + static_cast<size_t>(unit) * 4;
}

// The event handed on for board b: readoutEventUnits(b) units from
// eventUnit(b, 0) (EventLength). Read by the histogrammers and the output
// path after the pass, on the board's acquisition thread.
inline int32_t readoutEventUnits(int board) {
  return readout_internal::gStaging.Cells[board].EventLength;
}

// Units placed at write position board b during the current pass
// (StagedLength).
inline int32_t readoutStagedUnits(int board) {
  return readout_internal::gStaging.Cells[board].StagedLength;
}

// Pass start at write position B: nothing staged yet.
inline void readoutBeginEvent(int board) { readout_internal::gStaging.Cells[board].StagedLength = 0; }

// Pass end at write position B: returns the units the pass staged; when
// not 0 they become B's event (EventLength), which the histogrammers and
// the output path read next. When 0, B's event stays what it was.
inline int32_t readoutFinishEvent(int board) {
  StagingCells& cells = readout_internal::gStaging.Cells[board];
  const int32_t units = cells.StagedLength;
  if (units != 0) cells.EventLength = units;
  return units;
}

// One more event for board b: its EventCount, the event number that
// format 3 encodes, grows by one. After every pass that staged output, for
// every board the thread serves.
inline void readoutCountEvent(int board) { readout_internal::gStaging.Cells[board].EventCount += 1; }

// Board b has no event (EventLength 0): start-up, as the output buffers are
// prepared.
inline void readoutDropEvent(int board) { readout_internal::gStaging.Cells[board].EventLength = 0; }

/* ------------------------------------------------------------------------ */
/* The readout call                                                          */
/* ------------------------------------------------------------------------ */

// Decodes at most one trace of board b (1 to 8) and stages what its hit
// routing encodes at the write position: EventBuffer[b] + StagedLength[b]
// with one thread per board (DACQ_UseReadOutThreads not 0), board 1's with
// one thread for all boards. Reads and unpacks a new block when the current
// one is used up. Returns 1 when a trace was decoded (encoded or held in a
// SortRing; StagedLength of the write position grew by EventLength[b]),
// 0 when nothing was (board absent, refused by goBoards or not ready,
// failed read, no header, incomplete trace, or no room left in the write
// position's EventBuffer this pass: then nothing of the board's data was
// consumed and a later pass decodes it). No call ever writes past the end
// of the EventBuffer.
int32_t dacq_readout(int board);

// dacq_readout without its fast path: every call takes the general path.
// The reference that the fast path must agree with, call by call (the
// tests and the fuzz target run both on the same input); the acquisition
// calls dacq_readout.
int32_t dacqReadoutGeneral(int board);

// The ADC hits (ids 0 to 15) of board decoded since its thread started.
// Main thread, once the run's threads have ended (the stop), or the
// board's own thread.
uint64_t readoutBoardHits(int board);

// Thread start, for every board the thread serves: the board's EventCount
// and hits back to 0, its SortRings emptied, its room reservation cleared
// (emptySortRings) and its jump-line folding started afresh.
void readoutBeginRun(int board);
// Thread end (every end of a run: stop, reset, the orderly end of the
// program), for every board the thread serves, in a pass of its own
// between readoutBeginEvent and readoutFinishEvent: releases every hit the
// board's SortRings still hold, oldest first across all rings (the lower
// ring first on a tie), through the hit processing, staged at the write
// position as the board's last event (counted in counter 54), and prints
// the jump lines still folded. Returns the units staged (EventLength[b]).
// Every board's release fits the EventBuffer of a pass that has staged
// nothing else.
int32_t readoutEndRun(int board);
// Empties the board's 19 SortRings (anything still held is dropped) and
// clears the room reservation of the board's EventBuffer.
void emptySortRings(int board);

// L, the trace length in 16-bit values: TraceLength x 2 with readout width 4
// (0 counts as 4), TraceLength otherwise.
int32_t traceValues(int32_t traceLength, int32_t readoutWidth);

// Whether traces of this length can be decoded: 0 yes; -1 L below
// kMinTraceValues (goBoards refuses such a board); -2 L larger than a block
// (every trace is cut at the block end). dacq_readout handles both safely:
// such traces count as cut traces (counter 25) and nothing is encoded.
int traceLayoutCheck(int32_t traceLength, int32_t readoutWidth);

// USR2 16: parses "%d %d %d %d %d %d" into ScanTable and p0 to p4 (fields
// the text lacks keep their values) and prints the mode's message.
void setScanTable(const char* text);

/* ------------------------------------------------------------------------ */
/* Raw data storage                                                          */
/* ------------------------------------------------------------------------ */
//
// While a file is open, dacq_readout appends every block read in full, as
// received. Open and close run on the main thread (USR2 8 and 9) while
// acquisition threads write; a close waits for a block being written and no
// block is ever written into a closed descriptor. A block is in the file
// whole or not at all: after a failed or short write (a full disk) the file
// is cut back to its last whole block and the block is dropped.

// Creates a new file path and makes it the storage file, closing any file
// open before (also when the new one cannot be created). Only a new file:
// a run control or another member of a group run directory must not be able
// to make the program empty or overwrite a file, so an existing name of any
// kind (a file, a link, a FIFO, a directory) is refused, and so is a name
// whose run record path.json exists. The last part of the name is created
// exclusively without following a link, in the directory opened once for
// the rest; a path inside the run directory (platform/platform.h) is
// refused. Returns non-zero when a file is open afterwards, 0 when none is;
// why not is said on stderr and in outcome (when not null).
int rawStorageOpen(const char* path, ActionOutcome* outcome = nullptr);
// The directory of the open file (a descriptor kept open with it) and the
// file's name in it, for the run record beside it: -1 and "" when none is
// open. Main thread; valid until the next open or close.
int rawStorageDirectory();
const char* rawStorageLeaf();
// Closes the file if one is open; from then on none is.
void rawStorageClose();
// Whether a file is open.
bool rawStorageIsOpen();
// Appends one block whole, or nothing (no file open, or a failed write).
// Returns 1 when written, 0 otherwise. Any thread.
int rawStorageWrite(const uint8_t* block, uint32_t bytes);
// Blocks dropped by failed writes since start-up.
int64_t rawStorageDroppedBlocks();

/* ------------------------------------------------------------------------ */
/* Reset                                                                     */
/* ------------------------------------------------------------------------ */

// Every board's staging, decoder state and SortRings back to 0 and the raw
// data storage closed (the settings stay as they are): readout as a process starts with it. Main thread,
// with no acquisition thread running; tests start each case from here.
void readoutReset();
