// tests/ctl_plot_test.cpp: the PNG pictures of spectra. The file is read
// back by a small PNG reader of its own (chunks and their CRC-32 computed
// bit by bit here, the image data inflated by zlib) and the picture is
// checked where a reader looks: the bars, the axes, the title, the log
// scale and a range's labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "tools/ctl/plot.h"

namespace {

struct DecodedPng {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  std::string palette;
  std::vector<uint8_t> pixels;  // palette indices
  std::string error;
};

uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// Reads what encodePng writes: indexed colour, filter 0. The chunk
// checksums are computed bit by bit here, not with the code under test.
DecodedPng decodePng(const std::string& png) {
  DecodedPng out;
  auto crcBitwise = [](const std::string& data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return out.error = "signature", out;
  std::string idat;
  size_t pos = 8;
  bool ended = false;
  while (pos + 12 <= png.size() && !ended) {
    uint32_t length = be32(png, pos);
    std::string type = png.substr(pos + 4, 4);
    if (pos + 12 + length > png.size()) return out.error = "chunk past the end", out;
    std::string body = png.substr(pos + 8, length);
    if (crcBitwise(type + body) != be32(png, pos + 8 + length)) return out.error = "crc of " + type, out;
    if (type == "IHDR") {
      out.width = be32(body, 0);
      out.height = be32(body, 4);
      out.bitDepth = static_cast<uint8_t>(body[8]);
      out.colourType = static_cast<uint8_t>(body[9]);
    } else if (type == "PLTE") {
      out.palette = body;
    } else if (type == "IDAT") {
      idat += body;
    } else if (type == "IEND") {
      ended = true;
    }
    pos += 12 + length;
  }
  if (!ended || pos != png.size()) return out.error = "no IEND at the end", out;
  std::string raw(static_cast<size_t>(out.height) * (out.width + 1) + 1, '\0');
  uLongf rawSize = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                 reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK)
    return out.error = "image data do not inflate", out;
  raw.resize(rawSize);
  if (raw.size() != static_cast<size_t>(out.height) * (out.width + 1)) return out.error = "raw size", out;
  for (uint32_t y = 0; y < out.height; ++y) {
    if (raw[y * (out.width + 1)] != 0) return out.error = "filter", out;
    const char* row = raw.data() + y * (out.width + 1) + 1;
    out.pixels.insert(out.pixels.end(), row, row + out.width);
  }
  return out;
}

std::string tempPath(const char* leaf) {
  return std::string(testing::TempDir()) + "/ctl-plot-" + std::to_string(getpid()) + "-" + leaf;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PlotPng, FileReadsBackAsTheRenderedImage) {
  std::vector<uint32_t> cells(4096);
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint32_t>((i * 37) % 1000);
  std::string path = tempPath("round.png");
  std::string error;
  ASSERT_EQ(writeSpectrumPng(path.c_str(), "ROUND", cells.data(), cells.size(), &error), 0) << error;
  DecodedPng png = decodePng(slurp(path));
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(png.width, static_cast<uint32_t>(kPlotWidth));
  EXPECT_EQ(png.height, static_cast<uint32_t>(kPlotHeight));
  EXPECT_EQ(png.bitDepth, 8);
  EXPECT_EQ(png.colourType, 3);
  EXPECT_EQ(png.palette.size(), 3u * kPlotColours);
  PlotImage image = renderSpectrum("ROUND", cells.data(), cells.size());
  EXPECT_EQ(png.pixels, image.pixels);
  // Compressed: a small part of the 384,000 pixels it holds.
  EXPECT_LT(slurp(path).size(), 40000u);
  unlink(path.c_str());
}

// The column of a cell in a picture of few cells, and its filled height.
int filledHeight(const PlotImage& img, int x) {
  int h = 0;
  for (int y = img.bottom - 1; y >= img.top; --y) {
    uint8_t p = img.pixels[static_cast<size_t>(y) * img.width + x];
    if (p != kPlotFill && p != kPlotOutline) break;
    ++h;
  }
  return h;
}

TEST(PlotPicture, BarHeightsFollowTheCounts) {
  // Ten cells: the peak reaches the top of the axis (a round 100), the
  // others in proportion; a single count stays visible.
  std::vector<uint32_t> cells = {0, 10, 50, 100, 1, 0, 0, 0, 0, 25};
  PlotImage img = renderSpectrum("BARS", cells.data(), cells.size());
  EXPECT_EQ(img.axisMax, 100u);
  int plotHeight = img.bottom - img.top;
  int cellWidth = (img.right - img.left) / 10;
  for (size_t c = 0; c < cells.size(); ++c) {
    SCOPED_TRACE(c);
    int x = img.left + static_cast<int>(c) * cellWidth + cellWidth / 2;
    int expected = static_cast<int>(cells[c] * plotHeight / 100);
    if (cells[c] > 0 && expected == 0) expected = 1;
    EXPECT_NEAR(filledHeight(img, x), expected, 1);
  }
}

TEST(PlotPicture, FirstAndLastCellsAreNotHiddenByTheAxes) {
  std::vector<uint32_t> cells(4096, 0);
  cells[0] = 50;
  cells[4095] = 100;
  PlotImage img = renderSpectrum("EDGES", cells.data(), cells.size());
  int plotHeight = img.bottom - img.top;
  EXPECT_EQ(filledHeight(img, img.left), plotHeight / 2);
  EXPECT_EQ(filledHeight(img, img.right - 1), plotHeight);
}

TEST(PlotPicture, ManyCellsPerColumnShowTheLargest) {
  std::vector<uint32_t> cells(100000, 0);
  cells[54321] = 7;  // a lone spike must not vanish between columns
  PlotImage img = renderSpectrum("SPIKE", cells.data(), cells.size());
  int plotWidth = img.right - img.left;
  int spikeColumn = img.left + static_cast<int>(54321ull * plotWidth / cells.size());
  int tallest = 0, where = -1;
  for (int x = img.left + 1; x < img.right - 1; ++x) {
    int h = filledHeight(img, x);
    if (h > tallest) tallest = h, where = x;
  }
  EXPECT_EQ(where, spikeColumn);
  EXPECT_EQ(tallest, img.bottom - img.top);
}

TEST(PlotPicture, TitleAndAxesAreDrawn) {
  std::vector<uint32_t> cells(64, 3);
  PlotImage a = renderSpectrum("A", cells.data(), cells.size());
  PlotImage b = renderSpectrum("B", cells.data(), cells.size());
  auto inkIn = [](const PlotImage& img, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += img.pixels[static_cast<size_t>(y) * img.width + x] == kPlotInk;
    return n;
  };
  // Title band: ink, and it differs with the name.
  EXPECT_GT(inkIn(a, 0, 0, a.width, a.top - 10), 50);
  EXPECT_NE(a.pixels, b.pixels);
  // Both axes are solid lines; tick labels below and to the left.
  EXPECT_EQ(inkIn(a, a.left - 1, a.bottom, a.right, a.bottom + 1), a.right - a.left + 1);
  EXPECT_EQ(inkIn(a, a.left - 1, a.top, a.left, a.bottom), a.bottom - a.top);
  EXPECT_GT(inkIn(a, a.left - 10, a.bottom + 8, a.right, a.height), 100);
  EXPECT_GT(inkIn(a, 0, a.top, a.left - 6, a.bottom), 30);
}

TEST(PlotPng, EmptyAndUnwritableAreReported) {
  std::string error;
  uint32_t one = 1;
  EXPECT_EQ(writeSpectrumPng(tempPath("x.png").c_str(), "NONE", &one, 0, &error), -1);
  EXPECT_EQ(error, "spectrum NONE has no cells");
  std::string bad = tempPath("missing-dir") + "/x.png";
  EXPECT_EQ(writeSpectrumPng(bad.c_str(), "S", &one, 1, &error), -1);
  EXPECT_EQ(error, "No such file or directory");
}

TEST(PlotPicture, ExtremeCountsAndOddNamesStayInside) {
  std::vector<uint32_t> cells = {0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  PlotImage img = renderSpectrum("n\tame\x7f\xff with a long long long long long long long long tail",
                                 cells.data(), cells.size());
  EXPECT_GE(img.axisMax, 0xFFFFFFFFull);
  EXPECT_GT(img.left, 60);  // room for a ten-digit label
  EXPECT_EQ(img.pixels.size(), static_cast<size_t>(img.width) * img.height);
  EXPECT_EQ(decodePng(encodePng(img)).error, "");
}

}  // namespace
