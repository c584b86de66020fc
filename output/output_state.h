// output/output_state.h: output's own tables, the per-board buffers and
// their cells.
//
// For output's sources and for the tests and benchmarks of output. Product
// code of other folders uses output/output.h, whose functions are the whole
// interface to these tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "output/output.h"
#include "platform/interference.h"

constexpr int32_t kOutputHeadroom = 32;          // scratch in front of a buffer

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
  // The run's totals (xfer_block; zeroed by outputBeginRun).
  std::atomic<uint64_t> BlocksSent{0};
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> BlocksLost{0};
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
