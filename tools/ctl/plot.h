// tools/ctl/plot.h: PNG pictures of spectra for zivida-ctl.
//
// writeSpectrumPng draws a spectrum as a step histogram (filled bars under
// an outline) with axis ticks labelled in cell numbers and counts, the name
// and the total count in the title, and writes it as a PNG file. The PNG is
// made here: an indexed-colour image in uncompressed deflate blocks with
// its CRC-32 and Adler-32 checksums, and the labels in a small built-in
// bitmap font, so the tool needs no image library.
//
// The lower steps (render, encode, checksums) are declared too, for tests
// and for callers that want the picture in memory.
#pragma once

#include <cstddef>
#include <cstdint>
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

constexpr int kPlotWidth = 800;
constexpr int kPlotHeight = 480;

// Draws the spectrum (count cells, count > 0) into a new image. Several
// cells per pixel column show the largest of them; a cell that is not 0 is
// at least one pixel high.
PlotImage renderSpectrum(const char* name, const uint32_t* cells, size_t count,
                         int width = kPlotWidth, int height = kPlotHeight);

// The PNG file of an image (8-bit indexed colour, the plot palette).
std::string encodePng(const PlotImage& image);

// Renders and writes the picture to path. Returns 0, or -1 with the reason
// in *error: "spectrum NAME has no cells", or the system's text for why the
// file cannot be written (the caller names the file).
int writeSpectrumPng(const char* path, const char* name, const uint32_t* cells, size_t count,
                     std::string* error);

// Checksums of the PNG and zlib formats.
uint32_t pngCrc32(const uint8_t* data, size_t length, uint32_t crc = 0);
uint32_t zlibAdler32(const uint8_t* data, size_t length);
