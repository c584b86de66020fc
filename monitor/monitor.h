// monitor/monitor.h: statistics counters, the statistics thread and the
// heartbeat thread.
//
// StatsCounters: 128 signed 32-bit counters that every subsystem adds to,
// published one to one as the elements of the NetVar array DACQ_Stats.
// The hot path adds to several counters per trace from up to eight threads
// at once, so each thread adds into a shard of its own (128 counters, cache
// line aligned, written by that thread alone with plain relaxed stores);
// a read sums the shards. clearStats takes effect as a baseline that later
// reads subtract, so a clear during a run really clears while no count is
// ever lost or torn.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/interference.h"

constexpr int kStatsCount = 128;

// Counter indices, named where the data path counts them.
enum StatsIndex : int {
  kStatReadoutCalls = 0,      // block readout calls for a board marked ready
  kStatLoopPasses = 1,        // acquisition loop passes after arming
  kStatPassNoOutputDecoded = 2,  // passes with nothing staged (see loop)
  kStatFills = 3,             // spectrum fills
  kStatBlocksSent = 4,        // output blocks sent
  kStatBytesSent = 5,         // bytes of those blocks
  kStatEmptyEvents = 6,       // empty events not copied
  kStatOversizeEvents = 7,    // events refused: larger than an empty output buffer
  kStatOutOfRange = 10,       // values outside their spectrum
  kStatPassNoOutput = 11,     // passes with nothing staged
  kStatPassOutput = 13,       // passes with output staged
  kStatTransferFailures = 14, // transfers that returned a failure status
  kStatTxBusy = 15,           // pre-send check failures (stays 0)
  kStatBlockReads = 16,       // RTDEx block reads issued
  kStatNotReady = 17,         // readout calls for a board not ready
  kStatSamplesFormat3 = 21,   // trace sample words written in format 3
  kStatShortReads = 22,       // short or failed block reads
  kStatHeaderSkips = 23,      // headers found after skipping values
  kStatNoHeader = 24,         // blocks without a header in the rest
  kStatCutTraces = 25,        // rest of block shorter than one trace
  kStatBoardStarts = 26,      // board starts
  kStatBoardStarts2 = 27,     // board starts, counted again
  kStatSync = 31,             // id-16 records encoded
  kStatSpecial17 = 32,        // id-17 records encoded
  kStatSpecial18 = 33,        // id-18 records encoded
  kStatSyncStep = 34,         // id-16 steps other than 0x10000
  kStatTrailer1Bit15 = 35,    // first trailer value with bit 15 set
  kStatTrailer2Bit15 = 36,    // second trailer value with bit 15 set
  kStatJumpLarge = 37,        // backward steps above 0x4000
  kStatJumpMedium = 38,       // backward steps above 7, at most 0x4000
  kStatJumpHeld = 39,         // backward steps of at most 7 (held)
  kStatTrailer3 = 40,         // third trailer value differs from word 1
  kStatTrailer4 = 41,         // fourth trailer value differs from word 2
  // Losses of the transfer: blocks that reached no enabled destination.
  kStatBlocksLost = 42,       // output blocks that no enabled destination accepted
  kStatBytesLost = 43,        // bytes of those blocks
  kStatConnectFailures = 44,  // connection attempts to a server that failed
  kStatTransferTimeouts = 45, // connects, sends or replies past their deadline
};
// BlocksSent of BoardIndex b (1 to 8): 64, 72, ..., 120.
constexpr int statBlocksSentIndex(int board) { return 56 + 8 * board; }

// One thread's counters. A shard has one writer at a time (the overflow
// shard excepted, which is written with atomic adds). Shards are
// kInterferenceBytes apart, so no thread's adds touch a line pair that
// another thread writes or reads per trace (the owner flags included).
struct alignas(kInterferenceBytes) StatsShard {
  std::atomic<uint32_t> counts[kStatsCount];
  std::atomic<int32_t> owned;  // 1 while a thread holds the shard
  bool shared;                 // the overflow shard of threads beyond the pool
};
// The calling thread's shard, or null before its first add.
extern constinit thread_local StatsShard* tStatsShard;
// Takes a shard for the calling thread (returned when the thread ends).
StatsShard* statsTakeShard();

// Adds delta to counter index from the calling thread's shard. Cheap: no
// locked instruction and no cache line shared with another thread.
inline void statsAdd(int index, int32_t delta = 1) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kStatsCount)) return;
  StatsShard* s = tStatsShard;
  if (s == nullptr) s = statsTakeShard();
  std::atomic<uint32_t>& cell = s->counts[index];
  if (s->shared) {
    cell.fetch_add(static_cast<uint32_t>(delta), std::memory_order_relaxed);
  } else {
    cell.store(cell.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
               std::memory_order_relaxed);
  }
}
// Current value of a counter: sum of the shards less the clear baseline.
int32_t statsValue(int index);
// All 128 values at once.
void statsSnapshot(int32_t values[kStatsCount]);

// Sets every counter and every DACQ_Stats element to 0 and prints
// "Data Acquisition Statistics counters now cleared\n".
void clearStats();
// Copies the counters into the DACQ_Stats elements (gSettings.live.stats).
void publishStats();
// Tests: every counter back to 0 without a message.
void statsResetForTest();

// FlushRequest: one flag per BoardIndex (entry 0 unused). The heartbeat
// raises it, the board's acquisition thread clears it after serving it, the
// start action clears all eight.
extern std::atomic<int32_t> FlushRequest[9];

// Thread bodies, started by start-up; they never return.
void statisticsThread(void* arg);
void heartbeatThread(void* arg);
