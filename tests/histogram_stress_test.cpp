// tests/histogram_stress_test.cpp: fills from several acquisition threads at
// once, also while the main thread defines, redefines and releases spectra.
// Run under ThreadSanitizer as well: every cell access is atomic and the
// table hand-over must show no race.
#include <time.h>

#include <atomic>
#include <thread>

#include "formats/formats.h"
#include "tests/histogram_fixture.h"

namespace {

constexpr int kThreads = 4;
// Long traces: a trace is stored with one look-up of its entry, so a fill
// into a released mapping would have many stores in which to meet it.
constexpr int kTraceSamples = 12000;

// A format-3 event for board b: for each of 16 channels the five values of
// a hit (group 16 * (b - 1) + 1 + channel, items 0 to 4), then a long trace
// of channel 0 into group + 256.
std::vector<uint16_t> eventFormat3(int board, uint16_t value) {
  std::vector<uint16_t> words;
  for (int channel = 0; channel < 16; ++channel) {
    uint32_t group = static_cast<uint32_t>(16 * (board - 1) + 1 + channel);
    for (uint32_t item = 0; item < 5; ++item) {
      words.push_back(static_cast<uint16_t>(format3::addressWord(group, item)));
      words.push_back(static_cast<uint16_t>(value + item));
    }
  }
  uint32_t traceGroup = static_cast<uint32_t>(16 * (board - 1) + 1);
  words.insert(words.end(), {static_cast<uint16_t>(format3::traceWord(kTraceSamples)),
                             static_cast<uint16_t>(format3::traceAddress(traceGroup))});
  for (int i = 0; i < kTraceSamples; ++i) words.push_back(static_cast<uint16_t>(i));
  return words;
}

// A format-4 event for board b (DACQ_GroupBase 1, so module b): a timestamp
// item and two ADC items per channel, then a trace of channel 0.
std::vector<uint32_t> eventFormat4(int board, uint16_t value) {
  std::vector<uint32_t> words;
  using namespace format4;
  const uint32_t module = static_cast<uint32_t>(board);
  for (uint32_t channel = 0; channel < 16; ++channel) {
    words.insert(words.end(), {infoItem(kInfoAdcTime, module, 0), 0x1234});
    words.insert(words.end(), {adcItem(module, channel, 0, value), 0x1234});
    words.insert(words.end(), {adcItem(module, channel, 1, value), 0x1234});
  }
  words.insert(words.end(), {traceItem(module, 0, kTraceSamples), 0x1234});
  for (int j = 0; j < kTraceSamples / 2; ++j) words.push_back(static_cast<uint32_t>(j));
  return words;
}

class HistogramStressTest : public HistogramTest {
 protected:
  void SetUp() override {
    HistogramTest::SetUp();
    setReadout(&ReadoutSettings::groupBase, 1);
  }
  // Histograms board b's staged event passes times (or until stop). Like an
  // acquisition pass, which reads and decodes between two histogramming
  // calls, every call is followed by a short pause.
  static void fillLoop(int board, int passes, const std::atomic<bool>* stop, int* done) {
    int n = 0;
    for (; passes < 0 ? !stop->load(std::memory_order_relaxed) : n < passes; ++n) {
      if (board % 2 == 1) {
        histogramFormat3(board);
      } else {
        histogramFormat4(board);
      }
      struct timespec pause = {0, 20000};
      nanosleep(&pause, nullptr);
    }
    histogramFlush(board);  // as an acquisition thread ends its run
    *done = n;
  }
  static void stageAll(uint16_t value) {
    for (int b = 1; b <= kThreads; ++b) {
      if (b % 2 == 1) {
        stage3(b, eventFormat3(b, value));
      } else {
        stage4(b, eventFormat4(b, value));
      }
    }
  }
};

// Four threads hit the same HitPatternSpectrum and, through a group that all
// boards share, the same cells: every count must arrive.
TEST_F(HistogramStressTest, ConcurrentFillsLoseNoCount) {
  constexpr int kPasses = 2000;
  defineNew("HP", 64 * 400, 0, 0);
  defineNew("SHARED", 64, 7, 0);
  // Every board's event carries the same address word twice: (7, 0) = 5.
  for (int b = 1; b <= kThreads; ++b) stage3(b, {0x0007, 5, 0x0007, 5});
  int done[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &done] {
      for (int n = 0; n < kPasses; ++n) histogramFormat3(t + 1);
      histogramFlush(t + 1);
      done[t] = kPasses;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cellsOf("SHARED")[5], 2u * kThreads * kPasses);
  EXPECT_EQ(cellsOf("HP")[7 * 64], 2u * kThreads * kPasses);
  EXPECT_EQ(statsValue(kStatFills), 2 * kThreads * kPasses);
}

// One spectrum mapped at an entry of each board (a sum over the boards),
// and a second mapping of it made while the threads fill: every count of
// every thread arrives, whichever way each entry was filled.
TEST_F(HistogramStressTest, SpectrumOverSeveralBoardsLosesNoCount) {
  constexpr int kPasses = 3000;
  defineNew("SUM", 64, 1, 0);
  for (int b = 1; b <= kThreads; ++b) {
    const int group = 16 * (b - 1) + 1;
    if (b > 1) ASSERT_EQ(setUpSpectrumEntry("SUM", group, 1, 0, 0), 0);
    if (b % 2 == 1)  // fillLoop histograms odd boards in format 3, even ones in format 4
      stage3(b, {static_cast<uint16_t>(format3::addressWord(group, b == 1 ? 0 : 1)), 9});
    else
      stage4(b, {format4::adcItem(static_cast<uint32_t>(b), 0, 1, 9), 0});
  }
  int done[kThreads] = {};
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fillLoop, t + 1, kPasses, &stop, &done[t]);
  for (auto& th : threads) th.join();
  EXPECT_EQ(cellsOf("SUM")[9], static_cast<uint32_t>(kThreads * kPasses));
}

