// bench/driver_bench.cpp: the block cycle of one board through the device
// layer, with the simulated crate built into the program and with the same
// crate loaded as a driver plugin (zivida-sim-driver.so), side by side in
// one run. The two differ only in where the port's functions live, so the
// ratio shows what the plugin boundary costs on the data path.
//
// One iteration is what an acquisition pass does for a block: the ready
// poll of module register 0x32 (two selects and a read), the length control
// and the 4096-byte read, and the re-arm (select and read 0x39, two writes,
// select and read 0x32).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "device/device.h"
#include "device/driverplugin.h"
#include "sim/sim.h"

namespace {

constexpr const char* kCrate = "boards=1,trace=16,width=4,record=0";

DriverPlugin gPlugin;
DriverPort gPluginPort;

const DriverPort* pluginPort() {
  if (gPlugin.driver == nullptr) {
    setenv("ZIVIDA_SIM", kCrate, 1);
    std::string reason;
    if (driverPluginLoad(ZIVIDA_SIM_DRIVER_PATH, &gPlugin, &reason) != 0) {
      fprintf(stderr, "bench_driver: %s: %s\n", ZIVIDA_SIM_DRIVER_PATH, reason.c_str());
      return nullptr;
    }
    gPluginPort = driverPluginPort(gPlugin);
  }
  return &gPluginPort;
}

uint32_t readModule(DeviceHandle h, uint32_t address) {
  Zivida16_WriteFpgaReg(h, 0x74, address << 16);
  Zivida16_WriteFpgaReg(h, 0x74, address << 16);
  return Zivida16_ReadFpgaReg(h, 0x74);
}

void blockCycle(benchmark::State& state, const DriverPort* port) {
  deviceResetForTest();
  if (port == nullptr) {
    state.SkipWithError("no port");
    return;
  }
  deviceSetPort(port);
  if (Vhsadac16_Open() != 1) {
    state.SkipWithError("no board");
    return;
  }
  DeviceHandle h = getBoardHandle(0, 0);
  Zivida16_WriteFpgaReg(h, 0x70, 0x390004);
  Zivida16_WriteFpgaReg(h, 0x1C, 8);
  Zivida16_WriteFpgaReg(h, 0x1C, 9);
  alignas(64) static uint8_t block[kSimBlockBytes];
  for (auto _ : state) {
    if ((readModule(h, 0x32) & 1) == 0) {
      state.SkipWithError("board not ready");
      break;
    }
    if (RTDExReadBuffer(h, block, kSimBlockBytes) != kSimBlockBytes) {
      state.SkipWithError("short block");
      break;
    }
    uint32_t c = readModule(h, 0x39);
    Zivida16_WriteFpgaReg(h, 0x70, c | 1);
    Zivida16_WriteFpgaReg(h, 0x70, c & ~1u);
    readModule(h, 0x32);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSimBlockBytes);
  deviceSetPort(nullptr);
  deviceResetForTest();
}

void BM_BlockCycle_BuiltIn(benchmark::State& state) {
  if (simConfigure(kCrate) != 0) {
    state.SkipWithError("crate not configured");
    return;
  }
  blockCycle(state, simPort());
}

void BM_BlockCycle_Plugin(benchmark::State& state) { blockCycle(state, pluginPort()); }

BENCHMARK(BM_BlockCycle_BuiltIn);
BENCHMARK(BM_BlockCycle_Plugin);

}  // namespace

BENCHMARK_MAIN();
