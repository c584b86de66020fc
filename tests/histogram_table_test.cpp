// tests/histogram_table_test.cpp: the spectrum table, defining from a
// parameter text and from a definition file, releasing, clearing.
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <fstream>

#include "histogram/histogram_state.h"
#include "tests/histogram_fixture.h"

namespace {

// Exercises the process-wide table gHistogram.SpectrumTable. A test first creates named spectra
// with makeSpectrum or defineNew, then changes the table through defineSpectrum,
// readSpectrumDefinitions, setUpSpectrumEntry or the release calls, and finally checks the entry's
// fields and the exact text captured from stdout. A null cells pointer is the sign of an entry
// without a mapping.
class SpectrumTableTest : public HistogramTest {
 protected:
  // The temporary stream is destroyed at the end of its statement, so the text is written and the
  // file closed before the path is returned. Each call overwrites the same defs.txt.
  std::string writeDefinitions(const std::string& text) {
    std::string path = home_ + "/defs.txt";
    std::ofstream(path) << text;
    return path;
  }
  static const SpectrumEntry& entry(int group, int item) {
    return gHistogram.SpectrumTable[group][item];
  }
  // Only the pointer value matters to the callers here, and they compare it on the thread that
  // changed the table, so a relaxed load is enough.
  static uint32_t* cellsAt(int group, int item) {
    return entry(group, item).cells.load(std::memory_order_relaxed);
  }
};

TEST_F(SpectrumTableTest, DefineMapsZeroesAndTraces) {
  // The size is in bytes: 1026 / 4 gives 256 whole cells. The non-zero fill makes the zeroing
  // visible, since a spectrum that was zero from the start would pass the last check without it.
  makeSpectrum("E1", 1026, 0xdeadbeef);
  netPut(gLive.trace, 1);
  StdoutCapture out;
  defineSpectrum("E1 12 63 -5 3");
  std::string text = out.text();

  const SpectrumEntry& e = entry(12, 63);
  ASSERT_NE(cellsAt(12, 63), nullptr);
  EXPECT_EQ(e.channels.load(), 256);
  EXPECT_EQ(e.offset.load(), -5);
  EXPECT_EQ(e.shift.load(), 3);
  EXPECT_STREQ(e.name, "E1");
  // The message holds the address of this run's mapping, so the expected line can only be put
  // together after the definition.
  char expected[200];
  snprintf(expected, sizeof expected,
           "Spectrum E1 0x%" PRIxPTR " 256 (group=12 item=63 offset=-5 shift=3) setup and zeroed\n",
           reinterpret_cast<uintptr_t>(cellsAt(12, 63)));
  EXPECT_EQ(text, expected);
  std::vector<uint32_t> cells = cellsOf("E1");
  ASSERT_EQ(cells.size(), 256u);  // the two extra bytes are no cell
  EXPECT_TRUE(nonZero(cells).empty());
}

struct NumberCase {
  const char* what;
  bool fromFile;
  const char* text;
  int group, item, offset, shift;
};

// The same digits give different numbers by the two ways. A file honours base prefixes, so 010 is
// 8 and 0x10 is 16. A parameter is read as decimal, so 010 is 10, while 0x10 yields 0 and stops at
// the x, which leaves the numbers after it at 0 as well.
TEST_F(SpectrumTableTest, NumbersFollowTheConversionOfEachWay) {
  const NumberCase cases[] = {
      {"octal in a file", true, "N 010 1 2 3\n", 8, 1, 2, 3},
      {"hex in a file", true, "N 0x10 0X1f -0x2 +7\n", 16, 31, -2, 7},
      {"decimal in a parameter", false, "N 010 1 2 3", 10, 1, 2, 3},
      {"hex ends a parameter", false, "N 0x10 1 2 3", 0, 0, 0, 0},
      {"missing numbers are 0", false, "N 7", 7, 0, 0, 0},
      {"fifth number ignored", true, "N 3 4 5 6 99\n", 3, 4, 5, 6},
      {"line ends are blanks", true, "N\n5\n6 7\n\n8\n", 5, 6, 7, 8},
  };
  makeSpectrum("N", 64);
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table, so a mapping found at its address was made by this
    // case.
    initSpectrumTable();
    if (c.fromFile) {
      readSpectrumDefinitions(writeDefinitions(c.text).c_str());
    } else {
      defineSpectrum(c.text);
    }
    const SpectrumEntry& e = entry(c.group, c.item);
    ASSERT_NE(cellsAt(c.group, c.item), nullptr);
    EXPECT_STREQ(e.name, "N");
    EXPECT_EQ(e.offset.load(), c.offset);
    EXPECT_EQ(e.shift.load(), c.shift);
  }
}

