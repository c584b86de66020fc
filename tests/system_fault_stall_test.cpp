// Faults that used to wedge or silently lose a run: a receiver stopped with
// SIGSTOP, a mode-1 server that never replies, a server whose accept queue
// is full (a connect nobody answers), SIGINT and SIGTERM during a run, and
// an outage at full rate. The program must answer the run control within
// its deadlines, count what it lost as lost, end in order on a signal with
// every hit delivered, and keep its log short.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "counters/counters.h"
#include "services/settings.h"
#include "tests/system_support.h"
#include "tests/transfer_test_support.h"

namespace {

constexpr int kDeadlineMs = 1000;  // every transfer deadline of these runs

class StallTest : public RunSystemTest {
 protected:
  // Settings of a run on one board, channel 1 at port, with short deadlines.
  void configure(int mode, int port, int deadlineMs = kDeadlineMs) {
    configureStream(mode, port);
    set("Xfer_ConnectTimeout", deadlineMs);
    set("Xfer_SendTimeout", deadlineMs);
    set("Xfer_ReplyTimeout", deadlineMs);
  }
  // An action that must be answered in time even with the receiver stuck.
  void expectAnswered(const char* action) {
    std::string out;
    ASSERT_EQ(ctl({"--timeout", "20", action}, &out), 0) << action << ": " << out << "\n"
                                                         << dacq_.output();
  }
  void expectTerminateEndsWith16() {
    expectAnswered("terminate");
    EXPECT_EQ(dacq_.waitExit(10000), 16);
  }
  // Reports of text on the console: the lines in full and the counts of
  // its folded summaries.
  static int64_t reported(const std::string& out, const std::string& text) {
    int64_t n = 0;
    std::regex summary(std::regex_replace(text, std::regex(R"([()\[\].*+?])"), R"(\$&)") +
                       R"( \.\.\. repeated (\d+) times in the last \d+ s)");
    for (const std::string& line : splitLines(out)) {
      std::smatch m;
      if (std::regex_search(line, m, summary))
        n += std::stoll(m[1]);
      else if (line.find(text) != std::string::npos)
        ++n;
    }
    return n;
  }
};

// The receiver is stopped mid-run (its window closes): sends past their
// deadline fail and are counted, the stop is answered, terminate ends the
// program with 16, and what reached the receiver holds no hit twice.
TEST_F(StallTest, ReceiverStoppedWithSigstop) {
  ASSERT_TRUE(startReceiver(3, 4, 1, {"--out", home_ + "/r"}));
  configure(3, port_);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=31,rate=200000,hits=6000000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(4, 5)) << "blocks reach the receiver";
  receiver_->signal(SIGSTOP);
  ASSERT_TRUE(waitStat(kStatTransferTimeouts, 1, 30000)) << dacq_.output();
  expectAnswered("stop");
  EXPECT_EQ(get("DACQ_State"), 1);
  ASSERT_EQ(ctl({"interrupt"}), 0);
  EXPECT_GT(stat(kStatBlocksLost), 0);
  EXPECT_EQ(stat(kStatTransferFailures), stat(kStatBlocksLost));
  const int sent = stat(kStatBlocksSent);
  expectTerminateEndsWith16();

  receiver_->signal(SIGCONT);
  // The receiver drains what the kernel kept for it before it ends.
  std::string dat = home_ + "/r/channel-1.dat";
  waitUntil([&] {
    size_t before = readFile(dat).size();
    platformSleepMs(1000);
    return readFile(dat).size() == before;
  });
  std::string summary = stopReceiver();
  std::vector<F4Hit> got;
  // The receiver may have found a block cut short by a closed connection;
  // the whole blocks before it parse.
  std::string data = readFile(dat);
  parseFormat4(data, &got);
  ASSERT_FALSE(got.empty());
  std::vector<uint64_t> stamps;
  for (const F4Hit& h : got) stamps.push_back(h.timestamp);
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end())
      << "a hit arrived twice";
  EXPECT_GE(summaryValue(summary, "blocks"), sent) << "every block counted as sent arrived";
}

struct SilentCase {
  const char* name;
  SilentServer::Kind kind;
  bool connectFails;
};

class SilentServerTest : public StallTest, public ::testing::WithParamInterface<SilentCase> {};

