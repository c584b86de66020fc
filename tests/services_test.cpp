// Tests of the run-control services: the NetVar store, the message logger
// and the spectrum memory service, each in a run directory of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "services/waveforms.h"
#include "tests/flockfault.h"
#include "tests/testsupport.h"

namespace {

class ServicesTest : public ZividaHomeTest {};

TEST_F(ServicesTest, IntsAreCreatedOnFirstUseAndSharedThroughTheirAddress) {
  int v = 99;
  EXPECT_EQ(readNetInt("DACQ_Trace", 0, 1, &v), 0);
  EXPECT_EQ(v, 0) << "a variable never set reads 0";
  // The address leads into the store itself, so values pass both ways without further calls: an
  // assignment shows in the cell, and a put into the cell shows in the next read.
  int* cell = getNetIntMem("DACQ_Trace");
  EXPECT_EQ(assignNetInt("DACQ_Trace", 0, 1, 7), 0);
  EXPECT_EQ(netGet(cell), 7);
  netPut(cell, -3);
  readNetInt("DACQ_Trace", 0, 1, &v);
  EXPECT_EQ(v, -3);
  EXPECT_EQ(getNetIntMem("DACQ_Trace"), cell) << "the address stays the same";
  int* e5 = getNetIntArrayMem("DACQ_Stats", 5);
  int* e6 = getNetIntArrayMem("DACQ_Stats", 6);
  EXPECT_EQ(e6 - e5, 1);
  // Element 127 is the last one of an array. Counted from e5 it lies at 127 - 5 = 122, which shows
  // that the elements are contiguous.
  netPut(getNetIntArrayMem("DACQ_Stats", 127), 42);
  EXPECT_EQ(netGet(e5 + 122), 42);
}

TEST_F(ServicesTest, StringsAreCutToTheCallersBuffer) {
  std::string longText(300, 'a');
  EXPECT_EQ(assignNetString("TS_Server", longText.c_str()), 0);
  char buf[32];
  // Filled with a visible character, so that a missing terminator would not pass by luck on a
  // zeroed buffer. A length of 31 in 32 bytes means the text was cut and ended properly.
  memset(buf, 'z', sizeof buf);
  char guard[8];
  memset(guard, 'g', sizeof guard);
  readNetString("TS_Server", 0, 1, buf, sizeof buf);
  EXPECT_EQ(strlen(buf), 31u);
  EXPECT_EQ(std::string(guard, 8), std::string(8, 'g'));
  char* storage = getNetStringMem("TS_Server");
  // The 300 characters are cut twice: once when stored, to kNetStringSize - 1, and again for a
  // reader with a smaller buffer. Neither cut is reported as an error, as the assignment returns
  // 0.
  EXPECT_EQ(strlen(storage), static_cast<size_t>(kNetStringSize - 1));
  // A direct write into the storage is seen by the next readNetString, so readers work on the
  // store and not on a copy of their own.
  strcpy(storage, "localhost");
  readNetString("TS_Server", 0, 1, buf, sizeof buf);
  EXPECT_STREQ(buf, "localhost");
  readNetString("EB_Server", 0, 1, buf, sizeof buf);
  EXPECT_STREQ(buf, "") << "an unset string reads as empty";
}

TEST_F(ServicesTest, BadNamesAndKindsAreRefusedNotTruncated) {
  std::string name32(32, 'N');
  StderrCapture err;
  // Names have at most 31 characters. A longer one is refused, because cutting it could make two
  // different names share one variable.
  EXPECT_EQ(assignNetInt(name32.c_str(), 0, 1, 5), -1);
  EXPECT_FALSE(netvarFind(name32.substr(0, 31).c_str(), nullptr))
      << "a long name must not land in its 31-character prefix";
  // A variable keeps the kind it was created with. Reading this string as an int fails and also
  // sets the result to 0, so the caller is not left with its old value of 1.
  assignNetString("Text", "x");
  int v = 1;
  EXPECT_EQ(readNetInt("Text", 0, 1, &v), -1);
  EXPECT_EQ(v, 0);
  int* fallback = getNetIntMem("Text");
  ASSERT_NE(fallback, nullptr) << "callers never get null";
  EXPECT_NE(err.text().find("is a string, not an int"), std::string::npos);
}

TEST_F(ServicesTest, BlocksAndListing) {
  EXPECT_EQ(assignNetBlock("EXEC_Response", 0, 4000, 0), 0);
  EXPECT_NE(getNetBlockMem("EXEC_Response"), nullptr);
  // Looking up a block does not create it, unlike the address operations for ints and strings. The
  // list of two entries below confirms that nothing was added, and it comes in order of creation.
  EXPECT_EQ(getNetBlockMem("NoSuchBlock"), nullptr);
  assignNetInt("A", 0, 1, 1);
  auto list = netvarList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "EXEC_Response");
  EXPECT_EQ(list[0].kind, NetKind::Block);
  EXPECT_EQ(list[0].size, 4000);
  EXPECT_EQ(list[1].kind, NetKind::Int);
}

