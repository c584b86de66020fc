// System tests of whole runs: the real zivida-dacq on simulated boards,
// driven only through zivida-ctl, sending to a real zivida-tsrecv. Each
// test has its own run directory and ports, so the suite runs in parallel.
#include <cstring>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tests/system_support.h"

namespace {

struct LosslessCase {
  int format;
  int perBoard;
};

class LosslessRun : public RunSystemTest, public ::testing::WithParamInterface<LosslessCase> {};

// Every hit the boards made arrives, and the spectra hold the counts they
// imply: ADC hits and sync records at the receiver, the hit pattern and a
// value spectrum in the spectrum store.
TEST_P(LosslessRun, EveryHitArrivesAndIsHistogrammed) {
  const LosslessCase c = GetParam();
  ASSERT_TRUE(startReceiver(3, c.format, 2));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("Format_Option", c.format);
  set("DACQ_UseReadOutThreads", c.perBoard);
  set("DACQ_HistEnable", 1);
  set("DACQ_TxEnable", 1);
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=11,hits=200000"));
  // The pattern reaches cell 64 x group + item: groups up to 129 (sync).
  ASSERT_EQ(ctl({"spectrum", "create", "Pattern", "65536"}), 0);
  ASSERT_EQ(ctl({"spectrum", "create", "B1C0", "131072"}), 0);  // 32768 cells
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "B1C0 1 0 0 0"}), 0);  // board 1 channel 0, first value
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_EQ(get("DACQ_State"), 2);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_EQ(get("DACQ_State"), 1);
  std::string summary = stopReceiver();

  SimCounts b1 = made(0), b2 = made(1);
  EXPECT_EQ(b1.adcHits, 200000u);
  EXPECT_EQ(summaryValue(summary, "adc_hits"), static_cast<int64_t>(b1.adcHits + b2.adcHits))
      << summary;
  EXPECT_EQ(summaryValue(summary, "sync_records"), static_cast<int64_t>(b1.sync16 + b2.sync16));
  EXPECT_EQ(summaryValue(summary, "header_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0);

  // The spectra, read as the run control reads them.
  uint32_t* pattern = sasGetSpecMem("Pattern");
  uint32_t* value = sasGetSpecMem("B1C0");
  ASSERT_NE(pattern, nullptr);
  ASSERT_NE(value, nullptr);
  uint64_t valueSum = 0, patternSum = 0;
  for (int i = 0; i < 32768; ++i) valueSum += value[i];
  for (int i = 0; i < 16384; ++i) patternSum += pattern[i];
  // Board 1 channel 0 is group 1: its first values are counted at cell 64.
  EXPECT_EQ(valueSum, pattern[1 * 64 + 0]);
  EXPECT_GT(valueSum, 0u);
  uint64_t adc = b1.adcHits + b2.adcHits;
  if (c.format == 3) {
    // Five values per ADC hit, three per sync record.
    EXPECT_EQ(patternSum, 5 * adc + 3 * (b1.sync16 + b2.sync16));
  } else {
    // Two ADC items per hit, each with its value and three timestamp parts.
    EXPECT_EQ(patternSum, 8 * adc);
  }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndLayouts, LosslessRun,
                         ::testing::Values(LosslessCase{3, 1}, LosslessCase{3, 0},
                                           LosslessCase{4, 1}, LosslessCase{4, 0}),
                         [](const auto& info) {
                           return "Format" + std::to_string(info.param.format) +
                                  (info.param.perBoard ? "PerBoard" : "OneThread");
                         });

TEST_F(RunSystemTest, StartNeedsAStopOrResetFirstAndSetupIsRefusedDuringARun) {
  set("DACQ_UseReadOutThreads", 1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=3,rate=1000"));
  ASSERT_EQ(ctl({"start"}), 1) << "a start right after start-up is refused";
  EXPECT_EQ(get("DACQ_State"), 0);
  EXPECT_FALSE(dacq_.waitForOutput("Starting acquisition loop", 200));
  ASSERT_EQ(ctl({"reset"}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA state now Reset\n", 5000));
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_EQ(get("DACQ_State"), 2);
  EXPECT_TRUE(dacq_.waitForOutput("Starting acquisition loop for board 1\n", 5000));
  std::string before = dacq_.output();
  std::string out;
  ASSERT_EQ(ctl({"setup"}, &out), 1) << "a refused action is still answered";
  EXPECT_NE(out.find("set up refused: a run is going; stop it first"), std::string::npos) << out;
  EXPECT_EQ(get("DACQ_State"), 2);
  EXPECT_EQ(get("EXEC_Action"), 0);
  EXPECT_EQ(get("EXEC_Signal"), 0);
  platformSleepMs(100);
  EXPECT_EQ(dacq_.output().find("ZIVIDA setup complete", before.size()), std::string::npos);
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("Ending acquisition loop for board 1\n", 5000));
  EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA state now Stopped\n", 5000));
}

TEST_F(RunSystemTest, PauseResumeAndStopWhilePaused) {
  set("DACQ_UseReadOutThreads", 1);
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=5,rate=20000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(dacq_.waitForOutput("Starting acquisition loop for board 2\n", 5000));
  // zivida-ctl status says whether the run is paused, as the program has it.
  auto paused = [&]() -> int {
    std::string out;
    if (ctl({"status", "--json"}, &out) != 0) return -1;
    JsonValue status;
    std::string why;
    if (!jsonParse(out, &status, &why) || status.find("paused") == nullptr) return -2;
    return status.find("paused")->boolean ? 1 : 0;
  };
  EXPECT_EQ(paused(), 0);
  // Pause with handshake: answered only once a thread holds.
  ASSERT_EQ(ctl({"pause"}), 0);
  EXPECT_EQ(paused(), 1);
  int passes = stat(1);
  platformSleepMs(1500);  // two heartbeats publish the counters
  int held = stat(1);
  platformSleepMs(1200);
  EXPECT_EQ(stat(1), held) << "no pass is made while paused";
  (void)passes;
  // The second USR2 7 resumes.
  ASSERT_EQ(ctl({"pause"}), 0);
  EXPECT_EQ(paused(), 0);
  platformSleepMs(1500);
  EXPECT_GT(stat(1), held);
  // Pause without handshake, resume, pause again, then stop while paused.
  ASSERT_EQ(ctl({"pause-now"}), 0);
  std::string out;
  ASSERT_EQ(ctl({"pause-now"}, &out), 1) << "a second pause-now changes nothing";
  EXPECT_NE(out.find("the run is paused already"), std::string::npos) << out;
  EXPECT_EQ(paused(), 1);
  ASSERT_EQ(ctl({"resume"}), 0);
  EXPECT_EQ(paused(), 0);
  ASSERT_EQ(ctl({"pause-now"}), 0);
  EXPECT_EQ(paused(), 1);
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_EQ(paused(), 0) << "a stopped run is not paused";
  EXPECT_TRUE(dacq_.waitForOutput("Ending acquisition loop for board 1\n", 5000));
  EXPECT_TRUE(dacq_.waitForOutput("Ending acquisition loop for board 2\n", 5000));
  EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA state now Stopped\n", 5000));
  EXPECT_EQ(get("DACQ_State"), 1);
}

TEST_F(RunSystemTest, PauseWithNoThreadToAnswerDoesNotHang) {
  // One thread for all boards and no board at BoardIndex 1: no thread.
  ASSERT_TRUE(startDacq("devices=5,ids=0x86"));  // a family-1 board only
  set("DACQ_UseReadOutThreads", 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_EQ(get("DACQ_State"), 2);
  ASSERT_EQ(ctl({"--timeout", "20", "pause"}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("no acquisition thread is running", 5000));
  ASSERT_EQ(ctl({"pause"}), 0) << "the second request resumes";
  ASSERT_EQ(ctl({"stop"}), 0);
}

struct LayoutCase {
  int perBoard;
  int boards;
};
class LayoutRun : public RunSystemTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutRun, ThreadsAndConnectionsFollowTheLayout) {
  const LayoutCase c = GetParam();
  ASSERT_TRUE(startReceiver(1, 4, c.boards));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("Format_Option", 4);
  set("Xfer_Option", 1);
  set("DACQ_UseReadOutThreads", c.perBoard);
  set("DACQ_TxEnable", 1);
  ASSERT_TRUE(startDacq("boards=" + std::to_string(c.boards) +
                        ",trace=16,width=4,seed=9,hits=5000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string out = dacq_.output();
  if (c.perBoard) {
    for (int b = 1; b <= c.boards; ++b)
      EXPECT_NE(out.find("Starting acquisition loop for board " + std::to_string(b) + "\n"),
                std::string::npos);
  } else {
    EXPECT_NE(out.find("Starting acquisition loop\n"), std::string::npos);
    EXPECT_EQ(out.find("Starting acquisition loop for board"), std::string::npos);
  }
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "adc_hits"), 5000 * c.boards) << summary;
  EXPECT_EQ(summaryValue(summary, "connections"), c.perBoard ? c.boards : 1);
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
}

INSTANTIATE_TEST_SUITE_P(TwoAndThreeBoards, LayoutRun,
                         ::testing::Values(LayoutCase{1, 2}, LayoutCase{0, 2}, LayoutCase{1, 3},
                                           LayoutCase{0, 3}),
                         [](const auto& info) {
                           return std::string(info.param.perBoard ? "PerBoard" : "OneThread") +
                                  std::to_string(info.param.boards);
                         });

TEST_F(RunSystemTest, ScanTable2AndTxEnable0SendNothingButStillHistogram) {
  ASSERT_TRUE(startReceiver(3, 3, 1));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("DACQ_HistEnable", 1);
  set("DACQ_TxEnable", 1);
  set("ScanTable", 2);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=2,rate=20000"));
  ASSERT_EQ(ctl({"spectrum", "create", "Pattern", "16384"}), 0);
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  platformSleepMs(1000);
  ASSERT_EQ(ctl({"stop"}), 0);
  // Second run: ScanTable 0 but DACQ_TxEnable 0: nothing sent, and the
  // thread ends without its one-second wait.
  set("ScanTable", 0);
  set("DACQ_TxEnable", 0);
  ASSERT_EQ(ctl({"start"}), 0);
  platformSleepMs(1000);
  int64_t t0 = platformNowNs();
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_LT(platformNowNs() - t0, 900'000'000) << "no 1 s wait with DACQ_TxEnable 0";
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "events"), 0) << summary;
  EXPECT_EQ(summaryValue(summary, "blocks"), 0);
  uint32_t* pattern = sasGetSpecMem("Pattern");
  ASSERT_NE(pattern, nullptr);
  EXPECT_GT(pattern[64], 0u) << "events were histogrammed";
}

TEST_F(RunSystemTest, RawStorageHoldsExactlyTheBlocksRead) {
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=4,hits=64000"));
  std::string raw = data_ + "/raw.dat";
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + raw + " (", 5000));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"raw-close"}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string bytes = readFile(raw);
  std::vector<uint8_t> blocks;
  int n = simGenerate(sim_.c_str(), 0, 1u << 20, &blocks, nullptr);
  ASSERT_GT(n, 0);
  ASSERT_EQ(bytes.size(), blocks.size()) << "every block read, whole";
  EXPECT_TRUE(memcmp(bytes.data(), blocks.data(), blocks.size()) == 0);
  // A path that cannot be created shows 0 on the console as it always did,
  // and the run control is told why (exit 1).
  setString("RawDataStorage", data_ + "/no/such/dir/raw.dat");
  std::string out;
  EXPECT_EQ(ctl({"action", "usr2", "8"}, &out), 1) << out;
  EXPECT_NE(out.find("its directory " + data_ + "/no/such/dir cannot be opened"),
            std::string::npos)
      << out;
  EXPECT_TRUE(dacq_.waitForOutput("/no/such/dir/raw.dat (0)\n", 5000));
}

