// tests/histogram_format3_test.cpp: histogramming of format-3 event words.
#include "tests/histogram_fixture.h"

namespace {

// One row of the table that Cases runs. checkCase compares only the spectra named in expect, so
// one that is defined in spectra but left out of expect goes unchecked.
struct Format3Case {
  const char* what;
  std::vector<Spectrum> spectra;
  // Staged in units of two words; an odd count gets a 0 word at the end, so the seven words of the
  // marker case take four units.
  std::vector<uint16_t> words;
  std::vector<Expect> expect;
  // Folded values count as well as those in range, and a trace counts once even when it is too
  // long to store. Hit-pattern counts add nothing: the first row fills both V and HP yet expects
  // 1.
  int32_t fills;
  // With offset 100 and 16 cells, the values 50 and 116 fall outside while 115 lands in cell 15,
  // so that row expects 2 out of 3 fills. A hit-pattern index outside its spectrum is not counted
  // here.
  int32_t outOfRange;
  // Compared with the whole of stdout, so an empty string demands silence. The hex number in
  // brackets is the word that stopped the walk; for a list or trace that overruns, it is the
  // header word.
  const char* output;
};

// "HP" is the HitPatternSpectrum where a case defines it.
const Format3Case kCases[] = {
    {"address word and its value",
     {{"V", 256, 5, 3, 0, 0}, {"HP", 2048, 0, 0, 0, 0}},
     {0x0305, 0x0064},
     {{"V", {{100, 1}}}, {"HP", {{5 * 64 + 3, 1}}}},
     1, 0, ""},
    {"offset and shift",
     {{"V", 16, 9, 0, 100, 2}},
     {0x0009, 100, 0x0009, 107, 0x0009, 163},
     {{"V", {{0, 1}, {1, 1}, {15, 1}}}},
     3, 0, ""},
    {"below the offset and above the range fold into cell 0",
     {{"V", 16, 9, 0, 100, 0}},
     {0x0009, 50, 0x0009, 116, 0x0009, 115},
     {{"V", {{0, 2}, {15, 1}}}},
     3, 2, ""},
    {"value list with padding, then a record after it",
     {{"L0", 8, 5, 0, 0, 0}, {"L3", 8, 5, 3, 0, 0}, {"HP", 512, 0, 0, 0, 0}},
     {0x4405, 1, 2, 3, 4, 0xFFFF, 0x0005, 7},
     {{"L0", {{1, 1}, {7, 1}}}, {"L3", {{4, 1}}},
      {"HP", {{320, 2}, {321, 1}, {322, 1}, {323, 1}}}},
     3, 0, ""},
    {"value list of odd count has no padding",
     {{"L2", 8, 5, 2, 0, 0}, {"A", 8, 6, 1, 0, 0}},
     {0x4305, 1, 2, 3, 0x0106, 5},
     {{"L2", {{3, 1}}}, {"A", {{5, 1}}}},
     2, 0, ""},
    {"pattern with offset and shift, index outside passed over",
     {{"HP", 4, 0, 0, 320, 1}, {"V", 8, 5, 1, 0, 0}},
     {0x0105, 2, 0x0505, 2, 0x0006, 2, 0x0004, 2},
     {{"HP", {{0, 1}, {2, 1}}}, {"V", {{2, 1}}}},
     1, 0, ""},
    {"value into (0,0) also counts the pattern there",
     {{"HP", 8, 0, 0, 0, 0}},
     {0x0000, 5},
     {{"HP", {{0, 1}, {5, 1}}}},
     1, 0, ""},
    {"unmapped addresses and an empty spectrum are passed over",
     {{"EMPTY", 0, 5, 0, 0, 0}},
     {0x0005, 1, 0x0107, 2},
     {{"EMPTY", {}}},
     0, 0, ""},
    {"marker word stops the walk",
     {{"V", 8, 1, 0, 0, 0}},
     {0x0001, 1, 0xC000, 0x0001, 2, 0x0001, 3},
     {{"V", {{1, 1}}}},
     1, 0, "bad event data - histogramming aborted (c000)\n"},
    {"value list running past the staged words stops the walk",
     {{"V", 8, 1, 0, 0, 0}},
     {0x0001, 1, 0x4501, 2},
     {{"V", {{1, 1}}}},
     1, 0, "bad event data - histogramming aborted (4501)\n"},
    {"trace running past the staged words stops the walk",
     {{"T", 64, 300, 0, 0, 0}},
     {0x8010, 300, 1, 2},
     {{"T", {}}},
     0, 0, "bad event data - histogramming aborted (8010)\n"},
    {"trace presets its leading cells after the samples",
     {{"T", 8, 300, 0, 2, 77}},
     {0x8004, 300, 10, 11, 12, 13},
     {{"T", {{0, 77}, {1, 77}, {2, 12}, {3, 13}}}},
     1, 0, ""},
    {"trace longer than the spectrum stores nothing but counts",
     {{"T", 3, 300, 0, 0, 0}, {"HP", 30000, 0, 0, 0, 0}},
     {0x8004, 300, 10, 11, 12, 13},
     {{"T", {}}, {"HP", {{300 * 64, 1}}}},
     1, 0, ""},
    {"trace for a group above the table is passed over",
     {{"T", 8, 300, 0, 0, 0}},
     {0x8002, 1301, 5, 6, 0x0000, 0},
     {{"T", {}}},
     0, 0, ""},
};

class Format3Test : public HistogramTest {};

TEST_F(Format3Test, Cases) {
  for (const Format3Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Entries and counters would otherwise carry over from the row before, and checkCase compares
    // counter totals, not differences.
    initSpectrumTable();
    statsZero();
    defineCaseSpectra(c.spectra);
    stage3(2, c.words);
    checkCase(histogramFormat3, 2, c.output, c.expect, c.fills, c.outOfRange);
  }
}

TEST_F(Format3Test, LongTraceFillsCellsOnlyWhenTheyAllFit) {
  // The header is 0x8000 plus the sample count, 1000 (0x3E8); the next word is the group.
  std::vector<uint16_t> words = {0x83E8, 300};
  for (int i = 0; i < 1000; ++i) words.push_back(static_cast<uint16_t>(i * 7));
  for (int channels : {1024, 512}) {
    SCOPED_TRACE(channels);
    initSpectrumTable();
    statsZero();
    // Each length gets its own name because defineNew creates the spectrum without deleting an
    // earlier one.
    std::string name = "TR" + std::to_string(channels);
    defineNew(name, channels, 300, 0);
    stage3(1, words);
    // The cells are read without a histogramFlush, so the samples must be in the file once this
    // call returns.
    histogramFormat3(1);
    std::vector<uint32_t> cells = cellsOf(name);
    std::vector<uint32_t> expected(channels, 0);
    if (channels == 1024)
      for (int i = 0; i < 1000; ++i) expected[i] = static_cast<uint16_t>(i * 7);
    EXPECT_EQ(cells, expected);
    EXPECT_EQ(statsValue(kStatFills), 1);
  }
}

TEST_F(Format3Test, DisabledHistogrammingChangesNothing) {
  defineNew("V", 8, 1, 0);
  defineNew("HP", 128, 0, 0);
  // The marker word 0xC000 would print the abort message if the walk reached it, so empty output
  // shows that the words were not walked.
  stage3(1, {0x0001, 1, 0xC000, 0});
  netPut(gLive.histEnable, 0);
  StdoutCapture out;
  histogramFormat3(1);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(nonZero(cellsOf("V")).empty());
  EXPECT_TRUE(nonZero(cellsOf("HP")).empty());
  EXPECT_EQ(statsValue(kStatFills), 0);
}

TEST_F(Format3Test, EachCallStartsAfreshAndReadsOnlyTheStagedUnits) {
  defineNew("V", 8, 1, 0);
  // A second record lies in the buffer beyond EventLength: not read.
  stage3(1, {0x0001, 3, 0x0001, 4}, 1);
  histogramFormat3(1);
  // The same unit is counted again, giving 2 in cell 3; a walk that went on from the first call's
  // end would fill cell 4.
  histogramFormat3(1);
  // Counts may be held back until the flush, so it has to come before the cells are read.
  histogramFlush(1);
  EXPECT_EQ(nonZero(cellsOf("V")), (Cells{{3, 2}}));
  // Lengths beyond the buffer are bounded by it; bad boards are refused.
  gStaging.Cells[1].EventLength = kEventBufferUnits + 100;
  for (int board : {0, 9, -1}) histogramFormat3(board);
}

}  // namespace