TEST_F(ServicesTest, StoreIsPrivateAndAnotherProcessSeesTheValues) {
  assignNetInt("Shared", 0, 1, 1234);
  struct stat st;
  ASSERT_EQ(stat(platformPath("netvars").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home_.c_str(), &st), 0);
  // Taken before the fork, so the check after waitpid shows that the child's write reaches an
  // address the parent already held.
  int* cell = getNetIntMem("Shared");
  pid_t pid = fork();
  if (pid == 0) {
    // The child drops the store it inherited, so its next access opens the file by its path, as an
    // unrelated process would.
    netvarClose();
    int v = 0;
    readNetInt("Shared", 0, 1, &v);
    assignNetInt("FromChild", 0, 1, v + 1);
    netPut(getNetIntMem("Shared"), 77);
    // _exit ends the child without running the test framework or exit handlers a second time. The
    // parent learns the outcome through the exit status.
    _exit(v == 1234 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(netGet(cell), 77);
  int v = 0;
  readNetInt("FromChild", 0, 1, &v);
  EXPECT_EQ(v, 1235);
}

TEST_F(ServicesTest, StoreOfAnotherLayoutIsRefused) {
  assignNetInt("X", 0, 1, 1);
  // The layout is checked on opening, so the store has to be closed before the file is altered;
  // the next open then meets the changed header.
  netvarClose();
  int fd = open(platformPath("netvars").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t version = 99;
  // The layout version is the 4-byte word at offset 4. After the refused open, reads fail too
  // instead of using a store whose layout is not known.
  ASSERT_EQ(pwrite(fd, &version, 4, 4), 4);
  close(fd);
  StderrCapture err;
  EXPECT_EQ(netvarOpen(), -1);
  int v = 5;
  EXPECT_EQ(readNetInt("X", 0, 1, &v), -1);
  EXPECT_NE(err.text().find("another version of the layout"), std::string::npos);
  // A file of the wrong size as well.
  netvarClose();
  ASSERT_EQ(truncate(platformPath("netvars").c_str(), 100), 0);
  EXPECT_EQ(netvarOpen(), -1);
}

TEST_F(ServicesTest, LoggerWritesOneEscapedLinePerMessage) {
  msgDefineMessage(0, 9, 3, 0, "ZIVIDA Data Acquisition Program Release 4.x starting\n");
  // Trailing line ends are dropped, and other control characters are written as visible escapes:
  // the tab becomes a backslash and a t, byte 1 becomes \x01. The next message has a newline
  // inside, which turns into " | ", and a backslash, which is doubled. So one message can never
  // look like two lines.
  msgDefineMessage(0, 11, 5, 0, "tab\there\x01\r\n\n");
  msgDefineMessage(0, 4, 7, 0, "first\nsecond\\");
  auto lines = splitLines(readFile(platformPath("messages.log")));
  ASSERT_EQ(lines.size(), 3u);
  // A line begins with a time stamp of 24 characters, with its T at index 10. The other checks
  // skip it with substr(24), because its value changes from run to run.
  EXPECT_EQ(lines[0].size(), 24u + strlen(" source=program class=info ") +
                                 strlen("ZIVIDA Data Acquisition Program Release 4.x starting"));
  EXPECT_NE(lines[0].find(" source=program class=info ZIVIDA Data"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 8), "starting") << "no \\n left at the end";
  EXPECT_EQ(lines[0][10], 'T');
  EXPECT_EQ(lines[1].substr(24), " source=transfer class=error tab\\there\\x01");
  // Sources and classes it does not know keep their numbers.
  EXPECT_EQ(lines[2].substr(24), " source=4 class=7 first | second\\\\");
}

TEST_F(ServicesTest, ConcurrentLoggersNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::string text(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) msgDefineMessage(0, 9, 3, 0, text.c_str());
    });
  for (auto& th : threads) th.join();
  auto lines = splitLines(readFile(platformPath("messages.log")));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // The text has no spaces, so it starts after the last one. Each thread writes 200 times its
    // own letter; mixed writes would show as another length or a second letter. The count of 4 *
    // 200 = 800 lines shows that none was lost.
    std::string text = line.substr(line.rfind(' ') + 1);
    ASSERT_EQ(text.size(), 200u);
    EXPECT_EQ(text, std::string(200, text[0]));
  }
}

