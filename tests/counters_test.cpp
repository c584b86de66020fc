// Tests of the statistics counters: exact sums from many threads, shards
// that outlive their threads, a zeroing that takes effect during adds.
#include <atomic>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "tests/testsupport.h"

namespace {

class CountersTest : public ZividaHomeTest {};

TEST_F(CountersTest, ConcurrentAddsAreExact) {
  constexpr int kThreads = 8, kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kAdds; ++i) {
        statsAdd(kStatReadoutCalls);
        statsAdd(kStatBytesSent, 4096);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(statsValue(kStatReadoutCalls), kThreads * kAdds);
  // 8 * 20000 * 4096 wraps like a 32-bit counter.
  EXPECT_EQ(statsValue(kStatBytesSent),
            static_cast<int32_t>(static_cast<uint32_t>(kThreads) * kAdds * 4096u));
}

// Channel hits from one thread per board, each adding to its own channels
// and to a channel that every thread shares; a zeroing clears them all.
TEST_F(CountersTest, ChannelHitsArePerBoardAndChannelAndClearedWithTheCounters) {
  constexpr int kAdds = 5000;
  std::vector<std::thread> threads;
  for (int b = 1; b <= kBoardCount; ++b)
    threads.emplace_back([b] {
      for (int i = 0; i < kAdds; ++i) {
        statsAddChannelHit(b, i % b);
        statsAddChannelHit(1, 15);
      }
      statsAddChannelHit(b, 16);  // not a channel: ignored
      statsAddChannelHit(0, 0);   // not a board: ignored
    });
  for (auto& th : threads) th.join();
  int32_t hits[kChannelHitsCount];
  statsChannelHits(hits);
  for (int b = 1; b <= kBoardCount; ++b) {
    for (int ch = 0; ch < 16; ++ch) {
      int32_t expected = ch < b ? kAdds / b + (ch < kAdds % b ? 1 : 0) : 0;
      if (b == 1 && ch == 15) expected = kBoardCount * kAdds;
      EXPECT_EQ(hits[channelHitsIndex(b, ch)], expected) << b << " " << ch;
    }
  }
  // The fast path's hit is a readout call and a channel's hit at once.
  const int32_t calls = statsValue(kStatReadoutCalls);
  std::thread([] { statsAddReadoutHit(8, 15); statsAdd(kStatReadoutCalls); }).join();
  EXPECT_EQ(statsValue(kStatReadoutCalls), calls + 2);
  statsChannelHits(hits);
  EXPECT_EQ(hits[channelHitsIndex(8, 15)], 1);
  statsAdd(kStatLoopPasses);
  statsZero();
  EXPECT_EQ(statsValue(kStatReadoutCalls), 0);
  statsAddChannelHit(3, 2);
  statsChannelHits(hits);
  for (int i = 0; i < kChannelHitsCount; ++i)
    EXPECT_EQ(hits[i], i == channelHitsIndex(3, 2) ? 1 : 0) << i;
  EXPECT_EQ(statsValue(kStatLoopPasses), 0);
}

TEST_F(CountersTest, ShardsOfEndedThreadsKeepTheirCounts) {
  // More threads over time than there are shards: each adds once and ends.
  for (int round = 0; round < 100; ++round) {
    std::thread([] { statsAdd(kStatLoopPasses, 3); }).join();
  }
  EXPECT_EQ(statsValue(kStatLoopPasses), 300);
}

TEST_F(CountersTest, ZeroDuringAddsClearsAndLosesNothingAfterIt) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};  // adds made, counted after each add
  std::thread adder([&] {
    while (!stop.load()) {
      statsAdd(kStatBlockReads);
      total.fetch_add(1);
    }
  });
  while (total.load() < 1000) std::this_thread::yield();
  int64_t beforeClear = total.load();
  statsZero();
  int64_t afterClear = total.load();
  while (total.load() < afterClear + 1000) std::this_thread::yield();
  stop.store(true);
  adder.join();
  int64_t end = total.load();
  int64_t value = statsValue(kStatBlockReads);
  // Every add made after the zeroing returned shows (less the one add that
  // may have been made before the zeroing but counted in total after it);
  // none made before the zeroing began does.
  EXPECT_GE(value, end - afterClear - 1);
  EXPECT_LE(value, end - beforeClear);
}

}  // namespace
