// fuzz/sim_fuzz.cpp: ZIVIDA_SIM texts. Every text is either refused with a
// message or configures a crate whose first blocks can be made and read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  // Replay opens files by name: not what this target is about.
  if (text.find("replay") != std::string::npos) return 0;
  std::vector<uint8_t> blocks;
  std::vector<SimHit> hits;
  for (int dev = 0; dev < kSimMaxDevices; ++dev) {
    blocks.clear();
    hits.clear();
    int n = simGenerate(text.c_str(), dev, 3, &blocks, &hits);
    if (n < 0) continue;
    if (blocks.size() != static_cast<size_t>(n) * kSimBlockBytes) __builtin_trap();
    for (const SimHit& h : hits) {
      if (h.block >= static_cast<uint32_t>(n) || h.offset >= 2048 || h.id < 0 || h.id > 18)
        __builtin_trap();
    }
    break;  // the first device of the crate is enough
  }
  if (simConfigure(text.c_str()) == 0) simResetForTest();
  return 0;
}
