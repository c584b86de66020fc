// counters/counters.cpp: the StatsCounters table, sharded per thread.
//
// Each thread that counts takes a shard of its own from a fixed pool the
// first time it adds, and gives it back when it ends (the counts stay in the
// shard and the next thread that takes it goes on adding to them). A shard
// has one writer at a time, so an add is a relaxed load and store on a cache
// line no other thread writes: no locked instruction on the hot path. Reads
// sum every shard. Should more threads count at once than the pool holds,
// the extra ones share one overflow shard with atomic adds: slower, still
// exact.
//
// statsZero records the current sums as a baseline; a value is its sum
// less the baseline, modulo 2^32 like the 32-bit counters themselves.
#include <atomic>

#include "counters/counters.h"

constinit thread_local StatsShard* tStatsShard = nullptr;

namespace {

constexpr int kShards = 64;

StatsShard gShards[kShards];
StatsShard gOverflow{{}, {}, {}, {0}, true};
std::atomic<uint32_t> gBaseline[kStatsCount];
std::atomic<uint32_t> gChannelBaseline[kChannelHitsCount];

// Returns the calling thread's shard to the pool when the thread ends.
struct ShardHolder {
  StatsShard* shard = nullptr;
  ~ShardHolder() {
    if (shard && shard != &gOverflow) shard->owned.store(0, std::memory_order_release);
    tStatsShard = nullptr;
  }
};
thread_local ShardHolder tHolder;

uint32_t shardSum(const StatsShard& s, int index) {
  uint32_t sum = s.counts[index].load(std::memory_order_relaxed);
  if (index == kStatReadoutCalls)
    for (const auto& h : s.fastHits) sum += h.load(std::memory_order_relaxed);
  return sum;
}

uint32_t sumOf(int index) {
  uint32_t sum = shardSum(gOverflow, index);
  for (const StatsShard& s : gShards) sum += shardSum(s, index);
  return sum;
}

uint32_t channelShardSum(const StatsShard& s, int index) {
  return s.channelHits[index].load(std::memory_order_relaxed) +
         s.fastHits[index].load(std::memory_order_relaxed);
}

uint32_t channelSumOf(int index) {
  uint32_t sum = channelShardSum(gOverflow, index);
  for (const StatsShard& s : gShards) sum += channelShardSum(s, index);
  return sum;
}

}  // namespace

StatsShard* statsTakeShard() {
  StatsShard* taken = &gOverflow;
  for (StatsShard& s : gShards) {
    int32_t expected = 0;
    if (s.owned.load(std::memory_order_relaxed) == 0 &&
        s.owned.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      taken = &s;
      break;
    }
  }
  tHolder.shard = taken;
  tStatsShard = taken;
  return taken;
}

int32_t statsValue(int index) {
  if (index < 0 || index >= kStatsCount) return 0;
  // The baseline first: a clear that lands between the two loads then shows
  // the value before the clear, never a value below zero.
  uint32_t base = gBaseline[index].load(std::memory_order_relaxed);
  return static_cast<int32_t>(sumOf(index) - base);
}

void statsSnapshot(int32_t values[kStatsCount]) {
  for (int i = 0; i < kStatsCount; ++i) values[i] = statsValue(i);
}

void statsChannelHits(int32_t values[kChannelHitsCount]) {
  for (int i = 0; i < kChannelHitsCount; ++i) {
    uint32_t base = gChannelBaseline[i].load(std::memory_order_relaxed);
    values[i] = static_cast<int32_t>(channelSumOf(i) - base);
  }
}

void statsZero() {
  for (int i = 0; i < kStatsCount; ++i) gBaseline[i].store(sumOf(i), std::memory_order_relaxed);
  for (int i = 0; i < kChannelHitsCount; ++i)
    gChannelBaseline[i].store(channelSumOf(i), std::memory_order_relaxed);
}