TEST_F(SpectrumTableTest, FileKeepsNumbersOfThePreviousDefinitionAndGoesOnAfterFailures) {
  makeSpectrum("A", 40);
  makeSpectrum("C", 40);
  makeSpectrum("D", 40);
  // B does not exist; D supplies only its group, so item, offset and shift
  // come from C; two definitions may share a line.
  std::string path = writeDefinitions("A 1 2 3 4 0\nB 5 6 7 8\nC 9 10 11 12 D 20\n");
  StdoutCapture out;
  readSpectrumDefinitions(path.c_str());
  // The failure of B costs one line of output and nothing else: C and D, which follow it in the
  // file, are still defined.
  EXPECT_EQ(out.text(), "ZIVIDA Failed to allocate space for spectrum B\n");

  EXPECT_NE(cellsAt(1, 2), nullptr);
  EXPECT_EQ(cellsAt(5, 6), nullptr);
  ASSERT_NE(cellsAt(9, 10), nullptr);
  // D gives only group 20 and takes item 10, offset 11 and shift 12 from C, so it lands at (20,
  // 10).
  ASSERT_NE(cellsAt(20, 10), nullptr);
  EXPECT_EQ(entry(20, 10).offset.load(), 11);
  EXPECT_EQ(entry(20, 10).shift.load(), 12);
  EXPECT_STREQ(entry(20, 10).name, "D");
}

TEST_F(SpectrumTableTest, MissingFileIsReported) {
  std::string path = home_ + "/none.txt";
  StdoutCapture out;
  readSpectrumDefinitions(path.c_str());
  EXPECT_EQ(out.text(), "Unable to open spectrum definition file " + path + "\n");
}

// A definition that cannot be mapped still takes away the mapping the entry had, but it does not
// touch the description. The entry goes on showing name OK, offset 7 and 16 channels, so code must
// test cells, not the name or the channel count, to learn whether an entry can be used.
TEST_F(SpectrumTableTest, FailedMappingLeavesTheEntryUnmappedWithItsNumbers) {
  defineNew("OK", 16, 3, 4, 7, 1);
  StdoutCapture out;
  defineSpectrum("GONE 3 4 9 9");
  EXPECT_EQ(out.text(), "ZIVIDA Failed to allocate space for spectrum GONE\n");
  EXPECT_EQ(cellsAt(3, 4), nullptr);
  EXPECT_STREQ(entry(3, 4).name, "OK");
  EXPECT_EQ(entry(3, 4).offset.load(), 7);
  EXPECT_EQ(entry(3, 4).channels.load(), 16);

  StdoutCapture empty;
  defineSpectrum("");
  EXPECT_EQ(empty.text(), "ZIVIDA Failed to allocate space for spectrum \n");
}

TEST_F(SpectrumTableTest, RedefiningMapsAnewAndGivesTheOldMappingBack) {
  defineNew("OLD", 8, 2, 2);
  uint32_t* old = cellsAt(2, 2);
  defineNew("NEW", 32, 2, 2);
  ASSERT_NE(cellsAt(2, 2), nullptr);
  // The addresses are sure to differ only if the old mapping still exists while the new one is
  // made. Released first, its address could be handed out again.
  EXPECT_NE(cellsAt(2, 2), old);
  EXPECT_EQ(entry(2, 2).channels.load(), 32);
  EXPECT_STREQ(entry(2, 2).name, "NEW");
  // The old address is no mapping of this process any more.
  EXPECT_EQ(sasReleaseSpecMem("OLD", old), -1);
}

