// output/output.h: the per-board output buffers and their flush.
//
// After each acquisition pass with staged output, the board's acquisition
// thread hands the staged event (readout/: readoutEventUnits(b) units from
// eventUnit(b, 0)) to xfer_event, which appends it to the board's
// OutputBuffer DACQ_MultFactor times and sends the buffer as one block
// (transfer/) when the next event would not fit. xfer_block is also the
// flush that the acquisition thread runs on a heartbeat request and at the
// end of its loop.
//
// A buffer as sent, from the output base:
//   format 4: the events' 32-bit words, back to back, then EndOfBlock
//             (format4::kEndOfBlock);
//   format 3: per event an EventHeader (format3::eventHeader), the
//             event's n units, and at the end EndOfBlock
//             (format3::kEndOfBlock).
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
// OutputActive (outputActivate, outputDeactivate) and reads the others
// between runs. The buffers and their cells are output's own
// (output/output_state.h); other folders use the functions below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/formats.h"

constexpr int kOutputBoards = 9;                 // BoardIndex 0 to 8
constexpr int32_t kOutputBufferBytes = 65536;    // bytes of each buffer

// Start-up (once, after it derived the transfer mode and the buffer size):
// the output base of every board becomes its buffer's start plus
// headerReserve (taken down to a multiple of 4, held to 0 to
// kTransferHeaderBytes), its usable length bufferLength held to the room
// after the base; OutputFill, PendingEvents, FlushBusy,
// OutputActive and the staged event of every board (readoutDropEvent)
// become 0. Tests configure the settings and start from here too.
void prepareOutputBuffers(int32_t headerReserve, int32_t bufferLength);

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
// The usable bytes of each buffer after the base: the length
// prepareOutputBuffers was given, limited to what the buffer really holds.
int32_t outputUsableLength(int board);

// A run's output of board b (main thread): active from just before the
// board's acquisition thread is created until it has ended (or could not
// be created). Only an active board's buffer takes events and flushes.
void outputActivate(int board);
void outputDeactivate(int board);
bool outputIsActive(int board);

// The board's acquisition thread, at its start: the buffer empty, nothing
// pending (what a run before left unsent is not sent).
void outputBeginRun(int board);
// Units in the buffer after the base (OutputFill), appends since the last
// flush (PendingEvents), and whether xfer_block is running for the board
// (FlushBusy). Read on the board's acquisition thread, or on the main
// thread between runs.
int32_t outputFill(int board);
int32_t outputPendingEvents(int board);
bool outputFlushBusy(int board);
// The board's blocks sent, their bytes and the blocks lost (no enabled
// destination took them) since its thread started: 64-bit, never cleared
// by a clear of the statistics. Any thread.
struct OutputTotals {
  uint64_t blocksSent, bytesSent, blocksLost;
};
OutputTotals outputTotals(int board);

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
