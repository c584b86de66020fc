// Tests of zivida-ctl's spectrum commands and its text histogram.
#include <sys/stat.h>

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
  ~ColumnsEnv() {
    if (had_) {
      setenv("COLUMNS", old_.c_str(), 1);
    } else {
      unsetenv("COLUMNS");
    }
  }

 private:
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
  const uint32_t cells[] = {0, 5, 0, 10, 0, 1};
  EXPECT_EQ(ctlFormatSpectrum("t", cells, 6, 40, 64),
            "Spectrum t: 6 cells, 3 non-zero, sum 16, largest 10 at cell 3\n"
            "cell count |\n"
            "   1     5 |##############\n"
            "   3    10 |############################\n"
            "   5     1 |##\n");
}

TEST(CtlFormatSpectrum, SmallValuesShowAndNarrowTerminalsKeepABar) {
  const uint32_t cells[] = {4000000000u, 1};
  std::vector<std::string> lines = splitLines(ctlFormatSpectrum("big", cells, 2, 8, 64));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Spectrum big: 2 cells, 2 non-zero, sum 4000000001, largest 4000000000 at cell 0");
  EXPECT_EQ(countOf(lines[2], '#'), 10u) << "a bar keeps 10 columns on a tiny terminal";
  EXPECT_EQ(countOf(lines[3], '#'), 1u) << "a non-zero cell is never drawn empty";
}

TEST(CtlFormatSpectrum, ManyCellsAreGroupedIntoAtMostMaxRows) {
  std::vector<uint32_t> cells(1000, 0);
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
  const uint32_t cells[4] = {};
  EXPECT_EQ(ctlFormatSpectrum("z", cells, 4, 80, 64), "Spectrum z: 4 cells, all 0\n");
}

TEST(CtlTerminalWidth, ColumnsThenWindowThenEighty) {
  {
    ColumnsEnv env("123");
    EXPECT_EQ(ctlTerminalWidth(), 123);
  }
  for (const char* bad : {"12x", "0", "-3", "", static_cast<const char*>(nullptr)}) {
    ColumnsEnv env(bad);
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
  ColumnsEnv env("50");
  ASSERT_EQ(ctl({"spectrum", "create", "Adc1", "64"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"spectrum", "create", "Stat", "512"}).rc, kCtlOk);
  struct stat st;
  ASSERT_EQ(stat((home_ + "/spectra/Adc1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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
  std::vector<uint32_t> copy(cells, cells + 16);
  CtlResult show = ctl({"spectrum", "show", "Adc1"});
  EXPECT_EQ(show.rc, kCtlOk) << show.err;
  EXPECT_EQ(show.out, ctlFormatSpectrum("Adc1", copy.data(), 16, 50, 64));
  EXPECT_NE(show.out.find("  15    70 |"), std::string::npos) << show.out;
  CtlResult grouped = ctl({"spectrum", "show", "Adc1", "--rows", "1"});
  EXPECT_NE(grouped.out.find("cells 2 to 15 in 1 rows of 14 cells"), std::string::npos)
      << grouped.out;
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
    EXPECT_EQ(r.rc, c.rc) << c.words[1] << " " << (c.words.size() > 2 ? c.words[2] : "");
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sasListSpectra().empty());
  struct stat st;
  EXPECT_NE(stat((home_ + "/../evil").c_str(), &st), 0);
}

TEST_F(CtlSpectrumTest, PngOutput) {
  ASSERT_EQ(ctl({"spectrum", "create", "Adc2", "4096"}).rc, kCtlOk);
  std::string png = home_ + "/adc2.png";
  CtlResult r = ctl({"spectrum", "show", "Adc2", "--png", png});
  EXPECT_EQ(r.rc, kCtlOk) << r.err;
  std::string bytes = readFile(png);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
