// System tests of start-up and the control loop: the real zivida-dacq in a
// run directory of its own, driven through the NetVar store and the events
// as the run control drives it.
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "services/services.h"
#include "tests/testsupport.h"

namespace {

// Starts the acquisition program as a child process in a temporary run directory and checks what
// can be seen from outside: console lines, message log, NetVars and exit code. Most tests go
// through startDacq, which returns once the ready line is printed, so values that start-up must
// find are stored before that call. The test process and the child share the NetVar store of
// home_, and sendAction hands over a signal number with an action code. Tests that leave a program
// running end it with signal 3, code 22, and expect exit code 16.
constexpr const char* kDacq = "bin/zivida-dacq";

class StartupSystemTest : public ZividaHomeTest {
 protected:
  // True only when the ready line appears within 10 s. The output goes to one fixed file,
  // dacq.out, so a second program running in the same test needs a start of its own with another
  // file.
  bool startDacq(ChildProcess& p) {
    if (!p.start(kDacq, {}, {"ZIVIDA_HOME=" + home_}, home_ + "/dacq.out")) return false;
    return p.waitForOutput("ZIVIDA Data Acquisition now all ready to start\n", 10000);
  }
  int readInt(const char* name) {
    int v = 0;
    readNetInt(name, 0, 1, &v);
    return v;
  }
};

TEST_F(StartupSystemTest, FreshStartPrintsItsLinesInOrderAndSetsTheNetVars) {
  // Values the run control left behind: start-up must reset or keep them.
  assignNetInt("EXEC_Action", 0, 1, 5);
  // The planted values differ from those expected later, so a variable that start-up left alone
  // cannot pass for one it reset. DACQ_Alive and DACQ_DelayTicks are the two that must survive.
  assignNetInt("EXEC_Signal", 0, 1, 1);
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("DACQ_SpectraMapped", 0, 1, 3);
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  assignNetInt("DACQ_Alive", 0, 1, 41);
  assignNetInt("DACQ_DelayTicks", 0, 1, 7);
  netPut(getNetIntArrayMem("DACQ_Stats", 9), 99);

  ChildProcess dacq;
  ASSERT_TRUE(startDacq(dacq)) << dacq.output();
  const char* expected[] = {
      "",
      "ZIVIDA Data Acquisition Program Release 4.170609(ZIZIR_IRO_4.0) starting",
      "",
      "Creating NetVars",
      "Output buffer length = 65504; format option = 3; transfer option = 3",
      "NetVars created and initialised",
      "Statistics thread created",
      "Heartbeat thread created",
      "Creating Signal Events",
      "Done",
      "Data Acquisition without transport stream server",
      "ZIVIDA Data Acquisition now all ready to start",
  };
  // The two monitoring threads announce themselves in their own time; the
  // main thread's lines keep their order.
  std::vector<std::string> lines;
  // The comparison below goes by index, so every line that may come at a varying place has to be
  // dropped first.
  for (const auto& line : splitLines(dacq.output()))
    if (line != "Statistics thread starting" && line != "Heartbeat thread starting" &&
        line.find("Warning: No VHS-ADC-8/16") == std::string::npos &&
        line != "ZIVIDA setup complete")
      lines.push_back(line);
  // Stops here on short output, since the loop would otherwise index past the end of lines.
  // Further lines after the expected ones are accepted.
  ASSERT_GE(lines.size(), std::size(expected)) << dacq.output();
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(lines[i], expected[i]) << i;

  EXPECT_EQ(readInt("PID_EXEC"), dacq.pid());
  char id[96];
  readNetString("EXEC_ID", 0, 1, id, sizeof id);
  EXPECT_STREQ(id, "WIN32 ZIVIDA 4 170609(ZIZIR_IRO_4.0) ");
  // The trailing space belongs to the identification: 36 characters up to the closing bracket,
  // plus one.
  EXPECT_EQ(strlen(id), 37u);
  struct {
    const char* name;
    int value;
  } after[] = {{"EXEC_Action", 0},   {"EXEC_Signal", 0},     {"DACQ_State", 0},
               {"DACQ_SpectraMapped", 0}, {"DACQ_TxEnable", 0}, {"Format_Option", 3},
               {"Xfer_Option", 3},   {"EBXfer_Option", 0},   {"DACQ_MultFactor", 1},
               {"DACQ_DelayTicks", 7}, {"DACQ_PollTicks", 10}, {"DACQ_StatsTime", 1},
               {"TS_Port", 0}};
  // Three kinds of value are mixed here: planted ones that were reset to 0, DACQ_DelayTicks kept
  // at 7, and settings this test never stored, which show their defaults.
  for (const auto& a : after) EXPECT_EQ(readInt(a.name), a.value) << a.name;
  EXPECT_EQ(netGet(getNetIntArrayMem("DACQ_Stats", 9)), 0);
  int alive = readInt("DACQ_Alive");
  // Counting goes on from the planted 41, so one pass gives 42; a counter reset at start-up would
  // most likely still be far below that.
  EXPECT_GE(alive, 42);
  platformSleepMs(50);
  EXPECT_GT(readInt("DACQ_Alive"), alive) << "the control loop counts while idle";
  auto log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("source=program class=info ZIVIDA Data Acquisition now all ready to start"),
            std::string::npos);
}

