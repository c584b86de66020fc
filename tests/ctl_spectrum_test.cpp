// Tests of zivida-ctl's spectrum commands and its text histogram.
#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "platform/json.h"
#include "tests/ctl_support.h"

namespace {

// Sets COLUMNS for the life of the object.
class ColumnsEnv {
 public:
  // A null value unsets COLUMNS, so one class covers both the set and the unset case. The old
  // value is copied into a string before the change, because the pointer from getenv may no longer
  // hold once the environment is altered.
  explicit ColumnsEnv(const char* value) {
    const char* old = getenv("COLUMNS");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv("COLUMNS", value, 1);
    } else {
      unsetenv("COLUMNS");
    }
  }
  // Restores the state found by the constructor: the old text if there was one, otherwise no
  // variable at all. Objects must therefore end in the reverse order of their creation, which
  // block scope gives.
  ~ColumnsEnv() {
    if (had_) {
      setenv("COLUMNS", old_.c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }

 private:
  // Kept apart from old_ because an empty COLUMNS and an unset one both leave old_ empty, yet must
  // be restored differently.
  bool had_ = false;
  std::string old_;
};

// Counts one character in a line. The tests pass '#' to measure the length of a bar.
size_t countOf(const std::string& text, char c) {
  size_t n = 0;
  for (char x : text) n += (x == c);
  return n;
}

/* ------------------------------------------------------------------------ */
/* The text histogram                                                        */
/* ------------------------------------------------------------------------ */

TEST(CtlFormatSpectrum, OneRowPerNonZeroCellScaledToTheWidth) {
  // The three zero cells get no row. The text before a bar, "cell count |", takes 12 of the 40
  // columns and leaves 28 for the largest count, 10. So 5 gets 28 * 5 / 10 = 14 marks, and 1 gets
  // 2.8, cut down to 2.
  const uint32_t cells[] = {0, 5, 0, 10, 0, 1};
  EXPECT_EQ(ctlFormatSpectrum("t", cells, 6, 40, 64),
            "Spectrum t: 6 cells, 3 non-zero, sum 16, largest 10 at cell 3\n"
            "cell count |\n"
            "   1     5 |##############\n"
            "   3    10 |############################\n"
            "   5     1 |##\n");
}

TEST(CtlFormatSpectrum, SmallValuesShowAndNarrowTerminalsKeepABar) {
  // The first count is past 2^31, so a signed 32-bit value would show it as negative. Next to it
  // the share of the 1 is practically zero columns, and the width of 8 is less than the label text
  // alone. Both lower limits on a bar are thus reached in one call.
  const uint32_t cells[] = {4000000000u, 1};
  std::vector<std::string> lines = splitLines(ctlFormatSpectrum("big", cells, 2, 8, 64));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Spectrum big: 2 cells, 2 non-zero, sum 4000000001, largest 4000000000 at cell 0");
  EXPECT_EQ(countOf(lines[2], '#'), 10u) << "a bar keeps 10 columns on a tiny terminal";
  EXPECT_EQ(countOf(lines[3], '#'), 1u) << "a non-zero cell is never drawn empty";
}

TEST(CtlFormatSpectrum, ManyCellsAreGroupedIntoAtMostMaxRows) {
  std::vector<uint32_t> cells(1000, 0);
  // Cells 100 to 499 hold 1 and cells 500 to 899 hold 3, so the sum is 400 + 1200 = 1600. The
  // largest count occurs 400 times and the summary must name the first of them, cell 500.
  for (size_t k = 100; k < 900; ++k) cells[k] = (k < 500) ? 1 : 3;
  std::string text = ctlFormatSpectrum("wide", cells.data(), cells.size(), 60, 8);
  std::vector<std::string> lines = splitLines(text);
  // A summary, the grouping line, the column heads and 8 rows make 11 lines. Grouping spans only
  // the first to the last non-zero cell: 800 cells in at most 8 rows gives 100 cells a row.
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "Spectrum wide: 1000 cells, 800 non-zero, sum 1600, largest 3 at cell 500");
  EXPECT_EQ(lines[1], "cells 100 to 899 in 8 rows of 100 cells");
  EXPECT_EQ(lines[2], "  cells sum |");
  EXPECT_EQ(lines[3].substr(0, 12), "100-199 100 ");
  EXPECT_EQ(lines[10].substr(0, 12), "800-899 300 ");
  EXPECT_EQ(lines[10].size(), 60u) << "the largest row fills the width";
  // The label "100-199 100 |" takes 13 of the 60 columns and leaves 47. Bars are scaled to the
  // largest row sum, 300, and not to the largest cell: 47 * 100 / 300 = 15.67, cut down to 15.
  EXPECT_EQ(countOf(lines[3], '#'), 15u) << "100 of 300 on a bar of 47 columns";
  EXPECT_EQ(countOf(lines[10], '#'), 47u);
}

TEST(CtlFormatSpectrum, AnEmptySpectrumSaysSo) {
  const uint32_t cells[4] = {};
  EXPECT_EQ(ctlFormatSpectrum("z", cells, 4, 80, 64), "Spectrum z: 4 cells, all 0\n");
}

// Checks the order of the sources: a usable COLUMNS wins, and with a bad or missing one and no
// terminal on stdout the width is 80.
TEST(CtlTerminalWidth, ColumnsThenWindowThenEighty) {
  {
    ColumnsEnv env("123");
    EXPECT_EQ(ctlTerminalWidth(), 123);
  }
  // The cast gives the null entry the same type as the literals; a bare nullptr would keep the
  // compiler from deducing the list's element type. Null makes ColumnsEnv unset the variable.
  for (const char* bad : {"12x", "0", "-3", "", static_cast<const char*>(nullptr)}) {
    ColumnsEnv env(bad);
    // With stdout captured there is no window to ask for its size, so the result does not depend
    // on where the tests are run.
    StdoutCapture notATerminal;
    int width = ctlTerminalWidth();
    notATerminal.text();
    EXPECT_EQ(width, 80) << (bad ? bad : "(unset)");
  }
}

/* ------------------------------------------------------------------------ */
/* The commands                                                              */
/* ------------------------------------------------------------------------ */

class CtlSpectrumTest : public CtlTest {};

TEST_F(CtlSpectrumTest, CreateListShowDelete) {
  // Fixes the width that the show command uses, so that its output can be compared below with a
  // direct call of ctlFormatSpectrum at 50 columns.
  ColumnsEnv env("50");
  ASSERT_EQ(ctl({"spectrum", "create", "Adc1", "64"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"spectrum", "create", "Stat", "512"}).rc, kCtlOk);
  struct stat st;
  ASSERT_EQ(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  // The size argument is in bytes and the file holds nothing but cells: 64 bytes are 16 cells of 4
  // bytes each.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CtlResult again = ctl({"spectrum", "create", "Adc1", "128"});
  EXPECT_EQ(again.rc, kCtlFailed);
  EXPECT_NE(again.err.find("spectrum Adc1 exists"), std::string::npos) << again.err;
  // The refused command asked for 128 bytes, so a size still at 64 shows that the file was neither
  // extended nor made anew.
  ASSERT_EQ(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64) << "an existing spectrum is left alone";

  CtlResult list = ctl({"spectrum", "list"});
  EXPECT_EQ(list.rc, kCtlOk);
  char row1[128], row2[128];
  // The name column is 31 wide, the longest name that create accepts. Cells are bytes / 4: 64
  // gives 16 and 512 gives 128.
  snprintf(row1, sizeof row1, "%-31s %10u bytes %9u cells", "Adc1", 64u, 16u);
  snprintf(row2, sizeof row2, "%-31s %10u bytes %9u cells", "Stat", 512u, 128u);
  EXPECT_EQ(splitLines(list.out), (std::vector<std::string>{row1, row2}));

  // The program fills cells through its own mapping.
  uint32_t* cells = sasGetSpecMem("Adc1");
  ASSERT_NE(cells, nullptr);
  cells[2] = 7;
  cells[15] = 70;
  std::vector<uint32_t> copy(cells, cells + 16);
  CtlResult show = ctl({"spectrum", "show", "Adc1"});
  EXPECT_EQ(show.rc, kCtlOk) << show.err;
  // The show command must print exactly what the formatter returns for the same cells. The last
  // argument shows that the limit without --rows is 64.
  EXPECT_EQ(show.out, ctlFormatSpectrum("Adc1", copy.data(), 16, 50, 64));
  EXPECT_NE(show.out.find("  15    70 |"), std::string::npos) << show.out;
  // Cells 2 and 15 are the first and last that are not zero, so the one row allowed covers 15 - 2
  // + 1 = 14 cells.
  CtlResult grouped = ctl({"spectrum", "show", "Adc1", "--rows", "1"});
  EXPECT_NE(grouped.out.find("cells 2 to 15 in 1 row of 14 cells"), std::string::npos)
      << grouped.out;
  // The mapping is given back before the spectrum behind it is deleted.
  sasReleaseSpecMem("Adc1", cells);

  EXPECT_EQ(ctl({"spectrum", "delete", "Adc1"}).rc, kCtlOk);
  EXPECT_NE(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  for (const char* sub : {"show", "delete"}) {
    CtlResult gone = ctl({"spectrum", sub, "Adc1"});
    EXPECT_EQ(gone.rc, kCtlFailed) << sub;
    EXPECT_NE(gone.err.find("no spectrum Adc1 in " + home_), std::string::npos) << gone.err;
  }
  EXPECT_EQ(splitLines(ctl({"spectrum", "list"}).out), (std::vector<std::string>{row2}));
}

// Each case pairs a command line with its exit code and a part of its message. Malformed names,
// sizes and word counts are usage errors. A size of 2^30 + 4 is a well-formed multiple of 4, so it
// is turned down as a failure instead. 4294967296 is 2^32, which would wrap to 0 in 32 bits, and a
// name of 32 characters is one too long.
TEST_F(CtlSpectrumTest, BadNamesAndSizesAreRefused) {
  struct {
    std::vector<std::string> words;
    int rc;
    const char* errorText;
  } cases[] = {
      {{"spectrum", "create", "../evil", "64"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "create", "a/b", "64"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "create", ".hidden", "64"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "create", "", "64"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "create", std::string(32, 's'), "64"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "show", "../netvars"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "delete", "x/../../netvars"}, kCtlUsage, "is not a spectrum name"},
      {{"spectrum", "create", "s", "0"}, kCtlUsage, "positive multiple of 4"},
      {{"spectrum", "create", "s", "6"}, kCtlUsage, "positive multiple of 4"},
      {{"spectrum", "create", "s", "-4"}, kCtlUsage, "positive multiple of 4"},
      {{"spectrum", "create", "s", "4294967296"}, kCtlUsage, "positive multiple of 4"},
      {{"spectrum", "create", "s", "1k"}, kCtlUsage, "positive multiple of 4"},
      {{"spectrum", "create", "s"}, kCtlUsage, "needs NAME BYTES"},
      {{"spectrum", "create", "s", "1073741828"}, kCtlFailed, "refuses a spectrum of"},
      {{"spectrum", "show"}, kCtlUsage, "needs NAME"},
  };
  for (auto& c : cases) {
    CtlResult r = ctl(c.words);
    // The case of show without a name has only two words, so the third is read only when it is
    // there.
    EXPECT_EQ(r.rc, c.rc) << c.words[1] << " " << (c.words.size() > 2 ? c.words[2] : "");
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << r.err;
  }
  // No refused command may leave a spectrum behind, whatever stage it was refused at.
  EXPECT_TRUE(sasListSpectra().empty());
  struct stat st;
  EXPECT_NE(stat((home_ + "/../evil").c_str(), &st), 0);
}

// A spectrum as the demo fills it: 2048 cells of a peak over a background.
void fillLikeTheDemo(uint32_t* cells, size_t count) {
  // The fixed seed makes the noise the same on every run, so the sizes of the images do not vary.
  // The arithmetic is unsigned and wraps at 2^32 by definition.
  uint32_t seed = 7;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    double d = (static_cast<double>(i) - 700.0) / 90.0;
    // The noise of 0 to 59 comes from the upper half of seed, as the low bits of such a generator
    // repeat after few steps. Cell 0 gets 40 + 0 + 12 = 52, and the top of the peak at cell 700
    // lies between 940 and 999.
    cells[i] = static_cast<uint32_t>(40 + 900 * std::exp(-d * d) + (seed >> 16) % 60);
  }
}

// Draws one spectrum with different options and has checkPng read each file back, so that the
// writer is not judged by its own code. The cases include a range of a single cell, 0:0, where
// first and last are the same, and both ways of giving an option its value.
TEST_F(CtlSpectrumTest, PngIsCompressedAndReadsBackWithAnIndependentReader) {
  ASSERT_EQ(ctl({"spectrum", "create", "Demo", "8192"}).rc, kCtlOk);
  uint32_t* cells = sasGetSpecMem("Demo");
  ASSERT_NE(cells, nullptr);
  fillLikeTheDemo(cells, 2048);
  struct Case {
    std::vector<std::string> extra;
  } cases[] = {{{}}, {{"--log"}}, {{"--cells", "600:800"}}, {{"--cells=0:0", "--log"}}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case writes a file of its own, so an image left by an earlier case cannot pass for a
    // later one.
    std::string png = home_ + "/demo" + std::to_string(++n) + ".png";
    std::vector<std::string> words = {"spectrum", "show", "Demo", "--png", png};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    CtlResult r = ctl(words);
    ASSERT_EQ(r.rc, kCtlOk) << r.err;
    std::string seen = checkPng(ZIVIDA_SOURCE_DIR, png);
    unsigned w = 0, h = 0, colour = 0, distinct = 0;
    size_t bytes = 0;
    // checkPng answers with five numbers in a line: width, height, colour type, size in bytes and
    // number of distinct colours. Fewer than five means that the image could not be read, and the
    // text then shows why.
    ASSERT_EQ(sscanf(seen.c_str(), "%u %u %u %zu %u", &w, &h, &colour, &bytes, &distinct), 5)
        << seen;
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 480u);
    EXPECT_EQ(colour, 3u) << "indexed colour";
    EXPECT_GE(distinct, 4u) << "background, ink, fill and outline are drawn";
    // 800 by 480 is 384000 pixels, which take 48000 bytes even at one bit each, so a file below
    // 20000 bytes must be compressed.
    EXPECT_LT(bytes, 20000u) << "compressed";
  }
  sasReleaseSpecMem("Demo", cells);
}

TEST_F(CtlSpectrumTest, CellRangesLogScaleAndCsvExport) {
  ASSERT_EQ(ctl({"spectrum", "create", "S", "64"}).rc, kCtlOk);  // 16 cells
  uint32_t* cells = sasGetSpecMem("S");
  ASSERT_NE(cells, nullptr);
  cells[2] = 1;
  cells[5] = 1000;
  cells[9] = 10;
  cells[15] = 7;

  // Both ends of a range belong to it: cell 9 is counted, while cells 2 and 15 are left out of the
  // sum, the largest and the rows. That leaves 1000 + 10 = 1010 and four lines: summary, heads and
  // two rows.
  CtlResult range = ctl({"spectrum", "show", "S", "--cells", "4:9"});
  ASSERT_EQ(range.rc, kCtlOk) << range.err;
  std::vector<std::string> lines = splitLines(range.out);
  EXPECT_EQ(lines[0], "Spectrum S: cells 4 to 9, 2 non-zero, sum 1010, largest 1000 at cell 5");
  ASSERT_EQ(lines.size(), 4u) << range.out;
  EXPECT_EQ(lines[2].substr(0, 12), "   5  1000 |") << lines[2];
  EXPECT_EQ(lines[3].substr(0, 12), "   9    10 |") << lines[3];

  // On the log scale the small counts get long bars: 10 of 1000 is 1% of
  // the width linearly and a third of it logarithmically.
  auto marks = [](const std::string& line) { return std::count(line.begin(), line.end(), '#'); };
  // At 100 columns the labels take 12 and leave 88 for a bar. Cell 9 gets 0.88 of a column
  // linearly, and about a third of 88, some 29, on the log scale. The limits of 2 and 25 leave
  // room for rounding.
  setenv("COLUMNS", "100", 1);
  std::vector<std::string> linear = splitLines(ctl({"spectrum", "show", "S"}).out);
  std::vector<std::string> logged = splitLines(ctl({"spectrum", "show", "S", "--log"}).out);
  // Comes before the ASSERTs, because one that fails returns from the test at once and would skip
  // this line.
  unsetenv("COLUMNS");
  ASSERT_EQ(linear.size(), 6u);
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_NE(logged[0].find("(bars on a log scale)"), std::string::npos) << logged[0];
  // Rows start at index 2, after the summary and the heads, and follow the non-zero cells: 2, 5,
  // 9, 15. So index 3 is the largest, cell 5, and index 4 is cell 9.
  EXPECT_LE(marks(linear[4]), 2) << linear[4];
  EXPECT_GE(marks(logged[4]), 25) << logged[4];
  EXPECT_EQ(marks(linear[3]), marks(logged[3])) << "the largest fills the width either way";

  const std::string csv = home_ + "/s.csv";
  CtlResult all = ctl({"spectrum", "export", "S", "--csv", csv});
  ASSERT_EQ(all.rc, kCtlOk) << all.err;
  std::vector<std::string> rows = splitLines(readFile(csv));
  // Unlike the histogram, the export writes zero cells too: a head line and 16 cells. Cell k is
  // therefore in row k + 1.
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0], "cell,count");
  EXPECT_EQ(rows[6], "5,1000");
  EXPECT_EQ(rows[16], "15,7");
  // Writes to the same path again. Only the eight lines of the new range may be there afterwards,
  // so the old contents are replaced and not added to.
  ASSERT_EQ(ctl({"spectrum", "export", "S", "--csv=" + csv, "--cells=9:15"}).rc, kCtlOk);
  EXPECT_EQ(splitLines(readFile(csv)),
            (std::vector<std::string>{"cell,count", "9,10", "10,0", "11,0", "12,0", "13,0",
                                      "14,0", "15,7"}));

  // Cells outside the spectrum, reversed ranges and options of another
  // command are usage errors.
  const std::vector<std::string> bad[] = {
      {"spectrum", "show", "S", "--cells", "0:16"},  {"spectrum", "show", "S", "--cells", "9:4"},
      {"spectrum", "show", "S", "--cells", "4"},     {"spectrum", "show", "S", "--cells", "-1:3"},
      {"spectrum", "export", "S"},                   {"spectrum", "show", "S", "--csv", csv},
      {"spectrum", "export", "S", "--csv", csv, "--log"}, {"spectrum", "list", "--log"}};
  for (const auto& words : bad) EXPECT_EQ(ctl(words).rc, kCtlUsage) << words[3];
  // The words are in order and only the directory is absent, so this is a failure and not a usage
  // error.
  EXPECT_EQ(ctl({"spectrum", "export", "S", "--csv", home_ + "/no/dir.csv"}).rc, kCtlFailed);
  sasReleaseSpecMem("S", cells);
}

