// Spectrum definition files that would hold the main thread or flood the
// console, sent as action 4 straight through the NetVars and the signal
// event (as any run control can, without zivida-ctl's own checks): a FIFO
// and a link to one, /dev/zero, a file far too large, a file of 4 million
// lines and a file of endless bad definitions. Each must be answered at
// once, print a bounded number of lines, and leave the program working.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/system_support.h"

namespace {

class DefinitionFileFaultTest : public RunSystemTest {
 protected:
  // Action 4 with path, answered within a few seconds; the console lines it
  // drew.
  std::string readDefinitions(const std::string& path) {
    const size_t before = dacq_.output().size();
    EXPECT_TRUE(sendAction(2, 4, path.c_str(), 10000)) << "action 4 of " << path << " unanswered";
    platformSleepMs(100);
    return dacq_.output().substr(before);
  }
};

TEST_F(DefinitionFileFaultTest, FifoDeviceHugeAndEndlessFilesAreAnsweredAndBounded) {
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=3,hits=1000"));
  ASSERT_EQ(ctl({"spectrum", "create", "Pattern", "65536"}), 0);
  ASSERT_EQ(ctl({"setup"}), 0);

  const std::string fifo = home_ + "/defs.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = home_ + "/defs.link";
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  const std::string huge = home_ + "/huge.defs";
  {
    std::ofstream f(huge);
  }
  ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 32), 0);  // sparse: no disk used
  const std::string lines = home_ + "/lines.defs";
  {
    std::ofstream f(lines);
    for (int i = 0; i < 4000000; ++i) f << "a\n";
  }
  // Under the size bound, but every definition names a missing spectrum.
  const std::string endless = home_ + "/endless.defs";
  {
    std::ofstream f(endless);
    for (int i = 0; i < 150000; ++i) f << "Missing " << (i % 1300) << " 1 0 0\n";
  }

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, "Unable to open spectrum definition file " + fifo + ": not a regular file\n"},
      {link, "Unable to open spectrum definition file " + link + ": not a regular file\n"},
      {"/dev/zero", "Unable to open spectrum definition file /dev/zero: not a regular file\n"},
      {huge, "Unable to open spectrum definition file " + huge + ": 4294967296 bytes, more than"},
      {lines, "Unable to open spectrum definition file " + lines + ": 8000000 bytes, more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string out = readDefinitions(c.path);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_LT(countOf(out, "\n"), 3) << out;
  }

  const std::string out = readDefinitions(endless);
  EXPECT_EQ(countOf(out, "ZIVIDA Failed to allocate space for spectrum Missing\n"), 10) << out;
  EXPECT_NE(out.find("Spectrum definition file " + endless + ": only its first 83264 definitions "
                     "are read\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Spectrum definition file " + endless + ": 83254 more messages like these "
                     "not shown\n"),
            std::string::npos)
      << out;
  EXPECT_LT(countOf(out, "\n"), 15);

  // Still answering, and a good file still defines.
  set("DACQ_Trace", 1);
  const std::string good = home_ + "/good.defs";
  {
    std::ofstream f(good);
    f << "Pattern 0 0 0 0\n";
  }
  EXPECT_NE(readDefinitions(good).find("Spectrum Pattern 0x"), std::string::npos);
  EXPECT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(10000), 16);
}

}  // namespace
