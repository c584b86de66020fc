// readout/readout.h: block decoding, timestamp tracking and time ordering,
// and the encoders of the two output formats.
//
// dacq_readout(b) turns the RTDEx stream of board b into encoded hits, one
// trace per call, staged in 32-bit units in the board's EventBuffer. The
// histogrammers (histogram/) and the output buffers (output/) read the
// staged event after the pass: EventLength[b] units from the start of
// EventBuffer[b].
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
// What the acquisition thread calls: at its start, emptySortRings(b) for
// every board it serves (and EventCount[b] = 0); every pass,
// StagedLength[B] = 0, dacq_readout for its board(s), then
// EventLength[B] = StagedLength[B]. The write position follows
// DACQ_UseReadOutThreads at every call, so the thread layout and that
// setting must agree for the whole run.
//
// Trace samples with an odd count L - 8 (width 2, odd TraceLength): format
// 3 pads them with a copy of the last sample and its TraceWord counts the
// padded samples (the words that follow); format 4 keeps the true count in
// the SampleBlockItem and packs ceil(count / 2) words, the lower half of the
// last word repeating the last sample. The raw block item's TimestampWord is
// the low 28 bits of the board's CurrentTimestamp (the last ADC hit
// processed before the block was read).
#pragma once

#include <cstdint>

#include "boardcontrol/boardcontrol.h"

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

extern ReadoutStaging gStaging;

// Address of unit u of board b's EventBuffer.
inline uint8_t* eventUnit(int board, int unit) {
  return gStaging.EventBuffer[board] + static_cast<size_t>(unit) * 4;
}

/* ------------------------------------------------------------------------ */
/* Block decoder state                                                       */
/* ------------------------------------------------------------------------ */

constexpr int kBlockWords = 1024;                 // 32-bit words per block read
constexpr int kBlockBytes = kBlockWords * 4;      // 4096
constexpr int kMaxBlockValues = 2 * kBlockWords;  // 16-bit values, width 4

constexpr uint32_t kMarkerAdc = 0xEAD;      // header bits 0-11 of an ADC trace
constexpr uint32_t kMarkerSpecial = 0xDAC;  // header bits 0-11 of a special record

constexpr int kSyncId = 16;                 // synchronisation record
constexpr int kSortRings = 19;              // one per id 0 to 18
constexpr int kSortRingSlots = 4;
constexpr uint64_t kJumpHoldLimit = 7;      // backward steps held (ticks)
constexpr uint64_t kJumpLargeLimit = 0x4000;

// A held hit: the layout of a trace of 8 values (Word[0] the id).
struct SortEntry {
  uint32_t Word[kMinTraceValues];
};

struct SortRing {
  int32_t WriteIndex;  // slot for the next hit put in (0 to 3)
  int32_t ReadIndex;   // slot of the oldest hit held; empty when equal
  SortEntry Entry[kSortRingSlots];
};

// Per board; touched only by the acquisition thread that reads the board.
// DataAvailable, DataOffset, the widths and the timestamps live in gBoards
// (boardcontrol/), because the start sequence and the ready poll use them.
// Each board's block starts on lines of its own (the buffers are aligned to
// kInterferenceBytes), so the rings of one board never share a line with
// another board's state.
struct ReadoutBoard {
  // The last block read, as received, and its values unpacked. With width 4
  // on a little-endian host the two are the same bytes: the block is read
  // straight into ValueBuffer and BlockBuffer is not used.
  alignas(kInterferenceBytes) uint8_t BlockBuffer[kBlockBytes];
  alignas(kInterferenceBytes) uint16_t ValueBuffer[kMaxBlockValues];
  int32_t BlockValues;                            // values unpacked from it
  SortRing Ring[kSortRings];                      // one per id
};

struct ReadoutState {
  ReadoutBoard Board[kBoardSlots];
};

extern ReadoutState gReadout;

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

// Thread start, for every board the thread serves: empties the board's 19
// SortRings (hits held from an earlier run are dropped) and clears the room
// reservation of the board's EventBuffer.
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

// Creates or empties the file and makes it the storage file, closing any
// file open before (also when the new one cannot be opened). Returns
// non-zero when a file is open afterwards, 0 when none is.
int rawStorageOpen(const char* path);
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
/* Tests                                                                     */
/* ------------------------------------------------------------------------ */

// Staging, decoder state and rings all back to 0, raw data storage closed.
void readoutResetForTest();
// Whether dacq_readout may take its fast path for the common calls (on at
// start-up; readoutResetForTest leaves it as it is). Off, every call takes
// the general path, so a test can compare the two on the same input.
void readoutFastPathForTest(bool on);
