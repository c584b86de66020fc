// bench/readout_bench.cpp: dacq_readout on one board, TraceLength 16 and
// width 4 (L = 32, 64 traces a block), formats 3 and 4, with samples and
// with the samples suppressed, beside memcpy of the same input.
//
// The board is a driver port that hands out the same prepared block at
// every read (a memcpy of 4096 bytes, as a DMA would), so the figures are
// those of the decoder, its device-layer read and its re-arm. Every call is
// one pass of the acquisition loop: StagedLength back to 0, one call.
// BM_ReadoutStreamed reads a stream of distinct blocks instead, from memory
// the caches have not seen, as blocks arriving from a board are; compare it
// with BM_MemcpyOfStreamedBlocks, and BM_Readout with BM_MemcpyOfTheInput
// (the block in cache). BM_BlockReadAndRearm times the block read and the
// re-arm alone: the share of each trace that no decoder can avoid.
// BM_ReadoutRandomChannels is the time ordering as a run pays for it: hits
// on random channels, timestamps rising through the whole stream, so that
// the rings stay full and no branch predictor learns the channels' order
// (the blocks of the other cases repeat one order of channels, and their
// rings are emptied at every block).
// Allocations are counted through a replaced operator new while the timed
// loop runs and reported per trace.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "services/settings.h"

namespace {
std::atomic<int64_t> gAllocations{0};
}

// The replacements below pair malloc with free throughout, which GCC cannot
// see across the replaced operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kTraceLength = 16;  // register 0x30
constexpr int kL = 2 * kTraceLength;
constexpr int kTracesPerBlock = kMaxBlockValues / kL;

uint8_t gBlock[kBlockBytes];
uint32_t gSelected;
uint16_t gModule[0x100];

DeviceHandle benchOpen(const char*) { return -1; }

int benchControl(DeviceHandle, uint32_t code, const void* in, uint32_t inLen, void* out,
                 uint32_t outLen, uint32_t* returned) {
  uint32_t args[2] = {0, 0};
  if (in != nullptr && inLen > 0) memcpy(args, in, inLen < 8 ? inLen : 8);
  *returned = 0;
  if (code == IOCTL_GET_BOARD_ID) {
    const uint8_t reply[6] = {0, 0, 0, 0, 0, 0x85};
    memcpy(out, reply, 6);
    *returned = 6;
  } else if (code == IOCTL_GET_HSREG) {
    const uint32_t value = (gSelected << 16) | gModule[gSelected & 0xFF];
    memcpy(out, &value, 4);
    *returned = 4;
  } else if (code == IOCTL_WRITE_SET_HSREG) {
    if (args[0] == kRegReadPort) gSelected = args[1] >> 16;
    if (args[0] == kRegWritePort) gModule[(args[1] >> 16) & 0xFF] = static_cast<uint16_t>(args[1]);
  }
  return 0;
}

// A run's worth of distinct copies of the block (64 MiB, beyond the
// caches); when set, each read takes the next one, as blocks arriving from
// a board come from memory that the caches have not seen.
constexpr size_t kStreamBytes = 64u << 20;
std::vector<uint8_t>* gStream = nullptr;
size_t gStreamAt = 0;
bool gRising = false;  // the stream's timestamps rise from block to block

int benchRead(DeviceHandle, void* buffer, uint32_t count, uint32_t* transferred) {
  const uint32_t n = count < kBlockBytes ? count : kBlockBytes;
  if (gStream != nullptr) {
    memcpy(buffer, gStream->data() + gStreamAt, n);
    gStreamAt = (gStreamAt + kBlockBytes) % kStreamBytes;
  } else {
    memcpy(buffer, gBlock, n);
  }
  *transferred = n;
  return 0;
}

const DriverPort kBenchPort = {benchOpen, benchControl, benchRead, nullptr};

