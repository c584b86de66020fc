// bench/sim_bench.cpp: what the simulated crate delivers through
// RTDExReadBuffer, beside a plain memcpy of 4096-byte blocks in the same
// run, so that later benchmarks know the crate is not what they measure.
//
// Each crate iteration is one block cycle as the acquisition makes it: the
// length control and the read of 4096 bytes (the crate makes the block when
// the previous one was re-armed), then the re-arm pulse of module register
// 0x39 bit 0 (two port writes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "sim/sim.h"

namespace {

DeviceHandle armedBoard(const std::string& config) {
  deviceResetForTest();
  if (simConfigure(config.c_str()) != 0) return kInvalidDeviceHandle;
  deviceSetPort(simPort());
  if (Vhsadac16_Open() != 1) return kInvalidDeviceHandle;
  DeviceHandle h = getBoardHandle(0, 0);
  Zivida16_WriteFpgaReg(h, 0x70, 0x390004);
  Zivida16_WriteFpgaReg(h, 0x1C, 8);
  Zivida16_WriteFpgaReg(h, 0x1C, 9);
  return h;
}

void crateBlocks(benchmark::State& state, const std::string& config) {
  DeviceHandle h = armedBoard(config + ",record=0");
  if (h == kInvalidDeviceHandle) {
    state.SkipWithError("crate not configured");
    return;
  }
  alignas(64) static uint8_t block[kSimBlockBytes];
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t n = RTDExReadBuffer(h, block, kSimBlockBytes);
    if (n != kSimBlockBytes) {
      state.SkipWithError("short block");
      break;
    }
    Zivida16_WriteFpgaReg(h, 0x70, 0x390005);
    Zivida16_WriteFpgaReg(h, 0x70, 0x390004);
    benchmark::DoNotOptimize(block);
    bytes += n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_CrateBlocks_Width4(benchmark::State& state) { crateBlocks(state, "boards=1,trace=16"); }
void BM_CrateBlocks_Width2(benchmark::State& state) {
  crateBlocks(state, "boards=1,trace=16,width=2");
}
// Short traces: the most patching per block (256 traces of 8 values).
void BM_CrateBlocks_Trace4(benchmark::State& state) { crateBlocks(state, "boards=1,trace=4"); }
// A crate that looks like a detector: lines, continuum, weights and pulses.
void BM_CrateBlocks_Detector(benchmark::State& state) {
  crateBlocks(state, "boards=1,trace=16,peaks=662:12:1/1173:18:1,background=0.3,pulse=1.5:6:2,"
                     "channel_weights=1:1:2:0:1");
}
// Every fifth block cut: the value-by-value path for two blocks in five.
void BM_CrateBlocks_CutEvery5(benchmark::State& state) {
  crateBlocks(state, "boards=1,trace=16,cut_every=5");
}

// The same 4096-byte blocks by memcpy: four source blocks in turn (the crate
// rotates four buffers) into one destination.
void BM_MemcpyBlocks(benchmark::State& state) {
  alignas(64) static uint8_t source[4][kSimBlockBytes];
  alignas(64) static uint8_t block[kSimBlockBytes];
  for (int k = 0; k < 4; ++k) memset(source[k], k + 1, kSimBlockBytes);
  int k = 0;
  for (auto _ : state) {
    memcpy(block, source[k], kSimBlockBytes);
    k = (k + 1) & 3;
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSimBlockBytes);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// The ready poll of a board without a block: select twice, read once.
void BM_PollNotReady(benchmark::State& state) {
  DeviceHandle h = armedBoard("boards=1,stall_after=0,record=0");
  for (auto _ : state) {
    Zivida16_WriteFpgaReg(h, 0x74, 0x320000);
    Zivida16_WriteFpgaReg(h, 0x74, 0x320000);
    benchmark::DoNotOptimize(Zivida16_ReadFpgaReg(h, 0x74));
  }
  state.SetItemsProcessed(state.iterations());
}

// Block making alone: the blocks of the pure generator, no port, no copy.
void BM_BlockMaking(benchmark::State& state) {
  constexpr uint32_t kBlocks = 10000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(simGenerate("boards=1,trace=16", 0, kBlocks, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

}  // namespace

BENCHMARK(BM_MemcpyBlocks);
BENCHMARK(BM_CrateBlocks_Width4);
BENCHMARK(BM_CrateBlocks_Width2);
BENCHMARK(BM_CrateBlocks_Trace4);
BENCHMARK(BM_CrateBlocks_Detector);
BENCHMARK(BM_CrateBlocks_CutEvery5);
BENCHMARK(BM_PollNotReady);
BENCHMARK(BM_BlockMaking);

BENCHMARK_MAIN();
