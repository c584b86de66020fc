// tools/ctl/plot.cpp: spectrum pictures as PNG files, drawn here and
// compressed through zlib.
#include "tools/ctl/plot.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

/* ------------------------------------------------------------------------ */
/* Font                                                                      */
/* ------------------------------------------------------------------------ */
//
// 5 x 7 glyphs of the printable ASCII characters, one byte per column, bit 0
// the top row. Each glyph takes a 6 x 8 cell (one blank column and row).

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 8;

constexpr uint8_t kFont[95][kGlyphWidth] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00},  // ' ' '!'
    {0x00, 0x07, 0x00, 0x07, 0x00}, {0x14, 0x7F, 0x14, 0x7F, 0x14},  // '"' '#'
    {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},  // '$' '%'
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00},  // '&' '''
    {0x00, 0x1C, 0x22, 0x41, 0x00}, {0x00, 0x41, 0x22, 0x1C, 0x00},  // '(' ')'
    {0x14, 0x08, 0x3E, 0x08, 0x14}, {0x08, 0x08, 0x3E, 0x08, 0x08},  // '*' '+'
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08},  // ',' '-'
    {0x00, 0x60, 0x60, 0x00, 0x00}, {0x20, 0x10, 0x08, 0x04, 0x02},  // '.' '/'
    {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},  // '0' '1'
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31},  // '2' '3'
    {0x18, 0x14, 0x12, 0x7F, 0x10}, {0x27, 0x45, 0x45, 0x45, 0x39},  // '4' '5'
    {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},  // '6' '7'
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E},  // '8' '9'
    {0x00, 0x36, 0x36, 0x00, 0x00}, {0x00, 0x56, 0x36, 0x00, 0x00},  // ':' ';'
    {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},  // '<' '='
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06},  // '>' '?'
    {0x32, 0x49, 0x79, 0x41, 0x3E}, {0x7E, 0x11, 0x11, 0x11, 0x7E},  // '@' 'A'
    {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},  // 'B' 'C'
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41},  // 'D' 'E'
    {0x7F, 0x09, 0x09, 0x09, 0x01}, {0x3E, 0x41, 0x49, 0x49, 0x7A},  // 'F' 'G'
    {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},  // 'H' 'I'
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41},  // 'J' 'K'
    {0x7F, 0x40, 0x40, 0x40, 0x40}, {0x7F, 0x02, 0x0C, 0x02, 0x7F},  // 'L' 'M'
    {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},  // 'N' 'O'
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E},  // 'P' 'Q'
    {0x7F, 0x09, 0x19, 0x29, 0x46}, {0x46, 0x49, 0x49, 0x49, 0x31},  // 'R' 'S'
    {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},  // 'T' 'U'
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F},  // 'V' 'W'
    {0x63, 0x14, 0x08, 0x14, 0x63}, {0x07, 0x08, 0x70, 0x08, 0x07},  // 'X' 'Y'
    {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x7F, 0x41, 0x41, 0x00},  // 'Z' '['
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x00, 0x41, 0x41, 0x7F, 0x00},  // '\' ']'
    {0x04, 0x02, 0x01, 0x02, 0x04}, {0x40, 0x40, 0x40, 0x40, 0x40},  // '^' '_'
    {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},  // '`' 'a'
    {0x7F, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20},  // 'b' 'c'
    {0x38, 0x44, 0x44, 0x48, 0x7F}, {0x38, 0x54, 0x54, 0x54, 0x18},  // 'd' 'e'
    {0x08, 0x7E, 0x09, 0x01, 0x02}, {0x0C, 0x52, 0x52, 0x52, 0x3E},  // 'f' 'g'
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00},  // 'h' 'i'
    {0x20, 0x40, 0x44, 0x3D, 0x00}, {0x7F, 0x10, 0x28, 0x44, 0x00},  // 'j' 'k'
    {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x18, 0x04, 0x78},  // 'l' 'm'
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38},  // 'n' 'o'
    {0x7C, 0x14, 0x14, 0x14, 0x08}, {0x08, 0x14, 0x14, 0x18, 0x7C},  // 'p' 'q'
    {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},  // 'r' 's'
    {0x04, 0x3F, 0x44, 0x40, 0x20}, {0x3C, 0x40, 0x40, 0x20, 0x7C},  // 't' 'u'
    {0x1C, 0x20, 0x40, 0x20, 0x1C}, {0x3C, 0x40, 0x30, 0x40, 0x3C},  // 'v' 'w'
    {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0C, 0x50, 0x50, 0x50, 0x3C},  // 'x' 'y'
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00},  // 'z' '{'
    {0x00, 0x00, 0x7F, 0x00, 0x00}, {0x00, 0x41, 0x36, 0x08, 0x00},  // '|' '}'
    {0x08, 0x04, 0x08, 0x10, 0x08},                                  // '~'
};

/* ------------------------------------------------------------------------ */
/* Drawing                                                                   */
/* ------------------------------------------------------------------------ */

