// System tests of the monitoring threads in a running zivida-dacq: the
// heartbeat flushes partly filled buffers and publishes the counters, the
// statistics thread publishes rates while a run goes and turns "Stat" into
// "Rate".
#include "tests/system_support.h"

namespace {

int rate(int index) { return netGet(getNetIntArrayMem("DACQ_Rates", index)); }

// Polls until f() holds or the time is up.
template <typename F>
bool eventually(F f, int timeoutMs) {
  int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (platformNowNs() < deadline) {
    if (f()) return true;
    platformSleepMs(20);
  }
  return f();
}

TEST_F(RunSystemTest, HeartbeatFlushesAPartlyFilledBufferAndPublishesCounters) {
  // 200 hits per second: a 65536-byte block would take seconds to fill, so
  // blocks that arrive during the run are heartbeat flushes.
  ASSERT_TRUE(startReceiver(3, 4, 1));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("Format_Option", 4);
  set("DACQ_UseReadOutThreads", 1);
  set("DACQ_TxEnable", 1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=6,rate=200"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  // Counters show up without an INT: the heartbeat publishes them.
  EXPECT_TRUE(eventually([&] { return stat(1) > 0; }, 10000)) << "loop passes published";
  EXPECT_TRUE(eventually([&] { return stat(4) >= 2; }, 15000)) << "blocks flushed while running";
  EXPECT_EQ(stat(4), stat(64)) << "BlocksSent of board 1 counts the same blocks";
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string summary = stopReceiver();
  EXPECT_GE(summaryValue(summary, "blocks"), 2);
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
}

TEST_F(RunSystemTest, PushEnableBelowOneMeansNoFlushRequests) {
  ASSERT_TRUE(startReceiver(3, 4, 1));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("Format_Option", 4);
  set("DACQ_UseReadOutThreads", 1);
  set("DACQ_TxEnable", 1);
  set("DACQ_PushEnable", -1);  // -1 stays -1 through the start: no flushes
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=6,rate=200"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_TRUE(eventually([&] { return stat(1) > 0; }, 10000)) << "still published";
  platformSleepMs(2500);
  EXPECT_EQ(stat(4), 0) << "no block leaves before the buffer is full";
  ASSERT_EQ(ctl({"stop"}), 0);  // the end of the loop flushes what is left
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "blocks"), 1);
}

TEST_F(RunSystemTest, RatesAndTheRateSpectrumWhileARunGoes) {
  set("DACQ_UseReadOutThreads", 1);
  set("DACQ_HistEnable", 1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=6,rate=5000"));
  // "Stat" is the hit pattern here; "Rate" receives its counts per second.
  ASSERT_EQ(ctl({"spectrum", "create", "Stat", "4096"}), 0);
  ASSERT_EQ(ctl({"spectrum", "create", "Rate", "4096"}), 0);
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "Stat 0 0 0 0"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  // Board 1 channel 0 is group 1: cell 64 of the pattern counts its first
  // values at about 5000 / 16 hits per second.
  uint32_t* rateCells = sasGetSpecMem("Rate");
  ASSERT_NE(rateCells, nullptr);
  auto rateCell = [&] { return std::atomic_ref<uint32_t>(rateCells[64]).load(); };
  EXPECT_TRUE(eventually([&] { return rateCell() > 100 && rateCell() < 2000; }, 10000))
      << rateCell();
  EXPECT_TRUE(eventually([&] { return rate(1) > 0; }, 5000)) << "loop passes per second";
  EXPECT_TRUE(eventually([&] { return rate(0) > 1000 && rate(0) < 20000; }, 5000))
      << "readout calls per second: " << rate(0);
  // A period of 0 set during the run is taken as 1 second, not a division
  // by zero.
  set("DACQ_StatsTime", 0);
  platformSleepMs(2500);
  EXPECT_TRUE(dacq_.running());
  EXPECT_GT(rate(0), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
  // Once the run state leaves 2 the rates go to 0.
  EXPECT_TRUE(eventually([&] { return rate(0) == 0 && rate(1) == 0; }, 5000));
  sasReleaseSpecMem("Rate", rateCells);
}

}  // namespace
