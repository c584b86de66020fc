// monitor/stats.cpp: the StatsCounters table, sharded per thread.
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
// clearStats records the current sums as a baseline; a value is its sum
// less the baseline, modulo 2^32 like the 32-bit counters themselves.
#include <atomic>
#include <cstdio>

#include "monitor/monitor.h"
#include "services/services.h"
#include "services/settings.h"

std::atomic<int32_t> FlushRequest[9];

namespace {

constexpr int kShards = 64;

struct alignas(64) Shard {
  std::atomic<uint32_t> counts[kStatsCount];
  std::atomic<int32_t> owned;  // 1 while a thread holds the shard
};

Shard gShards[kShards];
Shard gOverflow;
std::atomic<uint32_t> gBaseline[kStatsCount];

Shard* takeShard() {
  for (Shard& s : gShards) {
    int32_t expected = 0;
    if (s.owned.load(std::memory_order_relaxed) == 0 &&
        s.owned.compare_exchange_strong(expected, 1, std::memory_order_acquire))
      return &s;
  }
  return &gOverflow;
}

// The calling thread's shard; returned to the pool when the thread ends.
struct ShardHolder {
  Shard* shard = nullptr;
  ~ShardHolder() {
    if (shard && shard != &gOverflow) shard->owned.store(0, std::memory_order_release);
  }
};
thread_local ShardHolder tShard;

uint32_t sumOf(int index) {
  uint32_t sum = gOverflow.counts[index].load(std::memory_order_relaxed);
  for (const Shard& s : gShards) sum += s.counts[index].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

void statsAdd(int index, int32_t delta) {
  if (index < 0 || index >= kStatsCount) return;
  Shard* s = tShard.shard;
  if (s == nullptr) s = tShard.shard = takeShard();
  std::atomic<uint32_t>& cell = s->counts[index];
  if (s == &gOverflow) {
    cell.fetch_add(static_cast<uint32_t>(delta), std::memory_order_relaxed);
  } else {
    cell.store(cell.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
               std::memory_order_relaxed);
  }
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

void clearStats() {
  for (int i = 0; i < kStatsCount; ++i) {
    gBaseline[i].store(sumOf(i), std::memory_order_relaxed);
    netPut(gSettings.live.stats[i], 0);
  }
  printf("Data Acquisition Statistics counters now cleared\n");
}

void publishStats() {
  for (int i = 0; i < kStatsCount; ++i) netPut(gSettings.live.stats[i], statsValue(i));
}

void statsResetForTest() {
  for (int i = 0; i < kStatsCount; ++i) gBaseline[i].store(sumOf(i), std::memory_order_relaxed);
  for (auto& f : FlushRequest) f.store(0, std::memory_order_relaxed);
}