TEST_F(StartupSystemTest, TerminateEndsWithCode16AndLogsTwoLines) {
  ChildProcess dacq;
  ASSERT_TRUE(startDacq(dacq)) << dacq.output();
  EXPECT_TRUE(sendAction(3, 22, nullptr, 10000));
  EXPECT_EQ(dacq.waitExit(10000), 16);
  std::string out = dacq.output();
  EXPECT_NE(out.find("Terminated at your request\nZIVIDA Data Acquisition will now terminate\n"),
            std::string::npos)
      << out;
  // The program takes its process number back out of the store when it ends.
  EXPECT_EQ(readInt("PID_EXEC"), 0);
  auto log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("source=program class=error Terminated at your request\n"), std::string::npos) << log;
  EXPECT_NE(log.find("source=program class=error ZIVIDA Data Acquisition will now terminate\n"),
            std::string::npos);
}

TEST_F(StartupSystemTest, UndefinedActionsAreReportedAndStillAnswered) {
  ChildProcess dacq;
  ASSERT_TRUE(startDacq(dacq)) << dacq.output();
  struct {
    int signal, code;
    const char* line;
  } cases[] = {{2, 14, "Undefined action requested SIGUSR1 (14)\n"},
               {2, -1, "Undefined action requested SIGUSR1 (-1)\n"},
               {3, 25, "Undefined action requested SIGUSR2 (25)\n"},
               {3, 5, "Undefined action requested SIGUSR2 (5)\n"}};
  // One process takes all four cases, so each also shows that the one before did not end it. The
  // texts differ in signal or code, and the opening bracket keeps "(5)" from matching "(25)", so
  // no wait is satisfied by an earlier case's line.
  for (const auto& c : cases) {
    EXPECT_TRUE(sendAction(c.signal, c.code, nullptr, 10000)) << c.line;
    EXPECT_TRUE(dacq.waitForOutput(c.line, 5000)) << c.line;
  }
  EXPECT_TRUE(sendAction(1, 0, nullptr, 10000)) << "INT is answered by EXEC_Signal";
  EXPECT_TRUE(sendAction(3, 22, nullptr, 10000));
  EXPECT_EQ(dacq.waitExit(10000), 16);
}

// --help and --version print and end without touching the run directory;
// any other argument is a usage error.
TEST_F(StartupSystemTest, ArgumentsNeverStartAnAcquisition) {
  // The last case shows that --help counts only when it stands alone: with a second argument,
  // --help itself is reported as unknown.
  struct {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {{{"--help"}, 0, "usage: zivida-dacq [--help | --version]\n"},
               {{"--version"}, 0, "zivida-dacq " ZIVIDA_VERSION "\n"},
               {{"--verbose"}, 2, "zivida-dacq: unknown argument '--verbose'\n"},
               {{"--help", "x"}, 2, "zivida-dacq: unknown argument '--help'\n"}};
  // The output file lies beside this directory, not in it, so capturing the output cannot create
  // it.
  std::string home = home_ + "/untouched";
  for (const auto& c : cases) {
    ChildProcess p;
    ASSERT_TRUE(p.start(kDacq, c.args, {"ZIVIDA_HOME=" + home}, home_ + "/args.out"));
    EXPECT_EQ(p.waitExit(10000), c.code) << c.args[0];
    // Only the beginning of the output is compared; more text may follow.
    EXPECT_EQ(p.output().rfind(c.text, 0), 0u) << p.output();
  }
  EXPECT_NE(access(home.c_str(), F_OK), 0) << "no run directory was made";
}

// A server name longer than the program keeps is not cut into another
// host's name: start-up says so and connects nowhere.
TEST_F(StartupSystemTest, TooLongServerNameIsRefusedWithAMessage) {
  // 80 characters is one more than the longest name taken, 79.
  assignNetString("TS_Server", std::string(80, 'a').c_str());
  ChildProcess dacq;
  ASSERT_TRUE(startDacq(dacq)) << dacq.output();
  std::string out = dacq.output();
  EXPECT_NE(out.find("TS_Server is 80 characters long; at most 79 are taken - the name is not "
                     "used\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Data Acquisition without transport stream server"), std::string::npos);
  auto log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("source=program class=error TS_Server is 80 characters long"), std::string::npos);
  EXPECT_TRUE(sendAction(3, 22, nullptr, 10000));
  EXPECT_EQ(dacq.waitExit(10000), 16);
}

TEST_F(StartupSystemTest, SecondProgramOnTheSameRunDirectoryIsRefused) {
  ChildProcess first;
  ASSERT_TRUE(startDacq(first)) << first.output();
  int pid = 0;
  readNetInt("PID_EXEC", 0, 1, &pid);
  ChildProcess second;
  // Started directly instead of through startDacq: it has to exit rather than become ready, and
  // the first program is still using dacq.out.
  ASSERT_TRUE(second.start(kDacq, {}, {"ZIVIDA_HOME=" + home_}, home_ + "/second.out"));
  EXPECT_EQ(second.waitExit(10000), 3);
  EXPECT_NE(second.output().find("another zivida-dacq (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.output();
  int after = 0;
  readNetInt("PID_EXEC", 0, 1, &after);
  // An unchanged number shows the second program neither entered its own nor cleared the entry to
  // 0 on its way out.
  EXPECT_EQ(after, pid) << "the second program touched no NetVar";
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(sendAction(3, 22, nullptr, 10000));
  EXPECT_EQ(first.waitExit(10000), 16);
}

}  // namespace