// 64 back-to-back traces of 32 values with increasing timestamps, on
// channels 0 to 15 in turn or, with a seed, on channels drawn at random (as
// a board's hits come: the time ordering then cannot learn their order).
void buildBlock(uint8_t* out = gBlock, uint32_t seed = 0, uint64_t first = 1000) {
  uint16_t v[kMaxBlockValues];
  for (int t = 0; t < kTracesPerBlock; ++t) {
    uint16_t* p = v + t * kL;
    const uint64_t ts = first + 100 * static_cast<uint64_t>(t);
    int channel = t % 16;
    if (seed != 0) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      channel = static_cast<int>(seed % 16);
    }
    p[0] = static_cast<uint16_t>((channel << 12) | kMarkerAdc);
    p[1] = static_cast<uint16_t>(ts);
    p[2] = static_cast<uint16_t>(ts >> 16);
    p[3] = static_cast<uint16_t>(ts >> 32);
    for (int s = 4; s < kL - 4; ++s) p[s] = static_cast<uint16_t>(0x2000 + 37 * s + t);
    p[kL - 4] = 0x0123;
    p[kL - 3] = 0x0456;
    p[kL - 2] = p[1];
    p[kL - 1] = p[2];
  }
  for (int i = 0; i < kMaxBlockValues; ++i) putLE16(out + 2 * i, v[i]);
}

void setUpBoard(int format, int suppress, int reSort = 0) {
  static bool once = false;
  if (!once) {
    once = true;
    settingsUseLocalCells();
    readoutSetSettings(ReadoutSettings{});
    buildBlock();
    deviceSetPort(&kBenchPort);
    boardControlResetForTest();
    addBoard(1);
  }
  readoutReset();
  gBoards.DeviceHandleTable[1] = 1;
  gBoards.TraceLength[1] = kTraceLength;
  gBoards.ReadoutWidth[1] = 4;
  gBoards.BlockLength[1] = kBlockWords;
  gBoards.Run[1].BoardReady = 1;
  gBoards.Run[1].DataAvailable = 0;
  gBoards.Run[1].DataOffset = 0;
  ReadoutSettings s = readoutSettings();
  s.format = format;
  s.suppressTrace = suppress;
  s.reSortFlag = reSort;
  s.useReadOutThreads = 1;
  readoutSetSettings(s);
  DebugLevel.store(0);
}

void BM_Readout(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const int suppress = static_cast<int>(state.range(1));
  const int reSort = state.range(2) != 0;
  setUpBoard(format, suppress, reSort);
  int64_t traces = 0;
  const int64_t allocationsBefore = gAllocations.load();
  for (auto _ : state) {
    readoutBeginEvent(1);
    // Timestamps rise only within a block (or, in a rising stream, until
    // the stream starts again); the reset keeps the blocks free of backward
    // steps (and their lines), and with time ordering the hits still held
    // are let go.
    if (gBoards.Run[1].DataAvailable <= 0 && (!gRising || gStreamAt == 0)) {
      gBoards.Run[1].PreviousTimestamp = 0;
      if (reSort) emptySortRings(1);
    }
    traces += dacq_readout(1);
    benchmark::DoNotOptimize(eventUnit(1, 0)[0]);
  }
  const int64_t allocations = gAllocations.load() - allocationsBefore;
  state.SetItemsProcessed(traces);
  state.SetBytesProcessed(traces * kL * 2);
  state.counters["allocs_per_trace"] =
      traces > 0 ? static_cast<double>(allocations) / static_cast<double>(traces) : 0.0;
  state.counters["units_per_trace"] = readoutEventUnits(1);
  state.SetLabel(std::string("format ") + std::to_string(format) +
                 (suppress ? ", samples suppressed" : ", with samples") +
                 (reSort ? ", time-ordered" : ""));
}
BENCHMARK(BM_Readout)
    ->Args({4, 0, 0})
    ->Args({4, 1, 0})
    ->Args({4, 1, 1})
    ->Args({3, 0, 0})
    ->Args({3, 1, 0})
    ->Args({3, 1, 1});

