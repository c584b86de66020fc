// bench/histogram_bench.cpp: values histogrammed per second, format 3 and
// format 4, by one thread and by four threads that each histogram their own
// board's events into one set of spectra defined for all boards (so that
// they share the HitPatternSpectrum and the counters); beside them the same
// number of plain, non-atomic increments.
//
// An event is what a board stages over a run of 16 hits, one per channel:
// five values per hit (two trailer values, three timestamp words), each
// mapped to a spectrum, the hit pattern mapped, and an 8-sample trace per
// hit. The argument "traces" tells whether the trace spectra are mapped as
// well (1) or the traces are only counted in the hit pattern (0). Items per
// second count the values filled.
//
// Two measures of the threads together. BM_Format3 and BM_Format4 with
// threads:4 give every thread the same number of calls, so the figure is
// four times the rate of the slowest thread. BM_Format3Together and
// BM_Format4Together keep every thread busy for the same wall time and add
// up the calls, as the acquisition threads of a run do: one board's thread
// slowed by the host does not hold the others back, and the count starts
// after a warm-up, so that the threads' start is not counted. On a shared virtual
// machine the rates move by tens of percent from one second to the next;
// compare figures from one run with interleaved repetitions, e.g.
//   bench_histogram --benchmark_repetitions=15 --benchmark_min_time=0.05
//                   --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/formats.h"
#include "histogram/histogram.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

constexpr int kBoards = 4;
constexpr int kChannels = 16;
constexpr int kSamples = 8;
constexpr int kSpectrumCells = 4096;

int groupOf(int board, int channel) { return 1 + 16 * (board - 1) + channel; }

uint16_t valueOf(int board, int channel, int k) {
  return static_cast<uint16_t>((board * 977 + channel * 131 + k * 37) % kSpectrumCells);
}

// Format 3 with DACQ_UseGroup 0: per hit a trace, then five address words.
void stageFormat3(int board) {
  using namespace format3;
  FormatWriter out;
  for (int ch = 0; ch < kChannels; ++ch) {
    uint32_t g = static_cast<uint32_t>(groupOf(board, ch));
    out.word16(traceWord(kSamples)).word16(traceAddress(g));
    for (int s = 0; s < kSamples; ++s) out.word16(static_cast<uint16_t>(100 + s));
    for (uint32_t item = 0; item < 5; ++item)
      out.word16(addressWord(g, item)).word16(valueOf(board, ch, static_cast<int>(item)));
  }
  gStaging.Cells[board].EventLength = out.copyTo(eventUnit(board, 0));
}

// Format 4 as the encoders write it: timestamp, event count, two ADC items
// and the trace item with its packed samples.
void stageFormat4(int board, int base) {
  using namespace format4;
  FormatWriter out;
  uint32_t k = static_cast<uint32_t>(base + board - 1);
  for (int ch = 0; ch < kChannels; ++ch) {
    uint32_t id = static_cast<uint32_t>(ch);
    uint32_t stamp = 0x0123456u + static_cast<uint32_t>(ch) * 1000;
    out.item(false, infoItem(kInfoAdcTime, k, 3), stamp);
    out.item(false, infoItem(kInfoEventCount, k, 5), stamp);
    out.item(false, adcItem(k, id, 0, valueOf(board, ch, 0)), stamp);
    out.item(false, adcItem(k, id, 1, valueOf(board, ch, 1)), stamp);
    out.item(false, traceItem(k, id, kSamples), stamp);
    for (int j = 0; j < kSamples / 2; ++j) out.word32(packPair(100, 101));
  }
  gStaging.Cells[board + kBoards].EventLength = out.copyTo(eventUnit(board + kBoards, 0));
}

// Values filled per event: format 3 five per hit; format 4 four per ADC
// item (its value and the three timestamp parts), two ADC items per hit.
constexpr int64_t kValues3 = kChannels * 5;
constexpr int64_t kValues4 = kChannels * 8;

std::string gHome;

std::string traceName(int group) { return "T" + std::to_string(group); }

// Maps (or releases) the trace spectra of every board; runs on the main
// thread before a benchmark's threads start.
// The value spectra are mapped afresh too: an entry's cells are filled the
// plain way by the one thread that fills it, and the benchmarks before
// this one filled the same entries from other threads (other guards).
void mapValueSpectra() {
  setUpSpectrumEntry("HitPattern", 0, 0, 0, 0);
  for (int b = 1; b <= kBoards; ++b)
    for (int ch = 0; ch < kChannels; ++ch)
      for (int item = 0; item < 5; ++item) {
        const int g = groupOf(b, ch);
        const std::string name = "E" + std::to_string(g) + "_" + std::to_string(item);
        setUpSpectrumEntry(name.c_str(), g, item, 0, 0);
      }
}

void mapTraces(const benchmark::State& state) {
  const bool on = state.range(0) != 0;
  mapValueSpectra();
  for (int b = 1; b <= kBoards; ++b) {
    for (int ch = 0; ch < kChannels; ++ch) {
      int g = groupOf(b, ch);
      if (on) {
        setUpSpectrumEntry(traceName(g).c_str(), g + 256, 0, 0, 0);
      } else {
        releaseSpectrum(traceName(g).c_str());
      }
    }
  }
}

