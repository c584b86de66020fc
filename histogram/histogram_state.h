// histogram/histogram_state.h: histogram's own table, the SpectrumTable.
//
// For histogram's sources and for the tests of histogram. Product code of
// other folders uses histogram/histogram.h, whose table operations are the
// whole interface to it.
#pragma once

#include "histogram/histogram.h"

struct HistogramTables {
  // SpectrumTable[group][item]; [0][0] is the HitPatternSpectrum.
  SpectrumEntry SpectrumTable[kSpectrumGroups][kSpectrumItems];
};

extern HistogramTables gHistogram;

// The HitPatternSpectrum is the spectrum of entry (0,0).
constexpr int kHitPatternGroup = 0;
constexpr int kHitPatternItem = 0;
inline SpectrumEntry& HitPatternSpectrum() {
  return gHistogram.SpectrumTable[kHitPatternGroup][kHitPatternItem];
}