// The length limit is 31 characters, tried with the last two names of 31 and 32. The lookup must
// refuse the same names as the check, since a name becomes a file in the spectra directory and a
// slash or leading dots could lead out of it.
TEST_F(ServicesTest, SpectrumNamesMustBePlainFileNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"Stat", true},        {"a.b", true},   {"", false},   {".hidden", false},
               {"..", false},          {"a/b", false},  {"../x", false},
               {"abcdefghijklmnopqrstuvwxyz01234", true},
               {"abcdefghijklmnopqrstuvwxyz012345", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sasValidName(c.name), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(sasGetSpecMem(c.name), nullptr) << c.name;
    }
  }
}

TEST_F(ServicesTest, SpectraAreMappedSharedWithTheirLength) {
  // The length is in bytes and need not be a multiple of 4: 1026 bytes are 256 whole cells and 2
  // bytes over. Index 255 is therefore the last cell that may be used.
  ASSERT_EQ(sasCreateSpectrum("S1", 1026), 0);
  EXPECT_EQ(sasCreateSpectrum("S1", 16), -1) << "an existing spectrum is not made again";
  EXPECT_EQ(sasGetSpecMem("Missing"), nullptr);
  uint32_t* cells = sasGetSpecMem("S1");
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(sasGetSpecLen("S1"), 1026u);
  cells[255] = 0xDEADBEEF;
  uint32_t* again = sasGetSpecMem("S1");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[255], 0xDEADBEEFu) << "mappings share the cells";
  std::string bytes = readFile(platformPath("spectra") + "/S1");
  ASSERT_EQ(bytes.size(), 1026u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[255 * 4]), 0xEF) << "cells are little-endian in the file";
  // A release goes by name and address together, so each mapping is given back on its own:
  // releasing cells leaves again mapped, and the second release of cells fails.
  EXPECT_EQ(sasReleaseSpecMem("S1", cells), 0);
  EXPECT_EQ(sasReleaseSpecMem("S1", cells), -1) << "released once only";
  EXPECT_EQ(sasReleaseSpecMem("S1", again), 0);
  auto names = sasListSpectra();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "S1");
  EXPECT_EQ(sasDeleteSpectrum("S1"), 0);
  EXPECT_EQ(sasGetSpecLen("S1"), 0u);
}

TEST_F(ServicesTest, LocalCellsStandInForTheStoreInTests) {
  setCfg(gSettings.ebPort, 7);  // the reset puts the copies back
  // Every live variable gets a cell outside the store and the settings copies return to their
  // initial values, so the 7 set above reads as 0. Two variables must not share a cell, or a put
  // to one would change the other.
  settingsUseLocalCells();
  netPut(gLive.trace, 1);
  EXPECT_EQ(netGet(gLive.trace), 1);
  EXPECT_NE(gLive.trace, gLive.alive);
  EXPECT_EQ(cfg(gSettings.ebPort), 0);
  // Binding moves this one variable from its local cell to the store. The pointer in gLive
  // changes, so an address kept from before would no longer be the live one.
  settingsBind(*findNetVar("DACQ_Trace"));
  netPut(gLive.trace, 2);
  int v = 0;
  readNetInt("DACQ_Trace", 0, 1, &v);
  EXPECT_EQ(v, 2);
}

