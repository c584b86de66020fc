// System tests of whole runs: the real zivida-dacq on simulated boards,
// driven only through zivida-ctl, sending to a real zivida-tsrecv. Each
// test has its own run directory and ports, so the suite runs in parallel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "sim/sim.h"
#include "tests/testsupport.h"

namespace {

constexpr const char* kDacq = "runcontrol/zivida-dacq";
constexpr const char* kCtl = "tools/ctl/zivida-ctl";
constexpr const char* kTsrecv = "tools/tsrecv/zivida-tsrecv";

// The value of "key": N at the top of a summary (the totals come first).
int64_t summaryValue(const std::string& json, const char* key) {
  std::string k = std::string("\"") + key + "\": ";
  size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + k.size(), nullptr, 10);
}

class RunSystemTest : public ZividaHomeTest {
 protected:
  void TearDown() override {
    if (dacq_.running()) {
      ctl({"terminate"});
      dacq_.waitExit(5000);
    }
    ZividaHomeTest::TearDown();
  }

  // zivida-ctl --home HOME args...: its exit code; its output in *out.
  int ctl(const std::vector<std::string>& args, std::string* out = nullptr,
          int timeoutMs = 60000) {
    std::vector<std::string> full = {"--home", home_};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess p;
    std::string path = home_ + "/ctl-" + std::to_string(++ctlCount_) + ".out";
    if (!p.start(kCtl, full, {}, path)) return -1;
    int code = p.waitExit(timeoutMs);
    if (out) *out = p.output();
    return code;
  }
  void set(const char* name, int value) {
    ASSERT_EQ(ctl({"set", name, std::to_string(value)}), 0) << name;
  }
  void setString(const char* name, const std::string& value) {
    ASSERT_EQ(ctl({"set-string", name, value}), 0) << name;
  }
  int get(const char* name) {
    int v = 0;
    readNetInt(name, 0, 1, &v);
    return v;
  }
  int stat(int index) { return netGet(getNetIntArrayMem("DACQ_Stats", index)); }

  // Starts zivida-tsrecv on free ports (retrying on a port in use).
  bool startReceiver(int mode, int format, int channels, std::vector<std::string> extra = {}) {
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(platformNowNs()));
    for (int attempt = 0; attempt < 8; ++attempt) {
      port_ = 20000 + static_cast<int>(rng() % 40000);
      summary_ = home_ + "/summary.json";
      std::vector<std::string> args = {"--port",  std::to_string(port_), "--channels",
                                       std::to_string(channels), "--mode", std::to_string(mode),
                                       "--format", std::to_string(format), "--summary",
                                       summary_, "--quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      receiver_ = std::make_unique<ChildProcess>();
      if (!receiver_->start(kTsrecv, args, {}, home_ + "/tsrecv.out")) return false;
      if (receiver_->waitForOutput("listening on", 5000)) return true;
      receiver_->waitExit(2000);
    }
    return false;
  }
  // Ends the receiver and returns its summary.
  std::string stopReceiver() {
    receiver_->signal(SIGTERM);
    EXPECT_EQ(receiver_->waitExit(10000), 0) << receiver_->output();
    return readFile(summary_);
  }

  // Configures the run control's NetVars and starts zivida-dacq on the
  // simulated crate; waits for its ready message.
  bool startDacq(const std::string& sim) {
    sim_ = sim;
    if (!dacq_.start(kDacq, {}, {"ZIVIDA_HOME=" + home_, "ZIVIDA_SIM=" + sim},
                     home_ + "/dacq.out"))
      return false;
    return dacq_.waitForOutput("Data Acquisition now all ready to start\n", 10000);
  }

  // Waits until the run has delivered everything: the passes with output
  // stop growing for two heartbeats.
  void waitRunIdle(int timeoutMs = 60000) {
    int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    int last = -1, stable = 0;
    while (platformNowNs() < deadline) {
      platformSleepMs(200);
      int now = stat(13);
      if (now == last && now > 0) {
        if (++stable >= 8) return;
      } else {
        stable = 0;
      }
      last = now;
    }
    ADD_FAILURE() << "the run did not settle";
  }

  // What device dev of the configuration makes.
  SimCounts made(int dev) {
    std::vector<SimHit> hits;
    SimCounts c{};
    EXPECT_GE(simGenerate(sim_.c_str(), dev, 1u << 30, nullptr, &hits), 0);
    for (const SimHit& h : hits) {
      if (h.cut) continue;
      if (h.id < 16) ++c.adcHits;
      else if (h.id == 16) ++c.sync16;
      else if (h.id == 17) ++c.special17;
      else ++c.special18;
    }
    return c;
  }

  ChildProcess dacq_;
  std::unique_ptr<ChildProcess> receiver_;
  std::string sim_, summary_;
  int port_ = 0;
  int ctlCount_ = 0;
};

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
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_EQ(get("DACQ_State"), 0) << "a start right after start-up is refused";
  EXPECT_FALSE(dacq_.waitForOutput("Starting acquisition loop", 200));
  ASSERT_EQ(ctl({"reset"}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA state now Reset\n", 5000));
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_EQ(get("DACQ_State"), 2);
  EXPECT_TRUE(dacq_.waitForOutput("Starting acquisition loop for board 1\n", 5000));
  std::string before = dacq_.output();
  ASSERT_EQ(ctl({"setup"}), 0) << "a refused action is still answered";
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
  // Pause with handshake: answered only once a thread holds.
  ASSERT_EQ(ctl({"pause"}), 0);
  int passes = stat(1);
  platformSleepMs(1500);  // two heartbeats publish the counters
  int held = stat(1);
  platformSleepMs(1200);
  EXPECT_EQ(stat(1), held) << "no pass is made while paused";
  (void)passes;
  // The second USR2 7 resumes.
  ASSERT_EQ(ctl({"pause"}), 0);
  platformSleepMs(1500);
  EXPECT_GT(stat(1), held);
  // Pause without handshake, resume, pause again, then stop while paused.
  ASSERT_EQ(ctl({"pause-now"}), 0);
  ASSERT_EQ(ctl({"pause-now"}), 0) << "a second pause-now changes nothing";
  ASSERT_EQ(ctl({"resume"}), 0);
  ASSERT_EQ(ctl({"pause-now"}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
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
  std::string raw = home_ + "/raw.dat";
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
  // A path that cannot be created shows 0 and stores nothing.
  setString("RawDataStorage", home_ + "/no/such/dir/raw.dat");
  ASSERT_EQ(ctl({"action", "usr2", "8"}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("/no/such/dir/raw.dat (0)\n", 5000));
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
