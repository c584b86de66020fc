// One acquisition thread per board: the boards decode in parallel, each
// into its own EventBuffer, while the raw data storage file takes every
// board's blocks.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "formats/formats.h"
#include "tests/readout_fixture.h"

namespace {

constexpr int kBoards = 4;
constexpr int kBlocksPerBoard = 8;
constexpr int kTracesPerBlock = 64;  // L = 32 at width 4

std::vector<uint8_t> boardBlock(int board, int block) {
  std::vector<uint16_t> values;
  for (int t = 0; t < kTracesPerBlock; ++t) {
    TraceSpec s;
    s.header = static_cast<uint16_t>(((t % 16) << 12) | kMarkerAdc);
    // Every trace gets a timestamp of its own: board 2, block 3, trace 5 gives 2003050. A block
    // spans less than 1000, so a board's times rise across blocks, and a trace in the wrong buffer
    // shows.
    s.timestamp = 1000000ULL * board + 1000ULL * block + 10ULL * t;
    s.samples = rampSamples(24, static_cast<uint16_t>(board << 8));
    s.t1 = static_cast<uint16_t>(board);
    s.t2 = static_cast<uint16_t>(block);
    const std::vector<uint16_t> v = traceOf(s);
    values.insert(values.end(), v.begin(), v.end());
  }
  return blockOf(values, 4);
}

class ThreadsTest : public ReadoutTest {};

TEST_F(ThreadsTest, BoardsDecodeInParallelIntoTheirOwnBuffers) {
  const std::string path = data_ + "/raw.dat";
  ASSERT_NE(rawStorageOpen(path.c_str()), 0);
  std::set<std::string> blocks;
  for (int b = 1; b <= kBoards; ++b) {
    addTestBoard(b, 16, 4);
    for (int k = 0; k < kBlocksPerBoard; ++k) {
      queueBlock(b, boardBlock(b, k));
      // The blocks are kept as a set because the threads' order of writing is not fixed. They all
      // differ by their timestamps, so a file of 32 blocks with the same set holds each once.
      blocks.insert(std::string(fake::gBoard[b].blocks.back().begin(), fake::gBoard[b].blocks.back().end()));
    }
  }
  // Sized before the threads start, so none of them moves the outer vector; thread b appends to
  // times[b] alone, and index 0 stays unused.
  std::vector<std::vector<uint64_t>> times(kBoards + 1);
  std::vector<std::thread> threads;
  for (int b = 1; b <= kBoards; ++b)
    threads.emplace_back([b, &times] {
      emptySortRings(b);
      for (int pass = 0; pass < kBlocksPerBoard * kTracesPerBlock; ++pass) {
        readoutBeginEvent(b);
        if (dacq_readout(b) != 1) continue;
        // The pass's event: its code-7 InfoItem carries the timestamp.
        const uint32_t type = getLE32(eventUnit(b, 0)), low = getLE32(eventUnit(b, 1));
        // The InfoItem's field holds the bits from 28 up. Times here end at 4007630, below 2^28,
        // so that part is 0.
        times[b].push_back((uint64_t{format4::infoField(type)} << 28) | low);
        readoutCountEvent(b);
      }
    });
  for (std::thread& t : threads) t.join();
  rawStorageClose();

  for (int b = 1; b <= kBoards; ++b) {
    ASSERT_EQ(times[b].size(), static_cast<size_t>(kBlocksPerBoard * kTracesPerBlock)) << b;
    // For i = 70 this expects block 1, trace 6: the board's base plus 1060.
    for (size_t i = 0; i < times[b].size(); ++i)
      EXPECT_EQ(times[b][i], 1000000ULL * b + 1000ULL * (i / kTracesPerBlock) + 10ULL * (i % kTracesPerBlock));
  }
  EXPECT_EQ(statsValue(kStatReadoutCalls), kBoards * kBlocksPerBoard * kTracesPerBlock);
  EXPECT_EQ(statsValue(kStatJumpMedium) + statsValue(kStatJumpHeld) + statsValue(kStatJumpLarge), 0);
  const std::string file = readFile(path);
  ASSERT_EQ(file.size(), static_cast<size_t>(kBoards * kBlocksPerBoard * kBlockBytes));
  std::set<std::string> stored;
  for (size_t at = 0; at < file.size(); at += kBlockBytes) stored.insert(file.substr(at, kBlockBytes));
  EXPECT_EQ(stored, blocks);
}

}  // namespace
