// fuzz/fuzz_home.h: a run directory of its own for a fuzz target.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"

// Creates a fresh run directory under /tmp, points the platform at it and
// removes it when the fuzzer exits.
inline void fuzzUseTempHome() {
  char dir[] = "/tmp/zivida-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  static std::string home = dir;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  platformSetHome(dir);
}