// Replaces what the file held. An ASSERT can stand here only because the function returns void,
// and it leaves just this function: the calling test goes on.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// A Gaussian line of 100000 counts at cell 1000, width 20, on 5 counts a cell.
void fillLine(uint32_t* cells, uint32_t count) {
  // The height of the line is 100000 / (sqrt(2 pi) * 20) = 1994.7, so cell 1000 holds 5 + 1994.7,
  // rounded to 2000. The divisor 800 is 2 * 20 * 20. Subtracting 1000.0 and not 1000 keeps the
  // difference in double; unsigned, it would wrap for the cells below 1000.
  for (uint32_t i = 0; i < count; ++i)
    cells[i] = static_cast<uint32_t>(
        std::lround(5 + 1e5 / (std::sqrt(2 * M_PI) * 20) * std::exp(-(i - 1000.0) * (i - 1000.0) / 800)));
}

TEST_F(CtlSpectrumTest, RegionFiguresWithAndWithoutCalibration) {
  ASSERT_EQ(ctl({"spectrum", "create", "Ge1", "8192"}).rc, kCtlOk);  // 2048 cells
  uint32_t* cells = sasGetSpecMem("Ge1");
  ASSERT_NE(cells, nullptr);
  fillLine(cells, 2048);
  // Both ends count, hence 201 cells. They reach five widths to either side of the line, so
  // practically all of its counts are inside.
  CtlResult plain = ctl({"spectrum", "region", "Ge1", "900", "1100"});
  ASSERT_EQ(plain.rc, kCtlOk) << plain.err;
  std::vector<std::string> lines = splitLines(plain.out);
  ASSERT_EQ(lines.size(), 6u) << plain.out;
  EXPECT_EQ(lines[0], "region of Ge1: cells 900 to 1100 (201 cells)");
  EXPECT_EQ(lines[3].substr(0, 12), "net         ") << lines[3];
  EXPECT_EQ(lines[4].substr(0, 21), "centroid    1000.000 ") << lines[4];
  EXPECT_EQ(lines[4].find("keV"), std::string::npos) << lines[4];

  // The argument is offset:gain in keV, so the centroid at cell 1000 becomes 1.5 + 0.25 * 1000 =
  // 251.5 keV.
  ASSERT_EQ(ctl({"spectrum", "calibrate", "Ge1", "1.5:0.25"}).rc, kCtlOk);
  CtlResult json = ctl({"spectrum", "region", "Ge1", "900", "1100", "--json"});
  ASSERT_EQ(json.rc, kCtlOk) << json.err;
  JsonValue v;
  std::string why;
  ASSERT_TRUE(jsonParse(json.out, &v, &why)) << why << json.out;
  EXPECT_NEAR(v.find("centroid")->number, 1000, 0.01);
  EXPECT_NEAR(v.find("centroid_kev")->number, 251.5, 0.01);
  // The full width at half maximum of a Gaussian is 2.355 times its width: 2.355 * 20 = 47.1
  // cells. It stays in cells although a calibration is set.
  EXPECT_NEAR(v.find("fwhm")->number, 47.1, 0.3);
  // The 201 cells hold a background of 201 * 5 = 1005 counts. The tolerance of 300 is smaller, so
  // the check fails if the background is not subtracted.
  EXPECT_NEAR(v.find("net")->number, 1e5, 300);
  ASSERT_EQ(ctl({"spectrum", "calibrate", "Ge1", "none"}).rc, kCtlOk);
  // v still holds the first answer here, so the check that follows also needs jsonParse to replace
  // the old members and not to add to them.
  ASSERT_TRUE(jsonParse(ctl({"spectrum", "region", "Ge1", "900", "1100", "--json"}).out, &v, &why));
  EXPECT_EQ(v.find("centroid_kev"), nullptr);

  // 2048 is one past the last cell, and a reversed range is refused, not swapped. A calibration
  // needs both numbers, finite ones, with a gain other than 0.
  const std::vector<std::string> usage[] = {
      {"spectrum", "region", "Ge1", "900"},         {"spectrum", "region", "Ge1", "1100", "900"},
      {"spectrum", "region", "Ge1", "9x", "1100"},  {"spectrum", "region", "Ge1", "900", "2048"},
      {"spectrum", "calibrate", "Ge1", "1.5"},      {"spectrum", "calibrate", "Ge1", "1:0"},
      {"spectrum", "calibrate", "Ge1", "nan:1"},    {"spectrum", "show", "Ge1", "--json"}};
  for (const auto& words : usage) EXPECT_EQ(ctl(words).rc, kCtlUsage) << words[2] << " " << words[3];
  // These commands are well formed but name a spectrum that does not exist, so they fail with the
  // other code.
  EXPECT_EQ(ctl({"spectrum", "region", "None", "1", "2"}).rc, kCtlFailed);
  EXPECT_EQ(ctl({"spectrum", "calibrate", "None", "1:2"}).rc, kCtlFailed);
  sasReleaseSpecMem("Ge1", cells);
}

