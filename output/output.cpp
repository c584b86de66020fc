// output/output.cpp: per-board output buffers, event headers, the
// end-of-block marker and the flush to the transfer client.
#include "output/output.h"
#include "output/output_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "services/livevars.h"
#include "transfer/transfer.h"

OutputState gOutput;

namespace {

static_assert(kOutputBoards == kBoardSlots, "one output buffer per board slot");

constexpr int kFormat3 = 3;
constexpr int kFormat4 = 4;

bool validBoard(int board) { return board >= 0 && board < kOutputBoards; }

bool active(int board) {
  return gOutput.Cells[board].OutputActive.load(std::memory_order_acquire) != 0;
}

bool traceOn() { return netGet(gLive.trace) == 1; }

int32_t fill(int board) { return gOutput.Cells[board].OutputFill.load(std::memory_order_relaxed); }

void setFill(int board, int32_t units) {
  gOutput.Cells[board].OutputFill.store(units, std::memory_order_relaxed);
}

uint8_t* fillPoint(int board) {
  return outputBase(board) + static_cast<size_t>(fill(board)) * 4;
}

// Copies n units (n > 0) in 16-byte pieces, two to a step, the last one
// overlapping the one before it, so that no byte outside either range is
// touched (for a 72-byte event: two steps and the last piece). Written
// out rather than left to memcpy so that the usual append calls nothing: for
// a small event the library call costs more than the copy itself.
[[gnu::always_inline]] inline void copyUnits(uint8_t* out, const uint8_t* in, int32_t n) {
  const size_t bytes = static_cast<size_t>(n) * 4;
  if (bytes < 16) {
    if (bytes >= 8) {
      uint64_t a, b;
      memcpy(&a, in, 8);
      memcpy(&b, in + bytes - 8, 8);
      memcpy(out, &a, 8);
      memcpy(out + bytes - 8, &b, 8);
    } else {  // one unit
      uint32_t a;
      memcpy(&a, in, 4);
      memcpy(out, &a, 4);
    }
    return;
  }
  typedef uint8_t Piece __attribute__((vector_size(16)));
  Piece last;
  memcpy(&last, in + bytes - 16, 16);
  size_t i = 0;
#pragma GCC unroll 1
  for (; i + 32 < bytes; i += 32) {
    Piece x, y;
    memcpy(&x, in + i, 16);
    memcpy(&y, in + i + 16, 16);
    memcpy(out + i, &x, 16);
    memcpy(out + i + 16, &y, 16);
  }
  if (i + 16 < bytes) {
    Piece x;
    memcpy(&x, in + i, 16);
    memcpy(out + i, &x, 16);
  }
  memcpy(out + bytes - 16, &last, 16);
}

// Writes board's staged event of n units (after its EventHeader in format
// 3) at units from the output base and moves the fill past it; the caller
// has checked that it fits.
inline void placeEvent(int board, int32_t units, int32_t n, int32_t headerBytes) {
  uint8_t* p = outputBase(board) + static_cast<size_t>(units) * 4;
  if (headerBytes != 0) {
    putLE32(p, format3::eventHeader(static_cast<uint32_t>(n)));
    p += 4;
  }
  copyUnits(p, eventUnit(board, 0), n);
  setFill(board, units + n + headerBytes / 4);
}

// PendingEvents of board, one up after an append. One writer (this
// thread): a plain load and store, no locked add.
inline void countAppend(int board) {
  std::atomic<int32_t>& pending = gOutput.Cells[board].PendingEvents;
  pending.store(pending.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// One append of board's staged event. headerBytes: 0 in format 4, 4 in
// format 3 (the EventHeader). Room is kept for the header and the 4-byte
// EndOfBlock marker. Returns 0 when appended or when an empty event was
// counted, -1 when the event was refused (counted). The hot path of the
// output: a few compares and one copy of the event's units.
inline int32_t appendStaged(int board, int32_t headerBytes) {
  int32_t n = readoutEventUnits(board);
  if (n == 0) {
    statsAdd(kStatEmptyEvents);
    return 0;
  }
  int64_t length = outputUsableLength(board);
  int64_t extraBytes = 4 + headerBytes;
  // An event that would not fit even an empty buffer is refused before any
  // flush: the buffered events stay and nothing is written past the buffer.
  if (n < 0 || n > kEventBufferUnits || int64_t{n} * 4 + extraBytes >= length) {
    statsAdd(kStatOversizeEvents);
    if (traceOn()) printf("xfer_event: event of length %d refused - larger than the output buffer\n", n);
    return -1;
  }
  int32_t units = gOutput.Cells[board].OutputFill.load(std::memory_order_relaxed);
  if ((int64_t{units} + n) * 4 + extraBytes >= length) {
    xfer_block(board);
    units = gOutput.Cells[board].OutputFill.load(std::memory_order_relaxed);
    // A flush that could not empty the buffer (busy, or nothing counted as
    // pending) leaves no room: the event is refused rather than written
    // past the buffer.
    if ((int64_t{units} + n) * 4 + extraBytes >= length) {
      statsAdd(kStatOversizeEvents);
      return -1;
    }
  }
  placeEvent(board, units, n, headerBytes);
  return 0;
}

// The bytes the transfer client may send for board's block: blockSize from
// the header's start (32 bytes before the base) in header modes, from the
// base in modes 2 and 4.
int32_t sendableBytes(int board) {
  int mode = transferGetMode(board);
  bool header = mode != 2 && mode != 4;
  return kOutputBufferBytes - gOutput.baseOffset[board] + (header ? kTransferHeaderBytes : 0);
}

// Passes one block to transferMultiTxData; the status (0 = success).
int32_t sendBlock(int board, int32_t len) {
  if (transferTxBusy(board) != 0) statsAdd(kStatTxBusy);
  int32_t status;
  if (transferGetBlockSize(board) > sendableBytes(board)) {
    // The channel would send bytes from beyond the buffer: the block is
    // refused like a failed transfer.
    status = -1;
  } else {
    status = transferMultiTxData(board, outputBase(board), 1, len);
  }
  if (traceOn()) printf("dacq_int: transferMultiTxData returned status = %d\n", status);
  if (status != 0) statsAdd(kStatTransferFailures);
  return status;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Start-up                                                                  */
/* ------------------------------------------------------------------------ */

int32_t outputBlockHeaderReserve(int32_t transferMode) { return transferMode == 4 ? 0 : 32; }

int32_t outputDeriveBufferSize(int32_t netvarValue, int32_t transferMode, char* message,
                               size_t n) {
  if (message != nullptr && n > 0) message[0] = '\0';
  int64_t size;
  if (netvarValue == 0) {
    size = kOutputBufferBytes;
  } else if (netvarValue <= 64) {
    size = int64_t{netvarValue} * 1024;
  } else {
    size = netvarValue;
  }
  if (transferMode == 5) size = 16384;
  if (size < 0) {
    if (message != nullptr && n > 0)
      boundedFormat(message, n, "Output_BufferSize %d is not a usable size - using %d bytes\n",
                    netvarValue, kOutputBufferBytes);
    size = kOutputBufferBytes;
  } else if (size > kOutputBufferBytes) {
    if (message != nullptr && n > 0)
      boundedFormat(message, n,
                    "Output_BufferSize %d is above the %d-byte output buffers - using %d bytes\n",
                    netvarValue, kOutputBufferBytes, kOutputBufferBytes);
    size = kOutputBufferBytes;
  }
  return static_cast<int32_t>(size);
}

void prepareOutputBuffers(int32_t headerReserve, int32_t bufferLength) {
  int32_t reserve = headerReserve;
  if (reserve < 0) reserve = 0;
  if (reserve > kTransferHeaderBytes) reserve = kTransferHeaderBytes;
  reserve &= ~3;
  // Start-up derives the length before this step and leaves it alone
  // afterwards, so the appends take it from here.
  const int32_t length = bufferLength;
  const int32_t room = kOutputBufferBytes - reserve;
  for (int b = 0; b < kOutputBoards; ++b) {
    gOutput.baseOffset[b] = reserve;
    gOutput.base[b] = gOutput.buffer[b].bytes + reserve;
    gOutput.usableLength[b] = length < room ? length : room;
    // 4 * fill + 4 >= length exactly when fill >= (length - 1) / 4 (also
    // for lengths of 4 or less, where nothing fits).
    gOutput.fillLimit[b] = (gOutput.usableLength[b] - 1) / 4;
    gOutput.Cells[b].OutputFill.store(0, std::memory_order_relaxed);
    gOutput.Cells[b].PendingEvents.store(0, std::memory_order_relaxed);
    gOutput.Cells[b].FlushBusy.store(0, std::memory_order_relaxed);
    gOutput.Cells[b].OutputActive.store(0, std::memory_order_release);
    readoutDropEvent(b);
  }
}

/* ------------------------------------------------------------------------ */
/* A run's output                                                            */
/* ------------------------------------------------------------------------ */

void outputActivate(int board) {
  if (validBoard(board)) gOutput.Cells[board].OutputActive.store(1, std::memory_order_release);
}

void outputDeactivate(int board) {
  if (validBoard(board)) gOutput.Cells[board].OutputActive.store(0, std::memory_order_release);
}

bool outputIsActive(int board) { return validBoard(board) && active(board); }

void outputBeginRun(int board) {
  if (!validBoard(board)) return;
  OutputCells& c = gOutput.Cells[board];
  c.BlocksSent.store(0, std::memory_order_relaxed);
  c.BytesSent.store(0, std::memory_order_relaxed);
  c.BlocksLost.store(0, std::memory_order_relaxed);
  gOutput.Cells[board].PendingEvents.store(0, std::memory_order_relaxed);
  setFill(board, 0);
}

int32_t outputFill(int board) { return validBoard(board) ? fill(board) : 0; }

OutputTotals outputTotals(int board) {
  if (!validBoard(board)) return {};
  const OutputCells& c = gOutput.Cells[board];
  return {c.BlocksSent.load(std::memory_order_relaxed), c.BytesSent.load(std::memory_order_relaxed),
          c.BlocksLost.load(std::memory_order_relaxed)};
}

int32_t outputPendingEvents(int board) {
  return validBoard(board) ? gOutput.Cells[board].PendingEvents.load(std::memory_order_relaxed) : 0;
}

bool outputFlushBusy(int board) {
  return validBoard(board) && gOutput.Cells[board].FlushBusy.load(std::memory_order_relaxed) != 0;
}

uint8_t* outputBase(int board) { return gOutput.base[board]; }

int32_t outputUsableLength(int board) { return gOutput.usableLength[board]; }

/* ------------------------------------------------------------------------ */
/* Appends                                                                   */
/* ------------------------------------------------------------------------ */

int32_t appendEventFormat4(int board) {
  if (!validBoard(board)) return -1;
  return appendStaged(board, 0);
}

int32_t appendEventFormat3(int board) {
  if (!validBoard(board)) return -1;
  return appendStaged(board, 4);
}

namespace {

// The usual call of a run: one copy (DACQ_MultFactor 1) of an event of 1 to
// kEventBufferUnits units in format 3 (HeaderBytes 4) or 4 (HeaderBytes 0).
// Appends it when it fits behind the buffered ones, as one round of the
// general loop would; anything else (a flush first, a refusal) goes to that
// loop. xfer_event jumps here with nothing left to do after it, so that
// neither function has much to save and restore: on the path that nearly
// every event takes, register saves, the address arithmetic of the output
// base and the reckoning of the room left (both kept ready in gOutput) were
// a good part of the cost.
void appendRepeated(int board, int32_t length);

template <int32_t HeaderBytes>
[[gnu::noinline]] void appendUsual(int board, int32_t n) {
  // units is at most the buffer's units whenever this file alone has set
  // it; the test keeps the sums below from overflowing should it not be.
  const uint32_t units = static_cast<uint32_t>(fill(board));
  const int32_t end = static_cast<int32_t>(units) + n + HeaderBytes / 4;
  // Room for the header, the event and the 4-byte marker.
  if (units > kOutputBufferBytes / 4 || end >= gOutput.fillLimit[board])
    return appendRepeated(board, n);
  placeEvent(board, static_cast<int32_t>(units), n, HeaderBytes);
  countAppend(board);
}

// Every other call, after the trace line and the request test.
[[gnu::noinline]] void appendRepeated(int board, int32_t length) {
  if (length == 0 && netGet(gLive.ignoreNullEvents) == 1) {
    statsAdd(kStatEmptyEvents);
    return;
  }
  // The repetition count is read again for every copy, so a correction by
  // the run control takes effect at once, and never taken above
  // kMultFactorMax: a huge value set during a run would otherwise hold the
  // thread (and the stop that waits for it) for billions of copies.
  int32_t format = readoutFormat();
  for (int32_t i = 0; i < netGet(gLive.multFactor) && i < kMultFactorMax; ++i) {
    int32_t rc = 0;
    if (format == kFormat4) {
      rc = appendStaged(board, 0);
    } else if (format == kFormat3) {
      rc = appendStaged(board, 4);
    }
    if (rc < 0) return;  // refused: every repetition would be refused too
    countAppend(board);
  }
}

// What xfer_event does after its trace line.
[[gnu::always_inline]] inline void appendEvent(int board, int32_t length, int32_t request) {
  if (request != 0) return;
  if (static_cast<uint32_t>(length) - 1 < static_cast<uint32_t>(kEventBufferUnits) &&
      netGet(gLive.multFactor) == 1) {
    const int32_t format = readoutFormat();
    if (format == kFormat4) return appendUsual<0>(board, length);
    if (format == kFormat3) return appendUsual<4>(board, length);
  }
  appendRepeated(board, length);
}

// xfer_event with DACQ_Trace 1: the line, then the append. Out of line, so
// that the usual call makes no call of its own.
[[gnu::noinline, gnu::cold]] void xferEventTraced(int board, int32_t length, int32_t request) {
  printf("xfer_event for event of length %d - output buffer contains %d\n", length, fill(board));
  appendEvent(board, length, request);
}

}  // namespace

void xfer_event(int board, int32_t request) {
  if (!validBoard(board) || !active(board)) return;
  const int32_t length = readoutEventUnits(board);
  if (traceOn()) [[unlikely]]
    return xferEventTraced(board, length, request);
  appendEvent(board, length, request);
}

/* ------------------------------------------------------------------------ */
/* Flush                                                                     */
/* ------------------------------------------------------------------------ */

void putEndOfBlock(int board) {
  if (!validBoard(board) || !active(board)) return;
  int32_t format = readoutFormat();
  uint32_t marker;
  if (format == kFormat3) {
    marker = format3::kEndOfBlock;
  } else if (format == kFormat4) {
    marker = format4::kEndOfBlock;
  } else {
    return;
  }
  // The appends always leave room for the marker; a buffer filled by other
  // means is not written past its end.
  if ((int64_t{fill(board)} + 1) * 4 > kOutputBufferBytes - gOutput.baseOffset[board]) return;
  putLE32(fillPoint(board), marker);
  setFill(board, fill(board) + 1);
}

void xfer_block(int board) {
  if (!validBoard(board) || !active(board)) return;
  if (gOutput.Cells[board].FlushBusy.load(std::memory_order_relaxed) == 1) {
    printf("xfer_block busy\n");
    return;
  }
  gOutput.Cells[board].FlushBusy.store(1, std::memory_order_relaxed);
  if (gOutput.Cells[board].PendingEvents.load(std::memory_order_relaxed) == 0) {
    gOutput.Cells[board].FlushBusy.store(0, std::memory_order_relaxed);
    return;
  }
  putEndOfBlock(board);
  int32_t len = fill(board) * 4;
  // The address in hexadecimal after the one "0x" of the text (%p would
  // bring a second one on this platform).
  if (traceOn())
    printf("xfer_block: calling transferTxData- address = 0x%" PRIxPTR "; length = %d\n",
           reinterpret_cast<uintptr_t>(outputBase(board)), len);

  int32_t s1 = 1;
  int32_t s2 = 1;
  const bool tx = netGet(gLive.txEnable) != 0;
  const bool ebTx = netGet(gLive.ebTxEnable) != 0;
  if (tx) s1 = sendBlock(board, len);
  if (ebTx) s2 = sendBlock(board, len);
  OutputCells& totals = gOutput.Cells[board];
  if (s1 == 0 || s2 == 0) {
    statsAdd(kStatBlocksSent);
    if (board >= 1) statsAdd(statBlocksSentIndex(board));
    statsAdd(kStatBytesSent, len);
    totals.BlocksSent.fetch_add(1, std::memory_order_relaxed);
    totals.BytesSent.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
  } else if (tx || ebTx) {
    // No enabled destination took the block: it is lost, and counted so.
    statsAdd(kStatBlocksLost);
    statsAdd(kStatBytesLost, len);
    totals.BlocksLost.fetch_add(1, std::memory_order_relaxed);
  }
  setFill(board, 0);
  gOutput.Cells[board].PendingEvents.store(0, std::memory_order_relaxed);
  gOutput.Cells[board].FlushBusy.store(0, std::memory_order_relaxed);
}