// Two threads each fill, in every call, thousands of cells of the entry the
// other one claimed first: their delta tables fill up with counts that wait
// for the other's call to end, while the other waits the same way. Neither
// may wait for the other for good, and every count arrives.
TEST_F(HistogramStressTest, CrossFilledEntriesWithFullDeltaTablesLoseNothing) {
  constexpr int kCells = 3000;
  constexpr int kPasses = 200;
  defineNew("LEFT", kCells, 1, 0);
  defineNew("RIGHT", kCells, 3, 0);
  // Boards 1 and 3 (format 3 in fillLoop): each first claims its own entry,
  // then every event fills kCells cells of the other board's entry.
  for (int b : {1, 3}) {
    stage3(b, {static_cast<uint16_t>(format3::addressWord(b, 0)), 0});
    histogramFormat3(b);
    std::vector<uint16_t> words;
    for (int v = 0; v < kCells; ++v)
      words.insert(words.end(), {static_cast<uint16_t>(format3::addressWord(4 - b, 0)),
                                 static_cast<uint16_t>(v)});
    stage3(b, words);
  }
  std::atomic<bool> stop{false};
  int done[2] = {};
  std::thread left(fillLoop, 1, kPasses, &stop, &done[0]);
  std::thread right(fillLoop, 3, kPasses, &stop, &done[1]);
  left.join();
  right.join();
  const std::vector<uint32_t> l = cellsOf("LEFT"), r = cellsOf("RIGHT");
  EXPECT_EQ(l[0], kPasses + 1u);
  EXPECT_EQ(r[0], kPasses + 1u);
  for (int v = 1; v < kCells; ++v) {
    ASSERT_EQ(l[v], static_cast<uint32_t>(kPasses)) << v;
    ASSERT_EQ(r[v], static_cast<uint32_t>(kPasses)) << v;
  }
}