// The info file beside a spectrum is the run directory's, so hostile: a
// damaged one reads as no calibration; a deleted spectrum takes it along.
TEST_F(CtlSpectrumTest, KeptCalibrationIsCheckedAndGoesWithTheSpectrum) {
  ASSERT_EQ(ctl({"spectrum", "create", "S", "8192"}).rc, kCtlOk);
  uint32_t* cells = sasGetSpecMem("S");
  fillLine(cells, 2048);
  sasReleaseSpecMem("S", cells);
  ASSERT_EQ(ctl({"spectrum", "calibrate", "S", "0:2"}).rc, kCtlOk);
  const std::string info = home_ + "/spectrum-info/S";
  // The file is one line of text, offset and then gain. The damaged versions below are variations
  // of it.
  EXPECT_EQ(readFile(info), "calibration 0 2\n");
  // In turn: a gain of 0, an offset that is no number, one number too many, a line that is no
  // calibration, and bytes that are not text.
  const char* damaged[] = {"calibration 0 0\n", "calibration nan 2\n", "calibration 1 2 3\n",
                           "definition 5000 0 0 0\n", "\x01\x02garbage"};
  for (const char* text : damaged) {
    writeFile(info, text);
    JsonValue v;
    std::string why;
    CtlResult r = ctl({"spectrum", "region", "S", "900", "1100", "--json"});
    // A damaged file must not make the command fail: the region is still worked out in cells, and
    // only the keV figure is left out.
    ASSERT_EQ(r.rc, kCtlOk) << r.err;
    ASSERT_TRUE(jsonParse(r.out, &v, &why)) << why;
    EXPECT_EQ(v.find("centroid_kev"), nullptr) << text;
  }
  // A link in place of the file is not followed.
  unlink(info.c_str());
  const std::string elsewhere = home_ + "/elsewhere";
  // The target holds a well-formed calibration, so a missing centroid_kev can only mean that the
  // link was not followed, not that the contents were refused.
  writeFile(elsewhere, "calibration 0 2\n");
  ASSERT_EQ(symlink(elsewhere.c_str(), info.c_str()), 0);
  JsonValue v;
  std::string why;
  ASSERT_TRUE(jsonParse(ctl({"spectrum", "region", "S", "900", "1100", "--json"}).out, &v, &why));
  EXPECT_EQ(v.find("centroid_kev"), nullptr);
  // Takes the link away, so that calibrate makes an ordinary file for the delete that follows.
  unlink(info.c_str());
  ASSERT_EQ(ctl({"spectrum", "calibrate", "S", "0:2"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"spectrum", "delete", "S"}).rc, kCtlOk);
  struct stat st;
  // lstat looks at the directory entry itself. stat would follow a link and also fail for one that
  // points nowhere, hiding an entry that is still there.
  EXPECT_NE(lstat(info.c_str(), &st), 0) << "the calibration went with the spectrum";
  EXPECT_EQ(readFile(elsewhere), "calibration 0 2\n");
}