// SIGTERM or terminate during a paused run: the program ends with the run
// no longer shown as paused (SIGTERM stops the run in order first).
TEST_F(RunSystemTest, AProgramEndedDuringAPausedRunLeavesItNotPaused) {
  set("DACQ_UseReadOutThreads", 1);
  for (bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "terminate");
    ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=9,rate=5000"));
    ASSERT_EQ(ctl({"reset"}), 0);
    ASSERT_EQ(ctl({"start"}), 0);
    ASSERT_EQ(ctl({"pause"}), 0);
    ASSERT_EQ(get("DACQ_Paused"), 1);
    if (bySignal) {
      dacq_.signal(SIGTERM);
      EXPECT_EQ(dacq_.waitExit(20000), 143) << dacq_.output();
      EXPECT_NE(dacq_.output().find(" stopped after "), std::string::npos);
    } else {
      EXPECT_EQ(ctl({"terminate"}), 0);
      EXPECT_EQ(dacq_.waitExit(20000), 16) << dacq_.output();
    }
    EXPECT_EQ(get("DACQ_Paused"), 0);
  }
}

TEST_F(RunSystemTest, TerminateDuringARunEndsWithCode16) {
  set("DACQ_UseReadOutThreads", 1);
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=8,rate=50000"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(dacq_.waitForOutput("Starting acquisition loop for board 2\n", 5000));
  ctl({"terminate"});
  EXPECT_EQ(dacq_.waitExit(10000), 16);
}

}  // namespace
