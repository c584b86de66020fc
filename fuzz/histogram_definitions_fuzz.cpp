// fuzz/histogram_definitions_fuzz.cpp: arbitrary spectrum definition files
// and parameter texts. A few spectra exist so that names in the input can
// map; the table is emptied after every input so mappings do not pile up.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_home.h"
#include "histogram/histogram.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "services/services.h"
#include "services/settings.h"

namespace {
std::string gFile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzUseTempHome();
  settingsUseLocalCells();
  readoutSetSettings(ReadoutSettings{});
  netPut(gLive.trace, 1);
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  for (const char* name : {"A", "B", "x1", "Ge", "0", "HP"}) sasCreateSpectrum(name, 64);
  sasCreateSpectrum("L", 4 * 4096);
  gFile = platformHome() + "/defs";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(gFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  readSpectrumDefinitions(gFile.c_str());

  // The same bytes as a parameter text, cut where EXEC_Parameter would be.
  std::string text(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
  defineSpectrum(text.c_str());
  releaseSpectrum(text.c_str());
  releaseSpectrum("A");
  initSpectrumTable();
  return 0;
}
