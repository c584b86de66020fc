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
// BM_HitsFormat4 and BM_HitsPlain are the lab's configuration instead: one
// staged event per hit, 64 channel spectra of 65536 cells filled with random
// trailer values and the hit pattern, against the same counts made with
// plain increments at indices worked out beforehand (see below).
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

std::string hitSpectrum(int board, int channel);
void makeHitEvents();
constexpr int kHitBoards = 4;
constexpr int kHitCells = 65536;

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
  for (int b = 1; b <= kHitBoards; ++b)
    for (int ch = 0; ch < kChannels; ++ch)
      sasCreateSpectrum(hitSpectrum(b, ch).c_str(), kHitCells * 4);
  makeHitEvents();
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

// The lab's configuration as the program stages it: one event per hit
// (timestamp, event count, two trailer values, a 16-sample trace), a
// channel spectrum of 65536 cells at item 0 of every channel's group and
// the hit pattern; random trailer values spread the counts over the
// spectra, as a run's data do, so the cells are mostly not in the cache.
// BM_HitsPlain makes the same counts (the value's cell, the five pattern
// cells of the hit) with plain increments at indices worked out
// beforehand, into arrays of its own of the same sizes: what the counts
// cost at memory speed. Items per second count hits.
constexpr int kHitEvents = 1 << 14;  // per board, walked round and round
constexpr int kHitEventUnits = 8 + 8;  // four items and the trace's 8 words

int hitGroup(int board, int channel) { return 1 + 16 * (board - 1) + channel; }
std::string hitSpectrum(int board, int channel) {
  return "H" + std::to_string(board) + "_" + std::to_string(channel);
}

struct HitEvents {
  std::vector<uint8_t> words;      // kHitEvents events of kHitEventUnits units
  std::vector<uint32_t> cell;      // per event: spectrum * kHitCells + value
  std::vector<uint32_t> pattern;   // per event: the first pattern cell (group * 64)
};
HitEvents gHits[kHitBoards + 1];

void makeHitEvents() {
  using namespace format4;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int b = 1; b <= kHitBoards; ++b) {
    HitEvents& h = gHits[b];
    FormatWriter out;
    uint64_t ts = 1000;
    for (int e = 0; e < kHitEvents; ++e) {
      const uint32_t ch = static_cast<uint32_t>(e % kChannels);
      const uint32_t module = static_cast<uint32_t>(b);  // group base 1: module b is board b
      const uint32_t v0 = static_cast<uint32_t>(next() & 0xffff), v1 = static_cast<uint32_t>(next() & 0xffff);
      ts += 1 + next() % 64;
      const uint32_t stamp = timestampWord(ts);
      out.item(false, infoItem(kInfoAdcTime, module, timestampHigh(ts)), stamp);
      out.item(false, infoItem(kInfoEventCount, module, static_cast<uint32_t>(e) & kField20), stamp);
      out.item(false, adcItem(module, ch, 0, v0), stamp);
      out.item(false, adcItem(module, ch, 1, v1), stamp);
      out.item(false, traceItem(module, ch, 16), stamp);
      for (int j = 0; j < 8; ++j) out.word32(packPair(100, 101));
      h.cell.push_back(ch * kHitCells + v0);
      h.pattern.push_back(static_cast<uint32_t>(hitGroup(b, static_cast<int>(ch)) * 64));
    }
    h.words.resize(out.size());
    out.copyTo(h.words.data());
  }
}

void mapHitSpectra(const benchmark::State&) {
  initSpectrumTable();
  setUpSpectrumEntry("HitPattern", 0, 0, 0, 0);
  for (int b = 1; b <= kHitBoards; ++b)
    for (int ch = 0; ch < kChannels; ++ch)
      setUpSpectrumEntry(hitSpectrum(b, ch).c_str(), hitGroup(b, ch), 0, 0, 0);
}

void BM_HitsFormat4(benchmark::State& state) {
  const int board = state.thread_index() + 1;
  const HitEvents& h = gHits[board];
  constexpr size_t kEventBytes = 4 * (kHitEventUnits + 2);
  int e = 0;
  for (auto _ : state) {
    histogramBuffer4(board, h.words.data() + kEventBytes * static_cast<size_t>(e), kHitEventUnits + 2);
    e = (e + 1) & (kHitEvents - 1);
  }
  histogramFlush(board);
  state.SetItemsProcessed(state.iterations());
}

void BM_HitsPlain(benchmark::State& state) {
  const int board = state.thread_index() + 1;
  const HitEvents& h = gHits[board];
  std::vector<uint32_t> spectra(static_cast<size_t>(kChannels) * kHitCells);
  std::vector<uint32_t> pattern(kHitCells);
  int e = 0;
  for (auto _ : state) {
    ++spectra[h.cell[static_cast<size_t>(e)]];
    const uint32_t p = h.pattern[static_cast<size_t>(e)];
    for (uint32_t item = 0; item < 5; ++item) ++pattern[p + item];
    e = (e + 1) & (kHitEvents - 1);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(spectra.data());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Format3)->ArgName("traces")->Arg(0)->Arg(1)->Setup(mapTraces)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Format4)->ArgName("traces")->Arg(0)->Arg(1)->Setup(mapTraces)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Format3Together)->ArgNames({"traces", "threads"})->ArgsProduct({{0, 1}, {1, 4}})->Setup(mapTraces)->UseManualTime();
BENCHMARK(BM_Format4Together)->ArgNames({"traces", "threads"})->ArgsProduct({{0, 1}, {1, 4}})->Setup(mapTraces)->UseManualTime();
BENCHMARK(BM_PlainIncrements)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HitsFormat4)->Setup(mapHitSpectra)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HitsPlain)->Threads(1)->Threads(4)->UseRealTime();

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