// While the threads fill, the main thread maps the entries of board 1 anew
// with spectra of other lengths (a mismatch of cells and channels would
// write far past the short mapping), releases them and clears the table. The
// spectra of boards 2 to 4, never touched by the main thread in the first
// phase, must count exactly what was filled.
TEST_F(HistogramStressTest, DefineAndReleaseDuringFills) {
  constexpr int kCycles = 300;
  // Board 1 (format 3) values 0x3000..0x3004: far beyond a 4-cell spectrum.
  stageAll(0x3000);
  makeSpectrum("SHORT", 16);
  makeSpectrum("LONG", 0x4000 * 4);
  makeSpectrum("TRACE", 4 * kTraceSamples);
  makeSpectrum("TRACE4", 4 * kTraceSamples);
  defineNew("HP", 64 * 1024, 0, 0);
  // Stable spectra: board 3's value item 0 of channel 0 (group 33), board
  // 2's ADC item 0 of channel 0 (group 17).
  defineNew("STABLE3", 0x4000, 33, 0);
  defineNew("STABLE4", 0x4000, 17, 0);
  // Board 4's timestamp bits 0-15 of channel 0 (group 49, item 2): two ADC
  // items a channel, so two counts a pass.
  defineNew("STAMP4", 0x4000, 49, 2);

  std::atomic<bool> stop{false};
  int done[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fillLoop, t + 1, -1, &stop, &done[t]);

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (int item = 0; item < 5; ++item) {
      const char* name = (cycle + item) % 2 == 0 ? "SHORT" : "LONG";
      setUpSpectrumEntry(name, 1, item, 0, 0);
    }
    // Board 2's timestamp items (group 17, items 2 to 4), whose cells a
    // call holds until its end.
    for (int item = 2; item < 5; ++item)
      setUpSpectrumEntry((cycle + item) % 2 == 0 ? "LONG" : "SHORT", 17, item, 0, 0);
    setUpSpectrumEntry("TRACE", 257, 0, 2, 9);
    setUpSpectrumEntry("TRACE4", 273, 0, 0, 0);  // board 2, channel 0
    if (cycle % 3 == 0) {
      releaseSpectrum("SHORT");  // also off board 2's timestamp items
      releaseSpectrum("TRACE");
    }
    releaseSpectrum("TRACE4");
    if (cycle % 7 == 0) {
      for (int item = 0; item < 5; ++item) setUpSpectrumEntry("LONG", 1, item, 0, 0);
    }
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_GT(done[t], 0);
  EXPECT_EQ(cellsOf("STABLE3")[0x3000], static_cast<uint32_t>(done[2]));
  EXPECT_EQ(cellsOf("STABLE4")[0x3000], static_cast<uint32_t>(done[1]));
  EXPECT_EQ(cellsOf("STAMP4")[0x1234], 2u * static_cast<uint32_t>(done[3]));

  // Second phase: whole-table releases and clears while the threads fill.
  stop.store(false);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fillLoop, t + 1, -1, &stop, &done[t]);
  for (int cycle = 0; cycle < kCycles / 3; ++cycle) {
    defineSpectrum("HP 0 0");
    defineSpectrum("SHORT 1 0");
    defineSpectrum("LONG 17 0");
    defineSpectrum("TRACE 257 0");
    defineSpectrum("TRACE4 273 0");
    if (cycle % 2 == 0) {
      releaseAllSpectra();
    } else {
      initSpectrumTable();
    }
  }
  stop.store(true);
  for (auto& th : threads) th.join();

  // Afterwards the table works as before: exact counts on fresh entries.
  initSpectrumTable();
  defineNew("AFTER", 0x4000, 33, 0);
  int passes[kThreads] = {};
  fillLoop(3, 10, &stop, &passes[2]);
  EXPECT_EQ(cellsOf("AFTER")[0x3000], 10u);
}

}  // namespace