// A lock of the store that fails is said and never left held. Opening
// fails as a whole when it cannot lock or unlock (nothing stays open); an
// addition that cannot lock creates nothing; one whose unlock fails keeps
// its variable and lets the lock go with the open file that held it, and
// later additions lock and unlock as usual.
TEST_F(ServicesTest, FailedLocksOfTheStoreAreSaidAndNeverLeftHeld) {
  const std::string path = platformPath("netvars");
  struct Case {
    const char* what;
    bool open;       // the store is closed before: the opening fails
    int operation;
    int result;      // of assignNetInt
    const char* said;
  } cases[] = {
      {"open, lock", true, LOCK_EX, -1, "Cannot lock NetVar store "},
      {"open, unlock", true, LOCK_UN, -1, "Cannot unlock NetVar store "},
      {"add, lock", false, LOCK_EX, -1, "Cannot lock NetVar store "},
      {"add, unlock", false, LOCK_UN, 0, "Cannot unlock NetVar store "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes sure the store is open and in order before the fault is set. The fault then hits the
    // operation named in the case and not some earlier lock.
    ASSERT_EQ(assignNetInt("Before", 0, 1, 1), 0);
    // With the store closed, the assignment below has to open it first and meets the fault there;
    // otherwise it meets the fault while adding the variable.
    if (c.open) netvarClose();
    // A new name for each case, because the lock under test belongs to adding a variable and an
    // existing one would not be added again.
    const std::string name = "Locked" + std::to_string(n++);
    StderrCapture err;
    flockFailNext(c.operation, ENOLCK);
    EXPECT_EQ(assignNetInt(name.c_str(), 0, 1, 41), c.result);
    // Shows that the call really reached the failing operation; without it a path that never locks
    // would pass unnoticed.
    EXPECT_TRUE(flockFaultTaken());
    EXPECT_NE(err.text().find(c.said + path + ": " + systemErrorText(ENOLCK)), std::string::npos)
        << err.text();
    EXPECT_TRUE(flockFree(path.c_str())) << "the lock is not left held";
    // The variable exists exactly when the assignment succeeded. A failed unlock comes after the
    // addition, so that case alone returns 0 and keeps its variable.
    EXPECT_EQ(netvarFind(name.c_str(), nullptr), c.result == 0);
    // Later additions lock and unlock as usual.
    EXPECT_EQ(assignNetInt((name + "_after").c_str(), 0, 1, 42), 0);
    EXPECT_TRUE(flockFree(path.c_str()));
    int v = 0;
    EXPECT_EQ(readNetInt((name + "_after").c_str(), 0, 1, &v), 0);
    EXPECT_EQ(v, 42);
  }
}

// The address operations never give null: a variable that cannot be had
// gets a stand-in cell after its message, and every stand-in is counted.
TEST_F(ServicesTest, StandInCellsAreCounted) {
  // The counter runs for the whole process, so the test compares differences and not absolute
  // values.
  const int before = netvarStandInCells();
  StderrCapture err;
  // Three ways to fail: a name with a space, an index one past the last element, and an empty
  // name. All three must still give an address that can be written to.
  int* cell = getNetIntMem("two words");
  int* element = getNetIntArrayMem("DACQ_Stats", kNetArrayLength);
  char* text = getNetStringMem("");
  ASSERT_NE(cell, nullptr);
  ASSERT_NE(element, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(cell, element) << "each failure gets a cell of its own while they last";
  EXPECT_TRUE(netvarContains(cell, 4));
  EXPECT_EQ(netvarStandInCells() - before, 3);
  EXPECT_NE(err.text().find("NetVar DACQ_Stats has no element 128"), std::string::npos);
  EXPECT_EQ(getNetIntMem("Fine") != nullptr, true);
  EXPECT_EQ(netvarStandInCells() - before, 3) << "a variable that is had is no stand-in";
}

}  // namespace

// A full log is renamed to messages.log.1 and a new one begins: together
// the two files hold the latest lines without a gap, and neither grows
// beyond the limit by more than a line.
TEST_F(ServicesTest, LogRotatesToOneOlderFile) {
  // A small limit makes the log rotate several times within the test. A line takes about 63 bytes:
  // 24 of time stamp, 27 of source and class, up to 11 of message and the newline. So one file
  // holds some 65 lines.
  msgSetRotationBytesForTest(4096);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(msgDefineMessage(0, 9, 3, 0, ("message " + std::to_string(i)).c_str()), 0);
  std::string older = readFile(home_ + "/messages.log.1");
  std::string now = readFile(home_ + "/messages.log");
  ASSERT_FALSE(older.empty());
  EXPECT_LT(older.size(), 4096u + 100);
  EXPECT_LT(now.size(), 4096u);
  // The older file comes first, so that the lines stand in the order they were written.
  std::vector<std::string> lines = splitLines(older + now);
  ASSERT_GT(lines.size(), 40u);
  for (size_t k = 0; k < lines.size(); ++k) {
    // The last line must be message 499, so with n lines left the first is 500 - n: 80 lines would
    // begin at 420. A gap or a swap at the rotation breaks the sequence.
    std::string expected = "message " + std::to_string(500 - lines.size() + k);
    ASSERT_EQ(lines[k].substr(lines[k].size() - expected.size()), expected) << k;
  }
  struct stat st;
  ASSERT_EQ(stat((home_ + "/messages.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A rotation that cannot be made (messages.log.1 is a directory) is said
// once, and every line still reaches the log, which goes on growing; once
// the obstacle is gone, the next full log rotates again.
TEST_F(ServicesTest, AFailedRotationIsSaidOnceAndLosesNoLine) {
  msgSetRotationBytesForTest(4096);
  // A file cannot be renamed onto a directory, so each attempt to rotate fails while the log
  // itself stays writable.
  ASSERT_EQ(mkdir((home_ + "/messages.log.1").c_str(), 0700), 0);
  std::string said;
  {
    StderrCapture err;
    for (int i = 0; i < 500; ++i)
      ASSERT_EQ(msgDefineMessage(0, 9, 3, 0, ("message " + std::to_string(i)).c_str()), 0);
    said = err.text();
  }
  const std::string line = "messages.log cannot be rotated (renaming it to messages.log.1: ";
  ASSERT_NE(said.find(line), std::string::npos) << said;
  // Finding the same position from both ends means that the text occurs once.
  EXPECT_EQ(said.find(line), said.rfind(line)) << "said once, not at every line: " << said;
  std::vector<std::string> lines = splitLines(readFile(home_ + "/messages.log"));
  // All 500 lines are in the one file, in order, though it has grown far beyond the limit. A
  // failed rotation must neither drop the line that set it off nor empty the log.
  ASSERT_EQ(lines.size(), 500u);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string expected = " message " + std::to_string(k);
    ASSERT_EQ(lines[k].substr(lines[k].size() - expected.size()), expected) << k;
  }
  ASSERT_EQ(rmdir((home_ + "/messages.log.1").c_str()), 0);
  // The log is far over its limit by now, so without a rotation messages.log could not end below
  // 4096 bytes. These 100 lines add about 5700 bytes, enough to fill a fresh log once more.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(msgDefineMessage(0, 9, 3, 0, "after"), 0);
  EXPECT_GT(readFile(home_ + "/messages.log.1").size(), 4096u) << "rotated once it could";
  EXPECT_LT(readFile(home_ + "/messages.log").size(), 4096u);
}

/* ------------------------------------------------------------------------ */
/* Waveforms                                                                 */
/* ------------------------------------------------------------------------ */

class WaveformsTest : public ZividaHomeTest {
 protected:
  // The waveform file stays open beyond a single test, so it is closed here before the base class
  // takes down the directory it lies in.
  void TearDown() override {
    waveformsClose();
    ZividaHomeTest::TearDown();
  }
  std::string path() const { return home_ + "/waveforms"; }
  // Overwrites bytes of the file at offset.
  void poke(size_t offset, const void* bytes, size_t n) {
    int fd = open(path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    close(fd);
  }
  // The file is one header followed by slots of equal size, in the order of channelHitsIndex. The
  // damage test adds field offsets to this to reach single words of a slot.
  static size_t slotOffset(int board, int channel) {
    return sizeof(WaveformHeader) + channelHitsIndex(board, channel) * sizeof(WaveformSlot);
  }
};

TEST_F(WaveformsTest, AnArmedChannelKeepsItsNextTraceOnce) {
  Waveform w;
  std::string why;
  // The result has three values: 1 for a trace, 0 for none yet, and -1 for a fault explained in
  // why. Having no file at all counts as no trace and not as a fault.
  EXPECT_EQ(waveformRead(2, 5, &w, &why), 0) << "no file yet";
  ASSERT_EQ(waveformsOpen(), 0);
  EXPECT_FALSE(waveformWanted(2, 5)) << "nothing armed before the first arming";
  waveformsArmAll();
  ASSERT_TRUE(waveformWanted(2, 5));
  std::vector<uint16_t> samples(1500);
  // Values that rise by 3 tell where a sample came from: index 1023 must read 3069. Had the end of
  // the trace been kept instead of the start, it would be larger.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 3);
  waveformCapture(2, 5, 0xABCDEF012345ull, 1000, 77, samples.data(), 1500);
  EXPECT_FALSE(waveformWanted(2, 5)) << "disarmed by the capture";
  EXPECT_TRUE(waveformWanted(2, 6));
  ASSERT_EQ(waveformRead(2, 5, &w, &why), 1) << why;
  EXPECT_EQ(w.timestamp, 0xABCDEF012345ull);
  EXPECT_EQ(w.trailer1, 1000u);
  EXPECT_EQ(w.trailer2, 77u);
  // The trace's full length is recorded although fewer samples are stored, so a reader can tell
  // that the trace was cut.
  EXPECT_EQ(w.traceSamples, 1500u);
  ASSERT_EQ(w.samples.size(), kWaveformSamplesMax);  // the first ones of a longer trace
  EXPECT_EQ(w.samples[1023], 1023 * 3);
  EXPECT_GT(w.capturedNs, 0);
  EXPECT_EQ(waveformRead(2, 6, &w, &why), 0);
  // A board or channel outside the range is a fault and gives -1, unlike channel 6 above, which
  // exists and merely has no trace.
  EXPECT_EQ(waveformRead(9, 0, &w, &why), -1);
  EXPECT_EQ(waveformRead(1, 16, &w, &why), -1);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file has its full size from the opening on, with room for all channels, and does not grow
  // with the captures.
  EXPECT_EQ(static_cast<size_t>(st.st_size), kWaveformFileBytes);
}

// The file belongs to the run directory: whatever is in it, a reader says
// no trace or why, never reads past a slot and never crashes.
TEST_F(WaveformsTest, DamagedFilesAreRefusedByTheReader) {
  ASSERT_EQ(waveformsOpen(), 0);
  waveformsArmAll();
  uint16_t s[4] = {1, 2, 3, 4};
  waveformCapture(1, 0, 5, 6, 7, s, 4);
  Waveform w;
  std::string why;
  ASSERT_EQ(waveformRead(1, 0, &w, &why), 1) << why;
  const size_t at = slotOffset(1, 0);
  struct Damage {
    size_t offset;
    uint32_t value;
    const char* says;
  };
  const Damage damages[] = {
      {0, 0x12345678, "not of this layout"},             // magic
      {12, 4096, "not of this layout"},                  // slot size
      {at + 4, 3, "is damaged"},                         // another board's slot
      {at + 12, kWaveformSamplesMax + 1, "is damaged"},  // more samples than a slot holds
      {at + 12, 9, "is damaged"},                        // more than the trace had
      {at + 0, 7, "being written"},                      // never completes
  };
  for (const Damage& d : damages) {
    uint8_t keep[4];
    int fd = open(path().c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, keep, 4, static_cast<off_t>(d.offset)), 4);
    close(fd);
    // One word is damaged at a time and put back afterwards. The read that must succeed at the end
    // of the loop shows that the next case starts from a good file.
    poke(d.offset, &d.value, 4);
    EXPECT_EQ(waveformRead(1, 0, &w, &why), -1) << d.offset;
    EXPECT_NE(why.find(d.says), std::string::npos) << why;
    poke(d.offset, keep, 4);
    ASSERT_EQ(waveformRead(1, 0, &w, &why), 1) << why;
  }
  // Cut short: the slot is not there to read.
  ASSERT_EQ(truncate(path().c_str(), static_cast<off_t>(at + 100)), 0);
  // The cut leaves the header and the first 100 bytes of the slot, so the reader has to compare
  // the slot's end with the file size and not just its start.
  EXPECT_EQ(waveformRead(1, 0, &w, &why), -1);
  EXPECT_NE(why.find("shorter"), std::string::npos) << why;
  // A link in its place is not followed.
  waveformsClose();
  unlink(path().c_str());
  const std::string other = home_ + "/other";
  // The link leads to an ordinary file that exists, so a refusal can come from the link itself and
  // not from a missing target.
  ASSERT_EQ(close(open(other.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(symlink(other.c_str(), path().c_str()), 0);
  // To the reader a link counts as no file, hence 0 and not -1. The writer reports an error
  // instead, because it must not write into whatever the link leads to.
  EXPECT_EQ(waveformRead(1, 0, &w, &why), 0);
  StderrCapture quiet;
  EXPECT_NE(waveformsOpen(), 0) << "the writer refuses the link too";
}
