// counters/counters.h: the statistics counters every subsystem adds to.
//
// StatsCounters: 128 signed 32-bit counters, published one to one as the
// elements of the NetVar array DACQ_Stats (by monitor/, which sits above
// every folder that counts). The hot path adds to several counters per
// trace from up to eight threads at once, so each thread adds into a shard
// of its own (128 counters, cache line aligned, written by that thread
// alone with plain relaxed stores); a read sums the shards. A zeroing takes
// effect as a baseline that later reads subtract, so a clear during a run
// really clears while no count is ever lost or torn.
//
// The number of counters (kStatsCount), their indices (StatsIndex,
// kStat...) and what each counts are the rows of protocol/protocol.h, which
// the run control reads too.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/interference.h"
#include "protocol/protocol.h"

// One thread's counters. A shard has one writer at a time (the overflow
// shard excepted, which is written with atomic adds). Shards are
// kInterferenceBytes apart, so no thread's adds touch a line pair that
// another thread writes or reads per trace (the owner flags included).
struct alignas(kInterferenceBytes) StatsShard {
  std::atomic<uint32_t> counts[kStatsCount];
  // ADC hits by channelHitsIndex: those the readout's fast path decoded,
  // each also one readout call (kStatReadoutCalls sums them in, so the
  // fast path adds one counter a hit, as before channels were counted),
  // and those of the general path.
  std::atomic<uint32_t> fastHits[kChannelHitsCount];
  std::atomic<uint32_t> channelHits[kChannelHitsCount];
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
// Adds one ADC hit of board (1 to kBoardCount) and channel (0 to 15), as
// statsAdd does: one load and store on the calling thread's shard.
inline void statsAddChannelHit(int board, int channel) {
  if (static_cast<unsigned>(board - 1) >= static_cast<unsigned>(kBoardCount) ||
      static_cast<unsigned>(channel) >= static_cast<unsigned>(kChannelsPerBoard))
    return;
  const int index = channelHitsIndex(board, channel);
  StatsShard* s = tStatsShard;
  if (s == nullptr) s = statsTakeShard();
  std::atomic<uint32_t>& cell = s->channelHits[index];
  if (s->shared) {
    cell.fetch_add(1, std::memory_order_relaxed);
  } else {
    cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}
// The readout's fast path: one readout call (kStatReadoutCalls) that
// decoded an ADC hit of board and channel, counted as one add: the call
// count is read as the sum of such hits and the other calls. The caller
// guarantees board 1 to kBoardCount, channel 0 to 15.
inline void statsAddReadoutHit(int board, int channel) {
  StatsShard* s = tStatsShard;
  if (s == nullptr) s = statsTakeShard();
  std::atomic<uint32_t>& hits = s->fastHits[channelHitsIndex(board, channel)];
  if (s->shared) {
    hits.fetch_add(1, std::memory_order_relaxed);
  } else {
    hits.store(hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}
// The ADC hits of every board and channel since the last zeroing, modulo
// 2^32, by channelHitsIndex.
void statsChannelHits(int32_t values[kChannelHitsCount]);
// Current value of a counter: sum of the shards less the zeroing baseline
// (kStatReadoutCalls with the fast path's hits summed in: 64 x 128 more
// loads, for the readers of the counters, never the data path).
int32_t statsValue(int index);
// All 128 values at once.
void statsSnapshot(int32_t values[kStatsCount]);
// Every counter and every channel's hits to 0, silently (start-up, the
// clear action, tests): adds made during the call count either before or
// after it, never twice.
void statsZero();
