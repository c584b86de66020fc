// Faults on the transport-stream side during a run: a receiver killed and
// started again, one that answers with a non-zero status, one that closes
// before its reply, and none at all. The acquisition must go on, report
// what happened, reconnect on the next block and lose only what it could
// not send.
#include <string>
#include <vector>

#include "counters/counters.h"
#include "tests/system_support.h"

namespace {

class TransferFaultTest : public RunSystemTest {
 protected:
  // Where in the made hits the received ones begin, or -1; checks that
  // they are exactly the made hits from there on, one for one.
  void expectRunOfMadeHits(const std::vector<F4Hit>& got, const std::vector<uint64_t>& made,
                           bool throughTheEnd, const char* what) {
    ASSERT_FALSE(got.empty()) << what;
    size_t k = 0;
    while (k < made.size() && made[k] != got[0].timestamp) ++k;
    ASSERT_LT(k, made.size()) << what << ": the first hit received was never made";
    ASSERT_LE(k + got.size(), made.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].timestamp, made[k + i]) << what << ": hit " << i << " after the first";
    }
    if (throughTheEnd) {
      EXPECT_EQ(k + got.size(), made.size()) << what << ": every later hit";
    }
  }
};

class ReceiverRestart : public TransferFaultTest, public ::testing::WithParamInterface<int> {};

// The receiver dies mid-run and comes back on the same port: the channel
// reports the failure, reconnects on a later block with a new open block,
// restarts its sequence, and from the first block the new receiver gets
// every hit the board made arrives, in order, through the end of the run.
TEST_P(ReceiverRestart, ReconnectsAndDeliversEverythingAfterTheRestart) {
  const int mode = GetParam();
  ASSERT_TRUE(startReceiver(mode, 4, 1, {"--out", home_ + "/r1"}));
  configureStream(mode);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=21,rate=5000,hits=20000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(4, 3)) << "blocks reach the first receiver";
  killReceiver();
  // The client finds the server gone (a failed send or reply) and then
  // cannot connect while nobody listens.
  ASSERT_TRUE(dacq_.waitForOutput("connect() failed", 60000)) << dacq_.output();
  ASSERT_TRUE(startReceiver(mode, 4, 1, {"--out", home_ + "/r2"}, true));
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string summary = stopReceiver();

  EXPECT_EQ(summaryValue(summary, "connections"), 1) << summary;
  EXPECT_EQ(summaryValue(summary, "open_blocks"), 1) << "a new open block";
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0) << "the sequence starts again";
  EXPECT_EQ(summaryValue(summary, "header_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0);
  EXPECT_GT(summaryValue(summary, "blocks"), 0);

  std::vector<uint64_t> made = madeTimestamps(0);
  ASSERT_EQ(made.size(), 20000u);
  std::vector<F4Hit> before, after;
  ASSERT_TRUE(parseFormat4(readFile(home_ + "/r1/channel-1.dat"), &before));
  ASSERT_TRUE(parseFormat4(readFile(home_ + "/r2/channel-1.dat"), &after));
  expectRunOfMadeHits(before, made, false, "first receiver");
  EXPECT_EQ(before.front().timestamp, made.front()) << "the first receiver got the run's start";
  expectRunOfMadeHits(after, made, true, "second receiver");
  EXPECT_EQ(summaryValue(summary, "adc_hits"), static_cast<int64_t>(after.size()));
  std::string log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("connect() failed"), std::string::npos) << "reported to the logger";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiverRestart, ::testing::Values(1, 3),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// A server that answers every block with a non-zero status: each block is
// counted as a transfer failure, none as sent, and the run goes on (the
// server did get them all).
TEST_F(TransferFaultTest, NonZeroReplyStatusCountsEveryBlockAsFailed) {
  ASSERT_TRUE(startReceiver(1, 4, 1, {"--reply-status", "7"}));
  configureStream(1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=22,hits=6000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_EQ(ctl({"interrupt"}), 0);  // publish the counters now
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "adc_hits"), 6000) << summary;
  EXPECT_EQ(summaryValue(summary, "connections"), 1) << "a status is no reason to reconnect";
  EXPECT_EQ(stat(14), summaryValue(summary, "blocks"));
  EXPECT_GT(stat(14), 0);
  EXPECT_EQ(stat(4), 0) << "no block counts as sent";
}

// A server that closes each connection after its second data block,
// before the reply: the client reports it, reconnects on the next block
// with a new open block, and since the server did read every block, every
// hit arrives.
TEST_F(TransferFaultTest, ServerClosingBeforeTheReplyIsReconnectedWithoutLoss) {
  ASSERT_TRUE(startReceiver(1, 4, 1, {"--close-after", "2"}));
  configureStream(1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=23,hits=6000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "adc_hits"), 6000) << summary;
  int64_t connections = summaryValue(summary, "connections");
  EXPECT_GE(connections, 2);
  EXPECT_EQ(summaryValue(summary, "open_blocks"), connections) << "one open block each";
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0);
  EXPECT_GE(countOf(dacq_.output(), "1: Server closed connection\n"), connections - 1);
}

// Nobody listens: every block tries to connect, fails, is reported and is
// dropped; the run decodes everything all the same and stops at once.
TEST_F(TransferFaultTest, NoServerListeningRunsOnAndStops) {
  // A port of a receiver just ended: nobody listens there now.
  ASSERT_TRUE(startReceiver(3, 4, 1));
  stopReceiver();
  configureStream(3);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=24,hits=3000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_EQ(get("DACQ_State"), 1);
  ASSERT_EQ(ctl({"interrupt"}), 0);
  SimCounts c = made(0);
  EXPECT_EQ(stat(13), static_cast<int>(c.adcHits + c.sync16)) << "every trace decoded";
  std::string out = dacq_.output();
  EXPECT_GE(countOf(out, "1: connect() failed"), 2) << "each block tries again\n" << out;
  EXPECT_NE(out.find("Ending acquisition loop for board 1\n"), std::string::npos);
  // Nothing arrived, and the counters say so.
  EXPECT_EQ(stat(4), 0) << "no block counts as sent";
  EXPECT_EQ(stat(5), 0);
  EXPECT_EQ(stat(statBlocksSentIndex(1)), 0);
  EXPECT_GT(stat(kStatBlocksLost), 0);
  EXPECT_GT(stat(kStatBytesLost), 0);
  EXPECT_EQ(stat(14), stat(kStatBlocksLost)) << "one destination: one failure per lost block";
  EXPECT_GT(stat(kStatConnectFailures), stat(kStatBlocksLost)) << "and the thread's own connect";
}

}  // namespace
