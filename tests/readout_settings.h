// tests/readout_settings.h: one of readout's settings set as the run
// control hands it in, the others kept.
#pragma once

#include <cstdint>

#include "readout/readout.h"

inline void setReadout(int32_t ReadoutSettings::*field, int32_t value) {
  ReadoutSettings s = readoutSettings();
  s.*field = value;
  readoutSetSettings(s);
}

inline void setReadoutScanPosition(int j, int32_t value) {
  ReadoutSettings s = readoutSettings();
  s.scanPositions[j] = value;
  readoutSetSettings(s);
}