// Releasing keeps the name and the channel count in the entry. The second call therefore finds (7,
// 63) again, reports it as not allocated and never gets to (1300, 63), which stays mapped until
// releaseAllSpectra.
TEST_F(SpectrumTableTest, ReleaseTakesTheFirstEntryOfANameOnly) {
  defineNew("TWICE", 8, 7, 63);
  ASSERT_EQ(setUpSpectrumEntry("TWICE", 1300, 63, 0, 0), 0);
  netPut(gLive.trace, 1);

  // The address has to be saved before the release, because the entry holds null afterwards and
  // could no longer show which mapping should be gone.
  uint32_t* firstCells = cellsAt(7, 63);
  StdoutCapture first;
  releaseSpectrum("TWICE");
  EXPECT_EQ(first.text(), "Spectrum TWICE now released\n");
  EXPECT_EQ(sasReleaseSpecMem("TWICE", firstCells), -1);  // no mapping any more
  EXPECT_EQ(cellsAt(7, 63), nullptr);
  EXPECT_NE(cellsAt(1300, 63), nullptr);
  EXPECT_STREQ(entry(7, 63).name, "TWICE");
  EXPECT_EQ(entry(7, 63).channels.load(), 8);

  StdoutCapture second;
  releaseSpectrum("TWICE");
  releaseSpectrum("twice");  // names are case-sensitive: no entry, no message
  EXPECT_EQ(second.text(), "Spectrum TWICE not released because not allocated\n");
  EXPECT_NE(cellsAt(1300, 63), nullptr);

  StdoutCapture all;
  releaseAllSpectra();
  EXPECT_EQ(all.text(), "All spectra now released\n");
  EXPECT_EQ(cellsAt(1300, 63), nullptr);
  EXPECT_STREQ(entry(1300, 63).name, "TWICE");
}

// Unlike a release, initialising also wipes the name and the numbers. The two entries are the
// first and the last of the table, so a loop that stops short at either end is noticed.
TEST_F(SpectrumTableTest, InitEmptiesEveryEntry) {
  defineNew("P", 8, 0, 0, 1, 2);
  defineNew("Q", 8, 1300, 63, 3, 4);
  netPut(gLive.trace, 1);
  StdoutCapture out;
  initSpectrumTable();
  EXPECT_EQ(out.text(), "Spectra table initialised\n");
  for (auto [g, i] : {std::pair{0, 0}, std::pair{1300, 63}}) {
    EXPECT_EQ(cellsAt(g, i), nullptr);
    EXPECT_EQ(entry(g, i).channels.load(), 0);
    EXPECT_EQ(entry(g, i).offset.load(), 0);
    EXPECT_EQ(entry(g, i).shift.load(), 0);
    EXPECT_STREQ(entry(g, i).name, "");
  }
  StdoutCapture none;
  releaseSpectrum("P");  // the name is gone with the entry
  EXPECT_EQ(none.text(), "");
}

TEST_F(SpectrumTableTest, ClearingAFullTableReleasesEveryMapping) {
  // More entries than the list of mappings awaiting release holds at once.
  makeSpectrum("MANY", 16);
  constexpr int kEntries = 4200;
  std::vector<uint32_t*> mapped;
  for (int n = 0; n < kEntries; ++n) {
    // Entry n goes to group n / 64, item n % 64, so the last one, 4199, sits at group 65, item 39.
    // The same spectrum serves all entries.
    ASSERT_EQ(setUpSpectrumEntry("MANY", n / 64, n % 64, 0, 0), 0);
    mapped.push_back(cellsAt(n / 64, n % 64));
  }
  initSpectrumTable();
  // The sample takes the first and last mappings and the pair on both sides of the 4096 boundary.
  // A result of -1 means the address is no longer a mapping of this process.
  for (int n : {0, 4095, 4096, kEntries - 1}) EXPECT_EQ(sasReleaseSpecMem("MANY", mapped[n]), -1) << n;
  EXPECT_EQ(cellsAt(kEntries / 64, kEntries % 64 - 1), nullptr);
}

// The trace level is compared with exactly 1, so level 2 is as quiet as none, even for the second
// release of T, which finds nothing allocated. The failed mapping is reported at this level too.
TEST_F(SpectrumTableTest, TraceLevelOtherThanOneHidesTraceButNotFailures) {
  makeSpectrum("T", 8);
  netPut(gLive.trace, 2);
  StdoutCapture out;
  defineSpectrum("T 1 1");
  defineSpectrum("MISSING 1 2");
  releaseSpectrum("T");
  releaseSpectrum("T");
  releaseAllSpectra();
  initSpectrumTable();
  EXPECT_EQ(out.text(), "ZIVIDA Failed to allocate space for spectrum MISSING\n");
}

struct RefusedCase {
  int group, item;
};