// Reads attribute name of object at path in file as a double.
double h5Attribute(hid_t file, const char* path, const char* name) {
  // Stays NaN when the attribute cannot be opened or read, so a caller can tell a missing
  // attribute from one that holds 0.
  double v = NAN;
  hid_t a = H5Aopen_by_name(file, path, name, H5P_DEFAULT, H5P_DEFAULT);
  if (a >= 0) {
    // The library converts the stored number to double while reading, so attributes of different
    // numeric types can share this function.
    H5Aread(a, H5T_NATIVE_DOUBLE, &v);
    H5Aclose(a);
  }
  return v;
}

TEST_F(CtlSpectrumTest, ExportAllIntoOneHdf5File) {
  ASSERT_EQ(ctl({"spectrum", "create", "A", "64"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"spectrum", "create", "B", "8"}).rc, kCtlOk);
  uint32_t* a = sasGetSpecMem("A");
  // Squares differ from cell to cell, so cells that are lost, shifted or swapped show up when the
  // data is read back.
  for (uint32_t i = 0; i < 16; ++i) a[i] = i * i;
  sasReleaseSpecMem("A", a);
  // The value starts with a minus sign and must still be taken as an offset, not as an option.
  ASSERT_EQ(ctl({"spectrum", "calibrate", "A", "-3:0.5"}).rc, kCtlOk);
  const std::string path = home_ + "/spectra.h5";
  CtlResult r = ctl({"spectrum", "export", "--all", "--h5", path});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_EQ(r.out, "2 spectra written to " + path + "\n");

  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t set = H5Dopen2(file, "A", H5P_DEFAULT);
  ASSERT_GE(set, 0);
  hid_t space = H5Dget_space(set);
  hsize_t n = 0;
  // The call writes one extent for each dimension and n has room for one, so the dataset must be
  // one-dimensional.
  H5Sget_simple_extent_dims(space, &n, nullptr);
  EXPECT_EQ(n, 16u);
  std::vector<uint32_t> back(16);
  H5Dread(set, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data());
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(back[i], i * i);
  // Space and dataset are closed before the file: by default HDF5 keeps a file open underneath
  // while objects in it are still open.
  H5Sclose(space);
  H5Dclose(set);
  // Compared without a tolerance because -3 and 0.5 have exact binary forms.
  EXPECT_EQ(h5Attribute(file, "A", "calibration_offset_kev"), -3);
  EXPECT_EQ(h5Attribute(file, "A", "calibration_gain_kev_per_cell"), 0.5);
  EXPECT_EQ(h5Attribute(file, "B", "cells"), 2);
  // B was never calibrated, so its gain must be absent instead of being filled with a default that
  // looks like a real one.
  EXPECT_TRUE(std::isnan(h5Attribute(file, "B", "calibration_gain_kev_per_cell")));
  H5Fclose(file);

  // An export takes either a name or --all: neither and both are usage errors, and --h5 does not
  // belong to show.
  EXPECT_EQ(ctl({"spectrum", "export", "--h5", path}).rc, kCtlUsage);
  EXPECT_EQ(ctl({"spectrum", "export", "A", "--all", "--h5", path}).rc, kCtlUsage);
  EXPECT_EQ(ctl({"spectrum", "show", "A", "--h5", path}).rc, kCtlUsage);
  // A directory that does not exist: refused, nothing left behind.
  EXPECT_EQ(ctl({"spectrum", "export", "--all", "--h5", home_ + "/no/x.h5"}).rc, kCtlFailed);
}

}  // namespace