// A mode-1 server that takes the blocks and never replies, and one that
// never even answers the connect: every block fails at its deadline and
// counts as lost, none as sent; stop and terminate are answered.
TEST_P(SilentServerTest, EveryBlockFailsAtItsDeadlineAndTheRunStaysUnderControl) {
  SilentServer server(GetParam().kind);
  if (GetParam().kind == SilentServer::NeverAccepts && !server.queueFull())
    GTEST_SKIP() << "this kernel answers connects beyond a full accept queue";
  configure(1, server.port());
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=32,rate=20000,hits=200000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(kStatTransferTimeouts, 3, 30000)) << dacq_.output();
  expectAnswered("stop");
  ASSERT_EQ(ctl({"interrupt"}), 0);
  EXPECT_EQ(stat(kStatBlocksSent), 0);
  EXPECT_EQ(stat(kStatBytesSent), 0);
  EXPECT_EQ(stat(statBlocksSentIndex(1)), 0);
  EXPECT_GT(stat(kStatBlocksLost), 0);
  EXPECT_GT(stat(kStatBytesLost), 0);
  EXPECT_EQ(stat(kStatTransferFailures), stat(kStatBlocksLost));
  EXPECT_EQ(stat(kStatConnectFailures) > 0, GetParam().connectFails);
  std::string out = dacq_.output();
  EXPECT_NE(out.find("Transfer Error 110 - Connection timed out"), std::string::npos) << out;

  // Terminate sent while a stop still waits on the silent server: it is
  // not refused as pending for ever, it follows the stop and ends the run.
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(kStatTransferTimeouts, 1, 30000));
  ChildProcess stop;
  ASSERT_TRUE(stop.start(kCtl, {"--home", home_, "--timeout", "20", "stop"}, {},
                         home_ + "/stop.out"));
  ASSERT_TRUE(waitUntil([&] { return get("EXEC_Signal") == 1; }, 10000));
  expectTerminateEndsWith16();
  EXPECT_NE(stop.waitExit(20000), -1) << "the stop's zivida-ctl got its answer or the end";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SilentServerTest,
    ::testing::Values(SilentCase{"NeverReplies", SilentServer::Reads, false},
                      SilentCase{"NeverAccepts", SilentServer::NeverAccepts, true}),
    [](const auto& info) { return std::string(info.param.name); });

class EndSignalTest : public StallTest, public ::testing::WithParamInterface<int> {};

// SIGINT or SIGTERM after the boards made their last hit, with the last
// events still in a partly filled output buffer (no heartbeat flush) and a
// raw data file open: every hit arrives, the raw file holds every block
// read, the log names the signal, and the exit code is 128 + signo.
TEST_P(EndSignalTest, EndsInOrderWithEveryHitDelivered) {
  const int signo = GetParam();
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configure(3, port_);
  set("DACQ_PushEnable", -1);  // no heartbeat flush (0 would mean the default)
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=33,hits=3000"));
  std::string raw = data_ + "/raw.dat";
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"interrupt"}), 0);
  const int blockReads = stat(kStatBlockReads);
  const int sentBefore = stat(kStatBlocksSent);
  dacq_.signal(signo);
  EXPECT_EQ(dacq_.waitExit(20000), 128 + signo) << dacq_.output();
  std::string summary = stopReceiver();
  EXPECT_GT(summaryValue(summary, "blocks"), sentBefore) << "the partly filled buffer went too";
  EXPECT_EQ(summaryValue(summary, "adc_hits"), static_cast<int64_t>(made(0).adcHits)) << summary;
  struct stat st {};
  ASSERT_EQ(::stat(raw.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(blockReads) * 4096);
  const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  std::string log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find(std::string("Terminated by ") + name), std::string::npos) << log;
  EXPECT_NE(log.find("Data Acquisition will now terminate"), std::string::npos);
  EXPECT_EQ(get("PID_EXEC"), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// The orderly end waits for a receiver that does not read (its deadline is
// long here); a second signal ends the program at once, with the same code.
TEST_F(StallTest, SecondSignalEndsAtOnce) {
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configure(3, port_, kSettingTimeoutMaxMs);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=34,rate=200000,hits=6000000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(4, 5));
  receiver_->signal(SIGSTOP);
  // Until the client's send blocks: nothing more counts as sent.
  ASSERT_TRUE(waitUntil([&] {
    int before = stat(kStatBlocksSent);
    platformSleepMs(1500);
    return stat(kStatBlocksSent) == before;
  }, 60000));
  dacq_.signal(SIGTERM);
  ASSERT_TRUE(dacq_.waitForOutput("SIGTERM received", 10000)) << dacq_.output();
  EXPECT_TRUE(dacq_.running()) << "the first signal waits for the stop";
  dacq_.signal(SIGTERM);
  EXPECT_EQ(dacq_.waitExit(20000), 143) << "well inside the 120 s deadline\n" << dacq_.output();
  std::string log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("SIGTERM received again - the program ends at once"), std::string::npos);
  killReceiver();
}

// An outage at full rate: every block tries to connect and fails, yet the
// log and the console get a bounded number of lines, and the folded
// summaries account for every failed connect.
TEST_F(StallTest, OutageAtFullRateLeavesAShortLog) {
  configure(3, unusedPort());
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=35"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  // Long enough for several fold intervals of the summaries.
  ASSERT_TRUE(waitStat(kStatConnectFailures, 2000, 30000)) << "the outage floods";
  platformSleepMs(6000);
  expectAnswered("stop");
  ASSERT_EQ(ctl({"interrupt"}), 0);
  const int failures = stat(kStatConnectFailures);
  ASSERT_GE(failures, 2000) << "a flood of reconnects";
  std::string log = readFile(home_ + "/messages.log");
  std::string out = dacq_.output();
  EXPECT_LT(splitLines(log).size(), 200u) << "for " << failures << " failed connects";
  EXPECT_LT(splitLines(out).size(), 300u);
  EXPECT_EQ(reported(out, "1: connect() failed:"), failures) << "the console hides no failure";
  EXPECT_EQ(reported(log, "connect() failed:"), failures) << "nor does the log";
  expectTerminateEndsWith16();
}

}  // namespace