TEST_F(SpectrumTableTest, AddressesOutsideTheTableAreRefused) {
  makeSpectrum("R", 8);
  // The first four cases miss the table by one step on each of its four sides; the last is far
  // outside in both directions.
  const RefusedCase cases[] = {{-1, 0}, {1301, 0}, {0, 64}, {5, -1}, {100000, 100000}};
  for (const RefusedCase& c : cases) {
    StdoutCapture out;
    EXPECT_EQ(setUpSpectrumEntry("R", c.group, c.item, 0, 0), -1);
    char expected[160];
    snprintf(expected, sizeof expected,
             "Spectrum R not defined: group %d item %d outside the table (groups 0 to 1300, items 0 "
             "to 63)\n",
             c.group, c.item);
    EXPECT_EQ(out.text(), expected);
  }
  // The whole table is searched because a missing check could hit a neighbour: as a flat index,
  // (0, 64) is the place of (1, 0), and (5, -1) that of (4, 63).
  for (auto& group : gHistogram.SpectrumTable)
    for (auto& e : group) ASSERT_EQ(e.cells.load(), nullptr);
}

// A spectrum exists under the shortened name, so cutting the name to 31 characters would succeed
// without a word and count into the wrong spectrum. In a file, the numbers of the refused
// definition must also be skipped for NEXT to be read properly.
TEST_F(SpectrumTableTest, LongNamesAreRefusedWithoutDisturbingTheRest) {
  std::string longName(40, 'x');  // its first 31 characters name a real spectrum
  makeSpectrum(longName.substr(0, 31), 8);
  makeSpectrum("NEXT", 8);
  std::string expected = "Spectrum " + longName.substr(0, 31) +
                         "... not defined: a spectrum name has at most 31 characters\n";

  std::string path = writeDefinitions(longName + " 1 1 0 0\nNEXT 2 2 0 0\n");
  StdoutCapture file;
  readSpectrumDefinitions(path.c_str());
  EXPECT_EQ(file.text(), expected);
  EXPECT_EQ(cellsAt(1, 1), nullptr);
  EXPECT_NE(cellsAt(2, 2), nullptr);

  StdoutCapture parameter;
  defineSpectrum((longName + " 3 3").c_str());
  EXPECT_EQ(parameter.text(), expected);
  EXPECT_EQ(cellsAt(3, 3), nullptr);

  // Exactly 31 characters is a valid name.
  defineSpectrum((longName.substr(0, 31) + " 4 4").c_str());
  EXPECT_NE(cellsAt(4, 4), nullptr);
}

TEST_F(SpectrumTableTest, AnotherProcessSeesTheCounts) {
  defineNew("SHARED", 64, 5, 3);
  stage3(1, {0x0305, 0x0021, 0x0305, 0x0021});
  histogramFormat3(1);
  histogramFlush(1);  // as the thread does when idle and at least every 50 ms

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh mapping of the store, as a display program would make.
    uint32_t* cells = sasGetSpecMem("SHARED");
    _exit(cells != nullptr && cells[0x21] == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

// The test thread histograms board 1 like an acquisition thread: it holds
// its fill guard from call to call (no flush in between), so what it read
// of the table is kept; every change of the table must still be seen from
// the next call on.
TEST_F(SpectrumTableTest, TableChangesAreSeenByTheNextCallOfAThreadThatKeepsItsGuard) {
  defineNew("A", 16, 1, 0);
  stage3(1, {0x0001, 3});  // group 1 item 0, value 3
  histogramFormat3(1);
  releaseSpectrum("A");
  histogramFormat3(1);  // not mapped any more: counted nowhere
  defineNew("B", 16, 1, 0);
  histogramFormat3(1);
  defineNew("P", 256, 0, 0);  // the hit pattern, mapped while the thread goes on
  histogramFormat3(1);
  histogramFlush(1);
  EXPECT_EQ(nonZero(cellsOf("A")), (Cells{{3, 1}}));
  EXPECT_EQ(nonZero(cellsOf("B")), (Cells{{3, 2}}));
  EXPECT_EQ(nonZero(cellsOf("P")), (Cells{{64, 1}}));
}

// A count into a cell that a trace of the same entry overwrites later in
// the event is made first, as the data order says (the trace wins).
TEST_F(SpectrumTableTest, ATraceOverwritesTheCountsBeforeIt) {
  defineNew("S", 4, 5, 0);
  // Value 1 at (5, 0), then a 2-sample trace of group 5: 7, 8.
  stage3(1, {0x0005, 1, 0x8002, 5, 7, 8});
  histogramFormat3(1);
  histogramFlush(1);
  EXPECT_EQ(nonZero(cellsOf("S")), (Cells{{0, 7}, {1, 8}}));
}

}  // namespace