void setPixel(PlotImage& img, int x, int y, uint8_t colour) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  img.pixels[static_cast<size_t>(y) * img.width + x] = colour;
}

void fillRect(PlotImage& img, int x0, int y0, int x1, int y1, uint8_t colour) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) setPixel(img, x, y, colour);
}

int textWidth(const std::string& text, int scale) {
  return text.empty() ? 0 : static_cast<int>(text.size()) * kCellWidth * scale - scale;
}

// Draws text with its top left corner at (x, y); characters outside
// printable ASCII are drawn as '?'.
void drawText(PlotImage& img, int x, int y, const std::string& text, int scale, uint8_t colour) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch > 0x7E) ch = '?';
    const uint8_t* glyph = kFont[ch - 0x20];
    for (int col = 0; col < kGlyphWidth; ++col)
      for (int row = 0; row < kGlyphHeight; ++row)
        if (glyph[col] & (1u << row))
          fillRect(img, x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale,
                   colour);
    x += kCellWidth * scale;
  }
}

// The step of at most maxTicks + 1 ticks over 0..range: 1, 2 or 5 times a
// power of ten, at least 1.
uint64_t niceStep(uint64_t range, uint64_t maxTicks) {
  if (maxTicks == 0) maxTicks = 1;
  for (uint64_t magnitude = 1;; magnitude *= 10) {
    for (uint64_t factor : {1, 2, 5}) {
      uint64_t step = factor * magnitude;
      if (range / step <= maxTicks) return step;
    }
    if (magnitude > UINT64_MAX / 100) return magnitude * 10;
  }
}

std::string number(uint64_t value) { return std::to_string(value); }

/* ------------------------------------------------------------------------ */
/* PNG                                                                       */
/* ------------------------------------------------------------------------ */

constexpr uint8_t kPalette[kPlotColours][3] = {
    {0xFF, 0xFF, 0xFF},  // background
    {0x10, 0x10, 0x10},  // ink
    {0xDD, 0xDD, 0xDD},  // grid
    {0x9C, 0xC3, 0xE8},  // fill
    {0x1B, 0x4F, 0x9C},  // outline
};

void putBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putChunk(std::string& out, const char type[4], const std::string& data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  putBE32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string encodePng(const PlotImage& image) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putBE32(header, static_cast<uint32_t>(image.width));
  putBE32(header, static_cast<uint32_t>(image.height));
  header += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, indexed, deflate, filter 0, no interlace
  putChunk(png, "IHDR", header);
  std::string palette;
  for (const auto& rgb : kPalette) palette.append(reinterpret_cast<const char*>(rgb), 3);
  putChunk(png, "PLTE", palette);
  std::string raw;
  raw.reserve(static_cast<size_t>(image.height) * (image.width + 1));
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);  // filter type none
    raw.append(reinterpret_cast<const char*>(image.pixels.data()) + static_cast<size_t>(y) * image.width,
               image.width);
  }
  // The picture is mostly runs of one colour: deflate at its best level
  // makes a few kilobytes of it.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return std::string();
  packed.resize(packedSize);
  putChunk(png, "IDAT", packed);
  putChunk(png, "IEND", "");
  return png;
}

