// tools/ctl/spectruminfo.h: what zivida-ctl keeps beside a spectrum: its
// energy calibration and, when it was made for one, the board, channel and
// definition it was made with. One small text file per spectrum,
// spectrum-info/NAME in the run directory, "key value" lines:
//   calibration OFFSET GAIN      energy in keV = OFFSET + GAIN x cell
//   definition GROUP ITEM OFFSET SHIFT
//   source BOARD CHANNEL VALUE   board 1-8, channel 0-15, trailer value 1 or 2
// Read by `spectrum region`, `spectrum export --h5` and serve, written by
// `spectrum calibrate` and `spectrum add`, removed with the spectrum. The
// file is treated as hostile: at most kSpectrumInfoMaxBytes, unknown keys
// ignored, every number checked; a damaged file reads as "nothing kept".
#pragma once

#include <cstdint>
#include <string>

constexpr size_t kSpectrumInfoMaxBytes = 1024;

struct SpectrumInfo {
  bool calibrated = false;
  double calOffset = 0, calGain = 0;  // keV, keV per cell (gain not 0)
  bool defined = false;
  int32_t group = 0, item = 0, offset = 0, shift = 0;
  bool sourced = false;
  int32_t board = 0, channel = 0, value = 0;
};

// Parses the text of an info file. Lines it cannot take are skipped.
SpectrumInfo spectrumInfoParse(const std::string& text);
std::string spectrumInfoText(const SpectrumInfo& info);
// Reads the info kept for spectrum name (a valid spectrum name). Nothing
// kept, or a file that cannot be read: an empty SpectrumInfo.
SpectrumInfo spectrumInfoRead(const std::string& name);
// Replaces the info of spectrum name (written to a new file, then renamed
// over the old one). 0, or -1 with *why.
// The same for the run directory home, opened without following a link at
// home, its spectrum-info folder or the file (serve's workers, which do not
// use the process's run-directory state).
SpectrumInfo spectrumInfoReadIn(const std::string& home, const std::string& name);
int spectrumInfoWrite(const std::string& name, const SpectrumInfo& info, std::string* why);
// Forgets the info of spectrum name (none kept: 0). 0, or -1 with *why.
int spectrumInfoRemove(const std::string& name, std::string* why);
// "OFFSET:GAIN" (two finite numbers, gain not 0). False when it is not one.
bool parseCalibration(const std::string& text, double* offset, double* gain);
