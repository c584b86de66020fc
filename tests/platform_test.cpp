// Tests of the platform layer: bounded formatting, named events (also across
// processes), the error reporters and the priority mapping.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/flockfault.h"
#include "tests/testsupport.h"

namespace {

class PlatformTest : public ZividaHomeTest {};

TEST(BoundedFormat, CutsAfterSizeMinusOneCharacters) {
  struct Case {
    size_t size;
    const char* text;
    const char* kept;
  } cases[] = {
      {8, "short", "short"},
      {6, "exactly", "exact"},     // 5 characters kept and the NUL
      {6, "12345", "12345"},       // fits exactly
      {1, "anything", ""},         // only the NUL
      {4, "ab\n", "ab\n"},         // a line that fits keeps its newline
      {3, "ab\n", "ab"},           // a cut line loses its final newline
  };
  for (const Case& c : cases) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    size_t n = boundedFormat(buf, c.size, "%s", c.text);
    EXPECT_STREQ(buf, c.kept) << c.text << " in " << c.size;
    EXPECT_EQ(n, strlen(c.kept));
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer";
  }
}

TEST_F(PlatformTest, EventsAreTakenInTheGivenOrderAndConsumedOnce) {
  int a = eventCreate("Sig1_INT");
  int b = eventCreate("Sig1_USR1");
  int c = eventCreate("Sig1_USR2");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  int handles[] = {a, b, c};
  EXPECT_EQ(eventWaitAny(handles, 3, 1), kEventTimeout);
  // USR2 then INT set: INT wins the first wait, USR2 the next.
  ASSERT_EQ(eventSet(c), 0);
  ASSERT_EQ(eventSet(a), 0);
  EXPECT_EQ(eventWaitAny(handles, 3, 1), 0);
  EXPECT_EQ(eventWaitAny(handles, 3, 1), 2);
  EXPECT_EQ(eventWaitAny(handles, 3, 1), kEventTimeout);
  // Two sets before a wait are one signal.
  eventSet(b);
  eventSet(b);
  EXPECT_EQ(eventWaitAny(handles, 3, 1), 1);
  EXPECT_EQ(eventWaitAny(handles, 3, 1), kEventTimeout);
  // Creating again opens the same event; opening needs an existing name.
  EXPECT_EQ(eventCreate("Sig1_USR1"), b);
  EXPECT_EQ(eventOpen("Sig1_USR1"), b);
  EXPECT_EQ(eventOpen("Sig2_USR1"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, EventWaitWakesWhenAnotherThreadSets) {
  int h = eventCreate("wake");
  ASSERT_GE(h, 0);
  std::thread setter([h] {
    platformSleepMs(20);
    eventSet(h);
  });
  EXPECT_EQ(eventWaitAny(&h, 1, 10000), 0);
  setter.join();
}

TEST_F(PlatformTest, EventsWorkAcrossProcesses) {
  int ready = eventCreate("child_ready");
  int start = eventCreate("start_checks");
  int go1 = eventCreate("go_first");
  int go2 = eventCreate("go_second");
  ASSERT_GE(go2, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child maps the file anew, as another program would.
    eventsReset();
    int r = eventOpen("child_ready");
    int s = eventOpen("start_checks");
    int handles[] = {eventOpen("go_first"), eventOpen("go_second")};
    eventSet(r);
    // Every set happens before the checks begin.
    if (eventWaitAny(&s, 1, 5000) != 0) _exit(8);
    int code = 0;
    // The parent set go_second, then go_first, twice each: order wins, and
    // each event is one signal.
    if (eventWaitAny(handles, 2, 5000) != 0) code |= 1;
    if (eventWaitAny(handles, 2, 5000) != 1) code |= 2;
    if (eventWaitAny(handles, 2, 50) != kEventTimeout) code |= 4;
    _exit(code);
  }
  ASSERT_EQ(eventWaitAny(&ready, 1, 5000), 0);
  eventSet(go2);
  eventSet(go2);
  eventSet(go1);
  eventSet(go1);
  eventSet(start);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child failed checks bitmask";
}

// Slots of a process that has ended are free again, and a created event
// starts unset even when its slot or its name was set before.
TEST_F(PlatformTest, SlotsOfEndedProcessesAreReusedAndCreatedEventsStartUnset) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    eventsReset();
    // Fill every slot and leave them set: only the end frees them.
    int made = 0;
    for (int i = 0; i < 1000; ++i) {
      int h = eventCreate(("Child" + std::to_string(i)).c_str());
      if (h < 0) break;
      eventSet(h);
      ++made;
    }
    _exit(made >= 3 && errno == ENOSPC ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child filled the table";
  eventsReset();
  for (const char* name : {"Sig1_INT", "Sig1_USR1", "Sig1_USR2", "Child0"}) {
    int h = eventCreate(name);
    ASSERT_GE(h, 0) << name << ": the ended process's slots are free";
    EXPECT_EQ(eventWaitAny(&h, 1, 1), kEventTimeout) << name << " starts unset";
  }
  int h = eventCreate("Sig1_USR1");
  eventSet(h);
  EXPECT_EQ(eventCreate("Sig1_USR1"), h);
  EXPECT_EQ(eventWaitAny(&h, 1, 1), kEventTimeout) << "created again: unset again";
}

// The run directory: created 0700, files opened only when they are
// regular files of ours without other links, never through a link.
TEST_F(PlatformTest, RunDirectoryFilesAreCheckedAfterOpening) {
  std::string dir = home_ + "/run";
  platformSetHome(dir);
  ASSERT_GE(platformHomeFd(true), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(symlink("/etc/hostname", (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  int fd = platformOpenFile("file", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(link((dir + "/file").c_str(), (dir + "/second").c_str()), 0);
  struct Case {
    const char* leaf;
    int flags;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {"link", O_RDWR | O_CREAT, EPERM, "is refused: it is a symbolic link"},
      {"sub", O_RDONLY, EPERM, "it is a directory, not a regular file"},
      {"fifo", O_WRONLY, EPERM, "it is a FIFO, not a regular file"},
      {"second", O_RDWR, EPERM, "it has other hard links"},
      {"absent", O_RDWR, ENOENT, "does not exist"},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(platformOpenFile(c.leaf, c.flags), -1) << c.leaf;
    EXPECT_EQ(errno, c.error) << c.leaf;
    EXPECT_NE(std::string(platformProblemText()).find(dir + "/" + c.leaf), std::string::npos)
        << platformProblemText();
    EXPECT_NE(std::string(platformProblemText()).find(c.text), std::string::npos)
        << platformProblemText();
  }
  platformSetHome(home_);
}

TEST_F(PlatformTest, EventNamesAndHandlesAreChecked) {
  EXPECT_EQ(eventCreate(std::string(32, 'n').c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(eventCreate(std::string(31, 'n').c_str()) >= 0, true);
  EXPECT_EQ(eventSet(200), -1);
  int bad = 999;
  EXPECT_EQ(eventWaitAny(&bad, 1, 1), kEventFailed);
}

// A lock of the events file that fails is said and never left held: the
// opening that cannot lock or unlock fails as a whole (and leaves nothing
// open), a create whose unlock fails keeps its event and lets the lock go
// with the open file that held it; later creates lock and unlock as usual.
TEST_F(PlatformTest, FailedLocksOfTheEventsFileAreSaidAndNeverLeftHeld) {
  const std::string path = platformPath("events");
  struct Case {
    const char* what;
    int operation;
    int skip;          // calls of the operation before the one that fails
    bool created;      // the create still gives its event
    const char* said;
  } cases[] = {
      {"open, lock", LOCK_EX, 0, false, "Cannot lock"},
      {"open, unlock", LOCK_UN, 0, false, "Cannot unlock"},
      {"create, lock", LOCK_EX, 0, false, "Cannot lock"},
      {"create, unlock", LOCK_UN, 0, true, "Cannot unlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The open cases start unmapped; the create cases with the file mapped.
    eventsReset();
    if (c.what[0] == 'c') {
      ASSERT_GE(eventCreate("Mapped"), 0);
    }
    StderrCapture err;
    flockFailNext(c.operation, ENOLCK, c.skip);
    errno = 0;
    int h = eventCreate("Locked");
    int error = errno;
    EXPECT_TRUE(flockFaultTaken());
    EXPECT_NE(err.text().find(std::string(c.said) + " events file " + path + ": " +
                              systemErrorText(ENOLCK)),
              std::string::npos);
    EXPECT_TRUE(flockFree(path.c_str())) << "the lock is not left held";
    if (c.created) {
      ASSERT_GE(h, 0);
      EXPECT_EQ(eventSet(h), 0);
      EXPECT_EQ(eventWaitAny(&h, 1, 0), 0);
    } else {
      EXPECT_EQ(h, -1);
      EXPECT_EQ(error, ENOLCK);
    }
    int again = eventCreate("Again");
    EXPECT_GE(again, 0);
    EXPECT_TRUE(flockFree(path.c_str()));
  }
}

std::string gSinkText;
int gSinkSource = 0, gSinkClass = 0;
void sink(int source, int cls, const char* text) {
  gSinkSource = source;
  gSinkClass = cls;
  gSinkText = text;
}

TEST(ErrorReporters, FormatTheLineAndLogOnlyFromTheLoggingReporter) {
  platformSetErrorLogSink(sink);
  gSinkText.clear();
  std::string expected = "wait error failed with error " + std::to_string(ENOENT) + ": " +
                         systemErrorText(ENOENT) + "\n";
  {
    StdoutCapture out;
    errno = ENOENT;
    reportSystemError("wait error");
    EXPECT_EQ(out.text(), expected);
  }
  EXPECT_EQ(gSinkText, expected);
  EXPECT_EQ(gSinkSource, 9);
  EXPECT_EQ(gSinkClass, 5);
  gSinkText.clear();
  {
    StdoutCapture out;
    errno = EPERM;
    reportSystemErrorToConsole("SetThreadPriority");
    EXPECT_EQ(out.text(), "SetThreadPriority failed with error " + std::to_string(EPERM) + ": " +
                              systemErrorText(EPERM) + "\n");
  }
  EXPECT_TRUE(gSinkText.empty());
  // The logging reporter cuts its line at 159 characters.
  {
    StdoutCapture out;
    errno = ENOENT;
    reportSystemError(std::string(300, 'w').c_str());
    EXPECT_EQ(out.text(), std::string(159, 'w'));
  }
  EXPECT_EQ(gSinkText.size(), 159u);
  platformSetErrorLogSink(nullptr);
}

TEST(Priorities, MapToNiceValuesAboveTheStartingOne) {
  platformInitPriorities();
  int base = getpriority(PRIO_PROCESS, 0);
  std::thread t([base] {
    ASSERT_EQ(platformSetCurrentThreadPriority(ThreadPriority::OneStepBelow), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, platformThreadId()), std::min(base + 5, 19));
  });
  t.join();
  struct Arg {
    std::atomic<int> go{0};
  } arg;
  PlatformThread* th = platformThreadCreate(
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        while (a->go.load() == 0) platformYield();
      },
      &arg);
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(platformThreadSetPriority(th, ThreadPriority::BelowNormalClass), 0);
  arg.go.store(1);
  EXPECT_EQ(platformThreadJoin(th), 0);
}

TEST(ByteOrder, LittleAndBigEndianRoundTrip) {
  uint8_t b[4];
  putLE32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(getLE32(b), 0x11223344u);
  putBE32(b, 0x19062002);
  EXPECT_EQ(b[0], 0x19);
  EXPECT_EQ(b[3], 0x02);
  EXPECT_EQ(getBE32(b), 0x19062002u);
  putLE16(b, 0xFFFE);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(getLE16(b), 0xFFFE);
  putBE16(b, 0x0102);
  EXPECT_EQ(getBE16(b), 0x0102);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Folding of repeated reports                                               */
/* ------------------------------------------------------------------------ */

namespace {

std::vector<std::string> gFoldLog;
void foldLogInto(int source, int messageClass, const char* text) {
  gFoldLog.push_back(std::to_string(source) + "/" + std::to_string(messageClass) + " " + text);
}

}  // namespace

// A burst of one report from one place: the first kFoldBurst are shown,
// the rest counted, and the summary goes to the place's own stream and log
// with the count; another place, or another text, is not folded with it.
TEST_F(PlatformTest, RepeatedReportsFoldIntoOneCountedLine) {
  gFoldLog.clear();
  const FoldPlace ch1{2, 1, 1, 11, 5, foldLogInto};
  const FoldPlace ch2{2, 2, 2, 11, 5, foldLogInto};
  int shown = 0;
  for (int i = 0; i < 40; ++i) shown += foldAdmit(ch1, "connect() failed:  ");
  EXPECT_EQ(shown, kFoldBurst);
  EXPECT_TRUE(foldAdmit(ch2, "connect() failed:  ")) << "another channel";
  EXPECT_TRUE(foldAdmit(ch1, "send() failed: ")) << "another text";
  std::string err;
  {
    StderrCapture capture;
    foldFlush(false);  // nothing due yet
    foldFlush(true);
    err = capture.text();
  }
  EXPECT_EQ(err, "1: connect() failed: ... repeated 35 times in the last 1 s\n");
  ASSERT_EQ(gFoldLog.size(), 1u);
  EXPECT_EQ(gFoldLog[0], "11/5 connect() failed: ... repeated 35 times in the last 1 s");
  // Still repeating: counted on, not shown again in full.
  EXPECT_FALSE(foldAdmit(ch1, "connect() failed:  "));
  {
    StderrCapture capture;
    foldFlush(true);
    EXPECT_EQ(capture.text(), "1: connect() failed: ... repeated 1 times in the last 1 s\n");
  }
}

// The logging error reporter folds as well: a failing wait reported on
// every pass of a loop reaches the console and the logger a few times only.
TEST_F(PlatformTest, SystemErrorReportsFold) {
  gFoldLog.clear();
  platformSetErrorLogSink(foldLogInto);
  std::string out;
  {
    StdoutCapture capture;
    for (int i = 0; i < 1000; ++i) {
      errno = EBADF;
      reportSystemError("wait error");
    }
    foldFlush(true);
    out = capture.text();
  }
  platformSetErrorLogSink(nullptr);
  std::string line = "wait error failed with error 9: " + systemErrorText(EBADF);
  EXPECT_EQ(out, [&] {
    std::string s;
    for (int i = 0; i < kFoldBurst; ++i) s += line + "\n";
    return s + line + " ... repeated 995 times in the last 1 s\n";
  }());
  EXPECT_EQ(gFoldLog.size(), static_cast<size_t>(kFoldBurst) + 1);
}
