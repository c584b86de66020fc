// output/output.h: the per-board output buffers and their flush.
//
// After each acquisition pass with staged output, the board's acquisition
// thread hands the staged event (readout/: gStaging.Cells[b].EventLength units from
// the start of gStaging.EventBuffer[b]) to xfer_event, which appends it to
// the board's OutputBuffer DACQ_MultFactor times and sends the buffer as one
// block (transfer/) when the next event would not fit. xfer_block is also the
// flush that the acquisition thread runs on a heartbeat request and at the
// end of its loop.
//
// A buffer as sent, from the output base:
//   format 4: the events' 32-bit words, back to back, then EndOfBlock
//             0xFFFFFFFF;
//   format 3: per event an EventHeader (16-bit words 0xFFFF, then the
//             event's byte length including the header, 4 * (n + 1)), the
//             event's n units, and at the end EndOfBlock (16-bit words
//             0xFFFF, 0x0000).
// All words little-endian. The bytes after the marker up to the block size
// are not cleared; receivers find the end by the marker.
//
// An event that could not fit even an empty buffer (or for which a flush
// could not make room) is refused and counted in
// StatsCounters[kStatOversizeEvents]; nothing is written past the buffer and
// the events around it go on.
//
// Threads: every operation runs on the acquisition thread that owns the
// board (with one thread for all boards, on that thread with board 1). The
// per-board values are atomics because the main thread sets and clears
// OutputActive and reads the others between runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/interference.h"

constexpr int kOutputBoards = 9;                 // BoardIndex 0 to 8
constexpr int32_t kOutputBufferBytes = 65536;    // bytes of each buffer
constexpr int32_t kOutputHeadroom = 32;          // scratch in front of a buffer
constexpr uint32_t kEndOfBlockFormat3 = 0x0000FFFF;
constexpr uint32_t kEndOfBlockFormat4 = 0xFFFFFFFF;

// One board's buffer. The headroom in front is never part of a block as the
// settings configure it; it only keeps a header-mode channel from writing
// outside the buffer should the block header reserve be 0.
struct alignas(kInterferenceBytes) OutputBufferSlot {
  uint8_t headroom[kOutputHeadroom];
  uint8_t bytes[kOutputBufferBytes];  // the OutputBuffer proper
};

// A board's output cells, together on lines of their own: the board's
// acquisition thread updates them per event, and no neighbouring board's
// cells lie within kInterferenceBytes.
struct alignas(kInterferenceBytes) OutputCells {
  std::atomic<int32_t> OutputFill{0};    // units after the base (acquisition thread)
  std::atomic<int32_t> PendingEvents{0}; // appends since the flush (acquisition thread)
  std::atomic<int32_t> FlushBusy{0};     // 1 inside xfer_block (acquisition thread)
  std::atomic<int32_t> OutputActive{0};  // set before a thread starts, cleared after it ended (main)
};

struct OutputState {
  // The bases as they are before prepareOutputBuffers (no reserve, and no
  // usable length yet: usableLength and fillLimit are 0).
  OutputState() {
    for (int b = 0; b < kOutputBoards; ++b) base[b] = buffer[b].bytes;
  }
  OutputBufferSlot buffer[kOutputBoards];
  int32_t baseOffset[kOutputBoards];      // output base within bytes[] (start-up)
  uint8_t* base[kOutputBoards];           // the output base: bytes + baseOffset (start-up)
  int32_t usableLength[kOutputBoards];    // see outputUsableLength (start-up)
  int32_t fillLimit[kOutputBoards];       // fills from here on leave no room for the marker (start-up)
  OutputCells Cells[kOutputBoards];       // per board: see OutputCells
};

extern OutputState gOutput;

// Start-up (once, after the settings are derived): the output base of every
// board becomes its buffer's start plus gSettings.blockHeaderReserve (taken
// down to a multiple of 4), its usable length gSettings.outputBufferLength
// held to the room after the base; OutputFill, PendingEvents, FlushBusy,
// OutputActive and gStaging.EventLength become 0.
void prepareOutputBuffers();
// Tests: the same, and the buffers zeroed.
void outputResetForTest();

// The output buffer size rule of start-up, from the Output_BufferSize value
// and the transfer mode:
//   0 -> 65536; 1 to 64 -> kilobytes (x 1024); above 64 -> bytes as given;
//   transfer mode 5 -> 16384 whatever was read;
//   above 65536 bytes -> 65536 (the size of the buffers), with a message;
//   negative -> 65536, with a message.
// message (n characters, may be null) receives the line to print, or "" when
// there is nothing to say. Pure: no output, no state.
int32_t outputDeriveBufferSize(int32_t netvarValue, int32_t transferMode, char* message,
                               size_t n);
// The block header reserve of a transfer mode: 0 in mode 4, else 32.
int32_t outputBlockHeaderReserve(int32_t transferMode);

// Address of board b's output base (where events are written).
uint8_t* outputBase(int board);
// The usable bytes of each buffer after the base: gSettings.outputBufferLength
// as prepareOutputBuffers found it, limited to what the buffer really holds.
int32_t outputUsableLength(int board);

// request 0: appends board's staged event DACQ_MultFactor times (empty events
// counted in StatsCounters[6]); any other request only traces.
void xfer_event(int board, int32_t request);
// One append (flushing first when the event would not fit). Results: 0 when
// appended, or when an empty event was counted; -1 when the event was
// refused (larger than an empty buffer, counted) or the board is not valid.
int32_t appendEventFormat3(int board);
int32_t appendEventFormat4(int board);
// Writes the EndOfBlock marker of the format at the fill point.
void putEndOfBlock(int board);
// Sends the buffer if anything is pending (on TxEnable and again on
// EBTxEnable), counts it, and empties the buffer. A block that some enabled
// destination accepted (status 0) counts as sent (StatsCounters 4, 5 and
// the board's BlocksSent); one that every enabled destination refused or
// failed counts as lost (kStatBlocksLost, kStatBytesLost); every failing
// call counts in kStatTransferFailures. The block is never sent again.
void xfer_block(int board);
