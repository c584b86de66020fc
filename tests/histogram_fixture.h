// tests/histogram_fixture.h: what the histogram tests share: a fixture with
// its own run directory and an empty spectrum table, spectra made in that
// directory, staged events written straight into the EventBuffer, and the
// cells read back from the spectrum files (the shared store itself).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "histogram/histogram.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "services/livevars.h"
#include "services/services.h"
#include "tests/readout_settings.h"
#include "tests/testsupport.h"

// A spectrum a table case defines, and the cells it expects in one.
struct Spectrum {
  const char* name;
  int channels;
  int group, item, offset, shift;
};

using Cells = std::vector<std::pair<uint32_t, uint32_t>>;

struct Expect {
  const char* name;
  Cells cells;  // every cell that is not 0
};

// Cells of a spectrum that are not 0, as (cell, count) pairs in cell order;
// tests compare whole spectra with it so that a stray count shows.
inline std::vector<std::pair<uint32_t, uint32_t>> nonZero(const std::vector<uint32_t>& cells) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < cells.size(); ++i)
    if (cells[i] != 0) out.emplace_back(i, cells[i]);
  return out;
}

class HistogramTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    initSpectrumTable();
    for (int b = 0; b < kBoardSlots; ++b) readoutDropEvent(b);
    netPut(gLive.histEnable, 1);
  }
  void TearDown() override {
    // The test thread histogrammed like an acquisition thread: it leaves
    // its fill guards as one does at its end.
    for (int b = 1; b < kBoardSlots; ++b) histogramFlush(b);
    initSpectrumTable();
    ZividaHomeTest::TearDown();
  }

  // Makes a spectrum of bytes bytes in the run directory, its cells set to
  // fill so that a test sees that defining zeroes them.
  static void makeSpectrum(const std::string& name, uint32_t bytes, uint32_t fill = 0) {
    ASSERT_EQ(sasCreateSpectrum(name.c_str(), bytes), 0) << name;
    if (fill == 0) return;
    uint32_t* cells = sasGetSpecMem(name.c_str());
    ASSERT_NE(cells, nullptr);
    for (uint32_t i = 0; i < bytes / 4; ++i) cells[i] = fill;
    sasReleaseSpecMem(name.c_str(), cells);
  }

  // Makes and defines a spectrum of channels cells at (group, item).
  static void defineNew(const std::string& name, int channels, int group, int item, int offset = 0,
                        int shift = 0) {
    makeSpectrum(name, static_cast<uint32_t>(channels) * 4);
    ASSERT_EQ(setUpSpectrumEntry(name.c_str(), group, item, offset, shift), 0) << name;
  }

  // The cells of a spectrum as its file holds them (32-bit little-endian).
  std::vector<uint32_t> cellsOf(const std::string& name) const {
    std::string bytes = readFile(home_ + "/spectra/" + name);
    std::vector<uint32_t> cells(bytes.size() / 4);
    for (size_t i = 0; i < cells.size(); ++i)
      cells[i] = getLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * i);
    return cells;
  }

  // Stages format-3 words for a board; an odd count is padded with 0 to a
  // whole unit unless units says otherwise.
  static void stage3(int board, const std::vector<uint16_t>& words, int units = -1) {
    uint8_t* buffer = eventUnit(board, 0);
    for (size_t i = 0; i < words.size(); ++i) putLE16(buffer + 2 * i, words[i]);
    if (words.size() % 2 != 0) putLE16(buffer + 2 * words.size(), 0);
    gStaging.Cells[board].EventLength = units >= 0 ? units : static_cast<int32_t>((words.size() + 1) / 2);
  }

  // Makes a table case's spectra afresh and defines them (a spectrum of 0
  // channels is made 3 bytes long: it maps, but holds no whole cell).
  static void defineCaseSpectra(const std::vector<Spectrum>& spectra) {
    for (const Spectrum& s : spectra) {
      sasDeleteSpectrum(s.name);
      makeSpectrum(s.name, s.channels == 0 ? 3 : static_cast<uint32_t>(s.channels) * 4);
      ASSERT_EQ(setUpSpectrumEntry(s.name, s.group, s.item, s.offset, s.shift), 0) << s.name;
    }
  }

  // Runs a histogrammer on board and checks a table case's printed lines,
  // every expected spectrum whole, and counters 3 and 10.
  void checkCase(void (*histogrammer)(int), int board, const std::string& output,
                 const std::vector<Expect>& expect, int32_t fills, int32_t outOfRange) {
    StdoutCapture out;
    histogrammer(board);
    histogramFlush(board);
    EXPECT_EQ(out.text(), output);
    for (const Expect& e : expect) EXPECT_EQ(nonZero(cellsOf(e.name)), e.cells) << e.name;
    EXPECT_EQ(statsValue(kStatFills), fills);
    EXPECT_EQ(statsValue(kStatOutOfRange), outOfRange);
  }

  static void stage4(int board, const std::vector<uint32_t>& words, int units = -1) {
    uint8_t* buffer = eventUnit(board, 0);
    for (size_t i = 0; i < words.size(); ++i) putLE32(buffer + 4 * i, words[i]);
    gStaging.Cells[board].EventLength = units >= 0 ? units : static_cast<int32_t>(words.size());
  }
};
