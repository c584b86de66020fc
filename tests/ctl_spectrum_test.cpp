// Tests of zivida-ctl's spectrum commands and its text histogram.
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
#include "tests/ctl_support.h"

namespace {

// Sets COLUMNS for the life of the object.
class ColumnsEnv {
 public:
  // Keeps the old value as a std::string copy, because setenv and unsetenv may invalidate the
  // pointer that getenv returned. A null value unsets COLUMNS, which is not the same as setting it
  // to an empty text.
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
  // Runs when the scope is left, also when an ASSERT returns early, so tests that follow find
  // COLUMNS as it was before.
  ~ColumnsEnv() {
    if (had_) {
      setenv("COLUMNS", old_.c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }

 private:
  // Tells a COLUMNS that was unset from one that was empty; old_ is an empty string in both cases.
  bool had_ = false;
  std::string old_;
};

size_t countOf(const std::string& text, char c) {
  size_t n = 0;
  for (char x : text) n += (x == c);
  return n;
}

/* ------------------------------------------------------------------------ */
/* The text histogram                                                        */
/* ------------------------------------------------------------------------ */

TEST(CtlFormatSpectrum, OneRowPerNonZeroCellScaledToTheWidth) {
  // The label "cell count |" takes 12 of the 40 columns and leaves 28 for the bar. The largest
  // cell, 10, fills them, 5 gets 14, and 1 gets 2.8, cut down to 2. Cells 0, 2 and 4 have no row.
  const uint32_t cells[] = {0, 5, 0, 10, 0, 1};
  EXPECT_EQ(ctlFormatSpectrum("t", cells, 6, 40, 64),
            "Spectrum t: 6 cells, 3 non-zero, sum 16, largest 10 at cell 3\n"
            "cell count |\n"
            "   1     5 |##############\n"
            "   3    10 |############################\n"
            "   5     1 |##\n");
}

TEST(CtlFormatSpectrum, SmallValuesShowAndNarrowTerminalsKeepABar) {
  // A width of 8 is less than the labels need, so the bar falls back to its minimum of 10. To
  // scale, 1 of 4000000000 would round down to no mark at all.
  const uint32_t cells[] = {4000000000u, 1};
  std::vector<std::string> lines = splitLines(ctlFormatSpectrum("big", cells, 2, 8, 64));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Spectrum big: 2 cells, 2 non-zero, sum 4000000001, largest 4000000000 at cell 0");
  EXPECT_EQ(countOf(lines[2], '#'), 10u) << "a bar keeps 10 columns on a tiny terminal";
  EXPECT_EQ(countOf(lines[3], '#'), 1u) << "a non-zero cell is never drawn empty";
}

TEST(CtlFormatSpectrum, ManyCellsAreGroupedIntoAtMostMaxRows) {
  std::vector<uint32_t> cells(1000, 0);
  // Cells 100 to 899 are not 0, which is 800 cells, and 8 rows make that 100 cells a row. The sum
  // is 400 times 1 plus 400 times 3, or 1600. The label "800-899 300 |" takes 13 of the 60 columns
  // and leaves 47; a row sum of 100 against the largest of 300 gives 15.67, cut down to 15.
  for (size_t k = 100; k < 900; ++k) cells[k] = (k < 500) ? 1 : 3;
  std::string text = ctlFormatSpectrum("wide", cells.data(), cells.size(), 60, 8);
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "Spectrum wide: 1000 cells, 800 non-zero, sum 1600, largest 3 at cell 500");
  EXPECT_EQ(lines[1], "cells 100 to 899 in 8 rows of 100 cells");
  EXPECT_EQ(lines[2], "  cells sum |");
  EXPECT_EQ(lines[3].substr(0, 12), "100-199 100 ");
  EXPECT_EQ(lines[10].substr(0, 12), "800-899 300 ");
  EXPECT_EQ(lines[10].size(), 60u) << "the largest row fills the width";
  EXPECT_EQ(countOf(lines[3], '#'), 15u) << "100 of 300 on a bar of 47 columns";
  EXPECT_EQ(countOf(lines[10], '#'), 47u);
}

TEST(CtlFormatSpectrum, AnEmptySpectrumSaysSo) {
  // With no largest count to scale by, the summary line stands alone, without column heads or
  // rows.
  const uint32_t cells[4] = {};
  EXPECT_EQ(ctlFormatSpectrum("z", cells, 4, 80, 64), "Spectrum z: 4 cells, all 0\n");
}

TEST(CtlTerminalWidth, ColumnsThenWindowThenEighty) {
  {
    ColumnsEnv env("123");
    EXPECT_EQ(ctlTerminalWidth(), 123);
  }
  // The cast gives the null the same type as the texts; a bare nullptr would leave the element
  // type of the list undeducible.
  for (const char* bad : {"12x", "0", "-3", "", static_cast<const char*>(nullptr)}) {
    ColumnsEnv env(bad);
    // Were stdout a terminal, the width of its window would be the answer before the default of
    // 80, so the result would depend on where the test runs.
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
  // Fixes the width at 50, the same number that is passed to ctlFormatSpectrum for the comparison
  // with show below.
  ColumnsEnv env("50");
  ASSERT_EQ(ctl({"spectrum", "create", "Adc1", "64"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"spectrum", "create", "Stat", "512"}).rc, kCtlOk);
  struct stat st;
  ASSERT_EQ(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  // The size on the command line is in bytes, at 4 bytes a cell: 64 bytes are the 16 cells that
  // list reports.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Asks for another size than the first time, so that both cutting the file to 0 and growing it
  // to 128 would show in st_size.
  CtlResult again = ctl({"spectrum", "create", "Adc1", "128"});
  EXPECT_EQ(again.rc, kCtlFailed);
  EXPECT_NE(again.err.find("spectrum Adc1 exists"), std::string::npos) << again.err;
  ASSERT_EQ(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64) << "an existing spectrum is left alone";

  CtlResult list = ctl({"spectrum", "list"});
  EXPECT_EQ(list.rc, kCtlOk);
  char row1[128], row2[128];
  snprintf(row1, sizeof row1, "%-31s %10u bytes %9u cells", "Adc1", 64u, 16u);
  snprintf(row2, sizeof row2, "%-31s %10u bytes %9u cells", "Stat", 512u, 128u);
  EXPECT_EQ(splitLines(list.out), (std::vector<std::string>{row1, row2}));

  // The program fills cells through its own mapping.
  uint32_t* cells = sasGetSpecMem("Adc1");
  ASSERT_NE(cells, nullptr);
  cells[2] = 7;
  cells[15] = 70;
  // A copy of the 16 cells to format for comparison, so the expected text comes from the values
  // written here and not from what show printed.
  std::vector<uint32_t> copy(cells, cells + 16);
  CtlResult show = ctl({"spectrum", "show", "Adc1"});
  EXPECT_EQ(show.rc, kCtlOk) << show.err;
  EXPECT_EQ(show.out, ctlFormatSpectrum("Adc1", copy.data(), 16, 50, 64));
  EXPECT_NE(show.out.find("  15    70 |"), std::string::npos) << show.out;
  // The rows span the first to the last cell that is not 0, here 2 to 15, which are 14 cells;
  // --rows 1 puts them into a single row.
  CtlResult grouped = ctl({"spectrum", "show", "Adc1", "--rows", "1"});
  EXPECT_NE(grouped.out.find("cells 2 to 15 in 1 rows of 14 cells"), std::string::npos)
      << grouped.out;
  sasReleaseSpecMem("Adc1", cells);

  EXPECT_EQ(ctl({"spectrum", "delete", "Adc1"}).rc, kCtlOk);
  EXPECT_NE(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  // Both commands must fail on a spectrum that is gone, so a second delete is an error and not a
  // silent success.
  for (const char* sub : {"show", "delete"}) {
    CtlResult gone = ctl({"spectrum", sub, "Adc1"});
    EXPECT_EQ(gone.rc, kCtlFailed) << sub;
    EXPECT_NE(gone.err.find("no spectrum Adc1 in " + home_), std::string::npos) << gone.err;
  }
  EXPECT_EQ(splitLines(ctl({"spectrum", "list"}).out), (std::vector<std::string>{row2}));
}

TEST_F(CtlSpectrumTest, BadNamesAndSizesAreRefused) {
  // What is malformed is bad usage: 4294967296 is 2 to the 32nd and would become 0 if cut to 32
  // bits. 1073741828 is different: it is a positive multiple of 4, 4 bytes above 2 to the 30th,
  // and is turned down for its size, so it counts as a failure.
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
    // The last case has just two words, so reading words[2] there without the test would go past
    // the end.
    EXPECT_EQ(r.rc, c.rc) << c.words[1] << " " << (c.words.size() > 2 ? c.words[2] : "");
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << r.err;
  }
  // No refused command may leave a spectrum behind, not even one that failed after its arguments
  // were accepted.
  EXPECT_TRUE(sasListSpectra().empty());
  struct stat st;
  EXPECT_NE(stat((home_ + "/../evil").c_str(), &st), 0);
}

// A spectrum as the demo fills it: 2048 cells of a peak over a background.
void fillLikeTheDemo(uint32_t* cells, size_t count) {
  // A fixed seed gives the same cells on each run, so the limits on size and colours below do not
  // vary. The arithmetic is unsigned, where overflow wraps by definition.
  uint32_t seed = 7;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    double d = (static_cast<double>(i) - 700.0) / 90.0;
    // The peak is at cell 700, where d is 0: 40 + 900 plus a noise of 0 to 59. The noise uses the
    // upper bits of seed, since the low bits of such a generator repeat after a short period.
    cells[i] = static_cast<uint32_t>(40 + 900 * std::exp(-d * d) + (seed >> 16) % 60);
  }
}

TEST_F(CtlSpectrumTest, PngIsCompressedAndReadsBackWithAnIndependentReader) {
  ASSERT_EQ(ctl({"spectrum", "create", "Demo", "8192"}).rc, kCtlOk);
  uint32_t* cells = sasGetSpecMem("Demo");
  ASSERT_NE(cells, nullptr);
  fillLikeTheDemo(cells, 2048);
  // Options added to the plain command: none, the log scale, a range around part of the peak, and
  // a range of one cell, where first and last are the same.
  struct Case {
    std::vector<std::string> extra;
  } cases[] = {{{}}, {{"--log"}}, {{"--cells", "600:800"}}, {{"--cells=0:0", "--log"}}};
  int n = 0;
  for (const Case& c : cases) {
    // A file of its own for each case, so a picture left from the case before cannot be checked by
    // mistake.
    std::string png = home_ + "/demo" + std::to_string(++n) + ".png";
    std::vector<std::string> words = {"spectrum", "show", "Demo", "--png", png};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    CtlResult r = ctl(words);
    ASSERT_EQ(r.rc, kCtlOk) << r.err;
    std::string seen = checkPng(ZIVIDA_SOURCE_DIR, png);
    unsigned w = 0, h = 0, colour = 0, distinct = 0;
    size_t bytes = 0;
    // Five figures must be read; if the reader failed, its message is shown instead of leaving w,
    // h and the others at 0 to fail one by one.
    ASSERT_EQ(sscanf(seen.c_str(), "%u %u %u %zu %u", &w, &h, &colour, &bytes, &distinct), 5)
        << seen;
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 480u);
    // 3 is the PNG colour type for pixels that are indexes into a palette.
    EXPECT_EQ(colour, 3u) << "indexed colour";
    EXPECT_GE(distinct, 4u) << "background, ink, fill and outline are drawn";
    // Four colours need at least 2 bits a pixel, so 800 by 480 pixels would take 96000 bytes
    // uncompressed.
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

  // Both ends of the range belong to it: cell 9 has a row. Cells 2 and 15 lie outside, so the sum
  // is 1000 + 10.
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
  // With 100 columns the bar has 88 after the 12 of the label. Count 10 of 1000 then gets about 1
  // mark linearly and about 29 on the log scale, which the limits of 2 and 25 below leave room
  // for.
  setenv("COLUMNS", "100", 1);
  std::vector<std::string> linear = splitLines(ctl({"spectrum", "show", "S"}).out);
  std::vector<std::string> logged = splitLines(ctl({"spectrum", "show", "S", "--log"}).out);
  unsetenv("COLUMNS");
  ASSERT_EQ(linear.size(), 6u);
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_NE(logged[0].find("(bars on a log scale)"), std::string::npos) << logged[0];
  EXPECT_LE(marks(linear[4]), 2) << linear[4];
  EXPECT_GE(marks(logged[4]), 25) << logged[4];
  EXPECT_EQ(marks(linear[3]), marks(logged[3])) << "the largest fills the width either way";

  const std::string csv = home_ + "/s.csv";
  CtlResult all = ctl({"spectrum", "export", "S", "--csv", csv});
  ASSERT_EQ(all.rc, kCtlOk) << all.err;
  std::vector<std::string> rows = splitLines(readFile(csv));
  // The heading and one row a cell, so cell k is in row k + 1. Unlike the text histogram, the
  // export keeps cells that are 0.
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0], "cell,count");
  EXPECT_EQ(rows[6], "5,1000");
  EXPECT_EQ(rows[16], "15,7");
  // Writes over the longer file from before: rows left from the first export would make the
  // comparison fail. This also tries the form of the options with an equals sign.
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
  // The words are right here and the directory is missing, so this is a failure and not bad usage.
  EXPECT_EQ(ctl({"spectrum", "export", "S", "--csv", home_ + "/no/dir.csv"}).rc, kCtlFailed);
  sasReleaseSpecMem("S", cells);
}

}  // namespace
