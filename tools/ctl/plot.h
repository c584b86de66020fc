// tools/ctl/plot.h: PNG pictures of spectra for zivida-ctl.
//
// writeSpectrumPng draws a spectrum as a step histogram (filled bars under
// an outline) with axis ticks labelled in cell numbers and counts (linear
// or logarithmic), the name and the total count in the title, and writes it
// as a PNG file: an indexed-colour image compressed through zlib, the
// labels in a small built-in bitmap font.
//
// The cells may be a spectrum mapped in place that zivida-dacq fills at
// the same time: every cell is read once per use with a relaxed atomic
// load, never copied whole.
//
// The lower steps (render, encode) are declared too, for tests and for
// callers that want the picture in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <string>
#include <vector>

// Palette indices of a PlotImage.
enum PlotColour : uint8_t {
  kPlotBackground = 0,
  kPlotInk = 1,      // axes, ticks, labels, title
  kPlotGrid = 2,     // horizontal grid lines
  kPlotFill = 3,     // area under the histogram
  kPlotOutline = 4,  // outline of the histogram
  kPlotColours = 5,
};

struct PlotImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height palette indices, row by row
  // The plotting area in pixels: columns [left, right), rows [top, bottom).
  // The y axis is column left - 1, the x axis row bottom.
  int left = 0, right = 0, top = 0, bottom = 0;
  uint64_t axisMax = 0;  // count at the top row of the plotting area
};

// One cell of a spectrum that another process may be writing.
inline uint32_t spectrumCell(const uint32_t* cells, size_t i) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t*>(cells)[i]).load(std::memory_order_relaxed);
}

struct PlotOptions {
  size_t firstCell = 0;  // the number of cells[0] (a range of a spectrum)
  bool log = false;      // counts on a logarithmic scale
};

constexpr int kPlotWidth = 800;
constexpr int kPlotHeight = 480;

// Draws the spectrum (count cells, count > 0) into a new image. Several
// cells per pixel column show the largest of them; a cell that is not 0 is
// at least one pixel high.
PlotImage renderSpectrum(const char* name, const uint32_t* cells, size_t count,
                         const PlotOptions& options = PlotOptions(), int width = kPlotWidth,
                         int height = kPlotHeight);

// The PNG file of an image (8-bit indexed colour, the plot palette); empty
// when zlib fails.
std::string encodePng(const PlotImage& image);

// Renders and writes the picture to path. Returns 0, or -1 with the reason
// in *error: "spectrum NAME has no cells", or the system's text for why the
// file cannot be written (the caller names the file).
int writeSpectrumPng(const char* path, const char* name, const uint32_t* cells, size_t count,
                     std::string* error, const PlotOptions& options = PlotOptions());
