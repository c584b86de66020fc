// readout/readout_state.h: readout's own tables, the staging and the block
// decoder state of every board.
//
// For readout's sources and for the tests, benchmarks and fuzz targets of
// readout (and of the folders whose tests stage events by hand). Product
// code of other folders uses readout/readout.h, whose functions are the
// whole interface to these tables.
#pragma once

#include <cstdint>

#include "readout/readout.h"

using readout_internal::gStaging;

/* ------------------------------------------------------------------------ */
/* Block decoder state                                                       */
/* ------------------------------------------------------------------------ */

constexpr int kMaxBlockValues = 2 * kBlockWords;  // 16-bit values, width 4

constexpr uint32_t kMarkerAdc = 0xEAD;      // header bits 0-11 of an ADC trace
constexpr uint32_t kMarkerSpecial = 0xDAC;  // header bits 0-11 of a special record

constexpr int kSyncId = 16;                 // synchronisation record
constexpr int kSortRings = 19;              // one per id 0 to 18
constexpr int kSortRingSlots = 4;
constexpr uint64_t kJumpHoldLimit = 7;      // backward steps held (ticks)
constexpr uint64_t kJumpLargeLimit = 0x4000;

constexpr uint64_t kEmptyFront = ~uint64_t{0};  // above every 48-bit timestamp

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
  uint64_t Front[kSortRings];  // timestamp of each ring's front; kEmptyFront: empty
  // Folding of the jump lines: the start of the one-second window, the
  // jumps whose lines it showed, and the jumps since then only counted.
  int64_t JumpWindowNs;
  int32_t JumpLines;
  int64_t JumpFolded;
};

struct ReadoutState {
  ReadoutBoard Board[kBoardSlots];
};

extern ReadoutState gReadout;