PlotImage renderSpectrum(const char* name, const uint32_t* cells, size_t count,
                         const PlotOptions& options, int width, int height) {
  PlotImage img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<size_t>(width) * height, kPlotBackground);

  uint64_t total = 0, largest = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = spectrumCell(cells, i);
    total += v;
    largest = std::max<uint64_t>(largest, v);
  }

  // Vertical scale: ticks at a round step, the top at the first tick at or
  // above the largest count.
  const int kTitleHeight = 2 * kCellHeight + 24;
  const int kBottomMargin = 3 * kCellHeight + 20;
  int plotHeight = std::max(height - kTitleHeight - kBottomMargin, 1);
  uint64_t yStep = niceStep(std::max<uint64_t>(largest, 1), std::max(plotHeight / 40, 1));
  img.axisMax = (std::max<uint64_t>(largest, 1) + yStep - 1) / yStep * yStep;
  if (options.log) {
    // Decades: the top is the first power of ten at or above the largest.
    img.axisMax = 1;
    while (img.axisMax < largest && img.axisMax <= UINT64_MAX / 10) img.axisMax *= 10;
    if (img.axisMax < 10) img.axisMax = 10;
  }
  const double logTop = std::log10(1.0 + static_cast<double>(img.axisMax));
  int yLabelWidth = textWidth(number(img.axisMax), 1);

  img.left = yLabelWidth + 14;
  img.right = std::max(width - 20, img.left + 1);
  img.top = kTitleHeight;
  img.bottom = img.top + plotHeight;
  int plotWidth = img.right - img.left;

  auto rowOf = [&](uint64_t value) {
    uint64_t h = options.log ? static_cast<uint64_t>(std::log10(1.0 + static_cast<double>(value)) /
                                                      logTop * plotHeight)
                             : static_cast<uint64_t>(static_cast<unsigned __int128>(value) *
                                                     plotHeight / img.axisMax);
    if (value > 0 && h == 0) h = 1;  // a count that is there stays visible
    return img.bottom - static_cast<int>(h);
  };

  // Grid and count ticks: a round step, or every decade on the log scale.
  auto tick = [&](uint64_t v) {
    int y = rowOf(v);
    if (v > 0) fillRect(img, img.left, y, img.right, y + 1, kPlotGrid);
    fillRect(img, img.left - 6, y, img.left - 1, y + 1, kPlotInk);
    std::string label = number(v);
    drawText(img, img.left - 8 - textWidth(label, 1), y - kGlyphHeight / 2, label, 1, kPlotInk);
  };
  if (options.log) {
    tick(0);
    for (uint64_t v = 1;; v *= 10) {
      tick(v);
      if (v >= img.axisMax) break;
    }
  } else {
    for (uint64_t v = 0; v <= img.axisMax; v += yStep) {
      tick(v);
      if (img.axisMax - v < yStep) break;
    }
  }

  // The histogram: each pixel column shows the largest cell it covers, the
  // area filled and the outline drawn as steps.
  int previousRow = img.bottom;
  for (int px = 0; px < plotWidth; ++px) {
    size_t lo = static_cast<size_t>(static_cast<uint64_t>(px) * count / plotWidth);
    size_t hi = static_cast<size_t>(static_cast<uint64_t>(px + 1) * count / plotWidth);
    hi = std::max(hi, lo + 1);
    uint64_t value = 0;
    for (size_t i = lo; i < hi && i < count; ++i) value = std::max<uint64_t>(value, spectrumCell(cells, i));
    int row = rowOf(value);
    int x = img.left + px;
    if (row < img.bottom) fillRect(img, x, row, x + 1, img.bottom, kPlotFill);
    // A rise is drawn at the left edge of the higher cell (this column), a
    // fall at its right edge (the column before).
    int edge = row < previousRow ? x : x - 1;
    fillRect(img, edge, std::min(row, previousRow), edge + 1, std::max(row, previousRow), kPlotOutline);
    fillRect(img, x, row, x + 1, row + 1, kPlotOutline);
    previousRow = row;
  }
  if (previousRow < img.bottom) fillRect(img, img.right - 1, previousRow, img.right, img.bottom, kPlotOutline);

  // Axes, outside the plotting area so that no cell hides under them.
  fillRect(img, img.left - 1, img.top, img.left, img.bottom + 1, kPlotInk);
  fillRect(img, img.left - 1, img.bottom, img.right, img.bottom + 1, kPlotInk);

  // Cell ticks at the left edge of their cell, spaced for their labels.
  // A range's ticks are labelled with the spectrum's own cell numbers.
  const uint64_t base = options.firstCell;
  int xLabelWidth = textWidth(number(base + count), 1);
  uint64_t xStep = niceStep(count, std::max(plotWidth / (xLabelWidth + 24), 1));
  for (uint64_t c = 0; c <= count; c += xStep) {
    int x = img.left + static_cast<int>(c * plotWidth / count);
    fillRect(img, x, img.bottom + 1, x + 1, img.bottom + 6, kPlotInk);
    std::string label = number(base + c);
    drawText(img, x - textWidth(label, 1) / 2, img.bottom + 9, label, 1, kPlotInk);
    if (count - c < xStep) break;
  }
  std::string xCaption = base == 0 ? "cell (" + number(count) + " cells)"
                                   : "cell (" + number(base) + " to " + number(base + count - 1) + ")";
  if (options.log) xCaption += ", counts on a log scale";
  drawText(img, img.left + (plotWidth - textWidth(xCaption, 1)) / 2, img.bottom + 9 + 2 * kCellHeight,
           xCaption, 1, kPlotInk);
  drawText(img, 4, img.top - kCellHeight - 8, "counts", 1, kPlotInk);

  std::string title = std::string(name) + "   total " + number(total);
  drawText(img, img.left, 8, title, 2, kPlotInk);
  return img;
}

int writeSpectrumPng(const char* path, const char* name, const uint32_t* cells, size_t count,
                     std::string* error, const PlotOptions& options) {
  if (cells == nullptr || count == 0) {
    *error = "spectrum " + std::string(name) + " has no cells";
    return -1;
  }
  std::string png = encodePng(renderSpectrum(name, cells, count, options));
  if (png.empty()) {
    *error = "the picture cannot be compressed";
    return -1;
  }
  FILE* file = fopen(path, "wb");
  if (file == nullptr) {
    *error = strerror(errno);
    return -1;
  }
  size_t written = fwrite(png.data(), 1, png.size(), file);
  int flushed = fflush(file);
  int saved = errno;
  int closed = fclose(file);
  if (written != png.size() || flushed != 0 || closed != 0) {
    *error = strerror(saved ? saved : errno);
    return -1;
  }
  return 0;
}