// The same calls on a stream of distinct blocks (each read copies the next
// block of 64 MiB): the figures to set beside BM_MemcpyOfStreamedBlocks.
std::vector<uint8_t>& streamOfBlocks() {
  static std::vector<uint8_t> stream = [] {
    buildBlock();
    std::vector<uint8_t> blocks(kStreamBytes);
    for (size_t at = 0; at < kStreamBytes; at += kBlockBytes)
      memcpy(blocks.data() + at, gBlock, kBlockBytes);
    return blocks;
  }();
  return stream;
}

void BM_ReadoutStreamed(benchmark::State& state) {
  gStream = &streamOfBlocks();
  BM_Readout(state);
  gStream = nullptr;
}
BENCHMARK(BM_ReadoutStreamed)->Args({4, 0, 0})->Args({3, 0, 0});

// A stream of distinct blocks whose hits come on channels drawn at random,
// their timestamps rising through the whole stream, samples suppressed,
// without and with time ordering: the cost of the ordering as a run pays
// it, the rings full, a branch predictor unable to learn the channels'
// order.
void BM_ReadoutRandomChannels(benchmark::State& state) {
  static std::vector<uint8_t> stream = [] {
    std::vector<uint8_t> blocks(kStreamBytes);
    uint32_t seed = 1;
    uint64_t first = 1000;
    for (size_t at = 0; at < kStreamBytes; at += kBlockBytes, first += 100 * kTracesPerBlock)
      buildBlock(blocks.data() + at, seed++ * 2654435761u, first);
    return blocks;
  }();
  gStream = &stream;
  gStreamAt = 0;
  gRising = true;
  BM_Readout(state);
  gRising = false;
  gStream = nullptr;
}
BENCHMARK(BM_ReadoutRandomChannels)->Args({4, 1, 0})->Args({4, 1, 1})->Args({3, 1, 0})->Args({3, 1, 1});

// memcpy of the same input: one 4096-byte block (64 traces) per iteration.
void BM_MemcpyOfTheInput(benchmark::State& state) {
  buildBlock();
  static uint8_t copy[kBlockBytes];
  for (auto _ : state) {
    memcpy(copy, gBlock, kBlockBytes);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTracesPerBlock);
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}
BENCHMARK(BM_MemcpyOfTheInput);

// memcpy of the same input at the granularity of a call: one trace's 64
// bytes per iteration, walking through the block.
void BM_MemcpyOfOneTraceAtATime(benchmark::State& state) {
  buildBlock();
  static uint8_t copy[kBlockBytes];
  size_t at = 0;
  for (auto _ : state) {
    memcpy(copy + at, gBlock + at, kL * 2);
    benchmark::ClobberMemory();
    at = (at + kL * 2) % kBlockBytes;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kL * 2);
}
BENCHMARK(BM_MemcpyOfOneTraceAtATime);

// memcpy of the input of BM_ReadoutStreamed: the same stream of distinct
// blocks, each copied into one 4096-byte block as the reads do.
void BM_MemcpyOfStreamedBlocks(benchmark::State& state) {
  const std::vector<uint8_t>& stream = streamOfBlocks();
  static uint8_t copy[kBlockBytes];
  size_t at = 0;
  for (auto _ : state) {
    memcpy(copy, stream.data() + at, kBlockBytes);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    at = (at + kBlockBytes) % kStreamBytes;
  }
  state.SetItemsProcessed(state.iterations() * kTracesPerBlock);
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}
BENCHMARK(BM_MemcpyOfStreamedBlocks);

// The part of BM_Readout that is not decoding: the block read through the
// device layer and the re-arm that follows it (two register reads and two
// writes), once a block, reported per trace of the block. Every readout
// pays it for every block, whatever it does with the traces.
void BM_BlockReadAndRearm(benchmark::State& state) {
  setUpBoard(4, 0);
  uint16_t* values = gReadout.Board[1].ValueBuffer;
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes += RTDExReadBuffer(gBoards.DeviceHandleTable[1], values, kBlockBytes);
    rearmBoard(1);
    benchmark::DoNotOptimize(values[0]);
  }
  state.SetItemsProcessed(state.iterations() * kTracesPerBlock);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BlockReadAndRearm);

}  // namespace

BENCHMARK_MAIN();