void setUpRun() {
  // The default run directory lives in shared memory; so do these spectra.
  char dir[] = "/dev/shm/zivida-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  gHome = dir;
  platformSetHome(gHome);
  settingsUseLocalCells();
  statsZero();
  netPut(gLive.histEnable, 1);
  ReadoutSettings s;  // group base 1, the usual word order
  readoutSetSettings(s);
  sasCreateSpectrum("HitPattern", 64 * 1024 * 4);
  for (int b = 1; b <= kBoards; ++b) {
    for (int ch = 0; ch < kChannels; ++ch) {
      int g = groupOf(b, ch);
      for (int item = 0; item < 5; ++item) {
        std::string name = "E" + std::to_string(g) + "_" + std::to_string(item);
        sasCreateSpectrum(name.c_str(), kSpectrumCells * 4);
      }
      sasCreateSpectrum(traceName(g).c_str(), kSamples * 4);
    }
    stageFormat3(b);
    stageFormat4(b, 1);
  }
  // Format-4 events sit in the slots of boards 5 to 8 but carry the module
  // numbers of boards 1 to 4, so both formats fill the same spectra.
}

void BM_Format3(benchmark::State& state) {
  int board = state.thread_index() + 1;
  for (auto _ : state) histogramFormat3(board);
  histogramFlush(board);  // as an acquisition thread ends: its fill guard left
  state.SetItemsProcessed(state.iterations() * kValues3);
}

void BM_Format4(benchmark::State& state) {
  int board = state.thread_index() + 1 + kBoards;
  for (auto _ : state) histogramFormat4(board);
  histogramFlush(board);
  state.SetItemsProcessed(state.iterations() * kValues4);
}

// Threads 1 to n histogram boards 1 to n (format 3) or 5 to 4 + n (format
// 4) without a pause. After a warm-up (the threads' start and their first,
// cold calls), the calls made by all of them over span are counted.
// Returns the calls and the seconds they took.
struct Together {
  int64_t calls;
  double seconds;
};

Together callsTogether(int threads, bool format4, std::chrono::milliseconds warmUp,
                       std::chrono::milliseconds span) {
  struct alignas(64) Count {
    std::atomic<int64_t> calls{0};
  };
  std::atomic<bool> stop{false};
  std::vector<Count> counts(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int board = t + 1 + (format4 ? kBoards : 0);
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) format4 ? histogramFormat4(board) : histogramFormat3(board);
        n += 64;
        counts[static_cast<size_t>(t)].calls.store(n, std::memory_order_relaxed);
      }
      histogramFlush(board);
    });
  }
  auto sum = [&] {
    int64_t total = 0;
    for (const Count& c : counts) total += c.calls.load(std::memory_order_relaxed);
    return total;
  };
  std::this_thread::sleep_for(warmUp);
  const int64_t before = sum();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const int64_t after = sum();
  const auto end = std::chrono::steady_clock::now();
  stop.store(true, std::memory_order_relaxed);
  for (auto& w : workers) w.join();
  return {after - before, std::chrono::duration<double>(end - begin).count()};
}

void together(benchmark::State& state, bool format4) {
  int threads = static_cast<int>(state.range(1));
  int64_t calls = 0;
  for (auto _ : state) {
    Together run = callsTogether(threads, format4, std::chrono::milliseconds(100),
                                 std::chrono::milliseconds(200));
    calls += run.calls;
    state.SetIterationTime(run.seconds);
  }
  state.SetItemsProcessed(calls * (format4 ? kValues4 : kValues3));
}

void BM_Format3Together(benchmark::State& state) { together(state, false); }
void BM_Format4Together(benchmark::State& state) { together(state, true); }

// The same number of increments per value as a format-3 fill makes (one
// into the value's spectrum, one into the pattern), plain and non-atomic,
// into arrays of the thread's own.
void BM_PlainIncrements(benchmark::State& state) {
  int board = state.thread_index() + 1;
  std::vector<uint32_t> spectra(kChannels * 5 * kSpectrumCells);
  std::vector<uint32_t> pattern(64 * 1024);
  std::vector<uint32_t> cells, patternCells;
  for (int ch = 0; ch < kChannels; ++ch)
    for (int item = 0; item < 5; ++item) {
      cells.push_back(static_cast<uint32_t>((ch * 5 + item) * kSpectrumCells + valueOf(board, ch, item)));
      patternCells.push_back(static_cast<uint32_t>(groupOf(board, ch) * 64 + item));
    }
  for (auto _ : state) {
    for (size_t i = 0; i < cells.size(); ++i) {
      ++spectra[cells[i]];
      ++pattern[patternCells[i]];
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(spectra.data());
  state.SetItemsProcessed(state.iterations() * kValues3);
}

BENCHMARK(BM_Format3)->ArgName("traces")->Arg(0)->Arg(1)->Setup(mapTraces)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Format4)->ArgName("traces")->Arg(0)->Arg(1)->Setup(mapTraces)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Format3Together)->ArgNames({"traces", "threads"})->ArgsProduct({{0, 1}, {1, 4}})->Setup(mapTraces)->UseManualTime();
BENCHMARK(BM_Format4Together)->ArgNames({"traces", "threads"})->ArgsProduct({{0, 1}, {1, 4}})->Setup(mapTraces)->UseManualTime();
BENCHMARK(BM_PlainIncrements)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setUpRun();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  initSpectrumTable();
  std::error_code ec;
  std::filesystem::remove_all(gHome, ec);
  return 0;
}
