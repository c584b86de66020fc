// tests/system_physics_test.cpp: the physics a run shows, end to end with
// the real programs on a simulated crate that looks like a detector: hits
// per board and channel against what the recorder wrote, a line's figures
// measured on a channel's spectrum, and the channels' last traces.
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/json.h"
#include "protocol/protocol.h"
#include "tests/system_support.h"

namespace {

class PhysicsSystemTest : public RunSystemTest {
 protected:
  // The published hits of board b channel c.
  uint32_t channelHits(int board, int channel) {
    return static_cast<uint32_t>(
        netGet(getNetIntArrayMem("DACQ_ChannelHits", channelHitsIndex(board, channel))));
  }
  uint64_t allChannelHits() {
    uint64_t sum = 0;
    for (int b = 1; b <= kBoardCount; ++b)
      for (int ch = 0; ch < 16; ++ch) sum += channelHits(b, ch);
    return sum;
  }
};

// The counts of each board and channel are the hits the recorder decoded
// and wrote for that board and channel; a channel without weight stays 0.
TEST_F(PhysicsSystemTest, ChannelHitsAreTheRecordedHitsOfEachBoardAndChannel) {
  const std::string dir = home_ + "/runs";
  ASSERT_TRUE(startReceiver(3, 4, 2, {"--record", dir}));
  configureStream();
  set("Format_Option", 4);
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=21,hits=60000,"
                        "channel_weights@0=4:1:0:2:1,channel_weights@1=0:0:1"));
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  // The counts are published with the other counters, about once a second.
  ASSERT_TRUE(waitUntil([&] { return allChannelHits() == 120000; }, 20000)) << allChannelHits();
  char name[32];
  snprintf(name, sizeof name, "run-%06d.h5", get("DACQ_RunNumber"));
  const std::string file = dir + "/" + name;
  ASSERT_TRUE(waitUntil([&] { return receiver_->output().find("recorded to " + file) != std::string::npos; },
                        30000))
      << receiver_->output();
  stopReceiver();

  ChildProcess py;
  ASSERT_TRUE(py.start("/usr/bin/python3",
                       {std::string(ZIVIDA_SOURCE_DIR) + "/tests/h5_channel_counts.py", file}, {},
                       home_ + "/counts.out"));
  ASSERT_EQ(py.waitExit(60000), 0) << py.output();
  std::map<std::pair<int, int>, uint64_t> recorded;
  std::istringstream lines(py.output());
  int board, channel;
  uint64_t count;
  while (lines >> board >> channel >> count) recorded[{board, channel}] = count;
  ASSERT_FALSE(recorded.empty()) << py.output();
  for (int b = 1; b <= kBoardCount; ++b) {
    for (int ch = 0; ch < 16; ++ch) {
      auto it = recorded.find({b, ch});
      EXPECT_EQ(channelHits(b, ch), it == recorded.end() ? 0 : it->second)
          << "board " << b << " channel " << ch;
    }
  }
  EXPECT_EQ(channelHits(1, 2), 0u);  // weight 0
  EXPECT_GT(channelHits(1, 0), 3 * channelHits(1, 1));
  EXPECT_EQ(channelHits(2, 2), 60000u);  // the only channel of board 2 with weight

  // The table says the same; a clear clears it.
  std::string table;
  ASSERT_EQ(ctl({"stats", "--channels"}, &table), 0);
  EXPECT_NE(table.find("    2         0         0     60000"), std::string::npos) << table;
  ASSERT_EQ(ctl({"clear-stats"}), 0);
  ASSERT_TRUE(waitUntil([&] { return allChannelHits() == 0; }, 10000));
}

// A line at cell 1000 of width 20 on board 1 channel 0: its region's
// centroid and FWHM as the line the simulated crate was told to make.
TEST_F(PhysicsSystemTest, ALineOfTheSimulatedCrateMeasuresAsMade) {
  ASSERT_TRUE(startReceiver(3, 3, 1));
  configureStream();
  set("Format_Option", 3);
  set("DACQ_HistEnable", 1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=3,hits=300000,peaks=1000:20:1,"
                        "background=0.1,channel_weights=1,pulse=2:8:2"));
  ASSERT_EQ(ctl({"spectrum", "create", "B1C0", "16384"}), 0);  // 4096 cells
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "B1C0 1 0 0 0"}), 0);  // board 1 channel 0, first value
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string out;
  ASSERT_EQ(ctl({"spectrum", "region", "B1C0", "900", "1100", "--json"}, &out), 0) << out;
  JsonValue v;
  std::string why;
  ASSERT_TRUE(jsonParse(out, &v, &why)) << why << out;
  EXPECT_NEAR(v.find("centroid")->number, 1000, 0.5) << out;
  EXPECT_NEAR(v.find("fwhm")->number, 2.355 * 20, 0.05 * 2.355 * 20) << out;
  EXPECT_GT(v.find("net")->number, 200000) << out;
  EXPECT_GT(v.find("background")->number, 0) << "the continuum under the line";
  stopReceiver();
}

// The spectra exported for a run by its stop are named in its run record,
// the name's bytes escaped; the next run starts without a name until it
// exports its own, and a path too long to name is written but not named.
TEST_F(PhysicsSystemTest, TheRunRecordNamesTheSpectraExportedByTheStop) {
  setString("TS_Server", "");
  set("DACQ_HistEnable", 1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,hits=20000,peaks=500:10:1"));
  const std::string raw = data_ + "/run.raw";  // raw data live outside the run directory
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"spectrum", "add", "--board", "1", "--channel", "0", "--cells", "1024"}), 0);
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  const std::string h5 = home_ + "/run \"1\"\\\tspectra\n\x01.h5";
  ASSERT_EQ(ctl({"spectrum", "export", "--all", "--h5", h5}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  const std::string longDir = home_ + "/" + std::string(150, 'x');
  ASSERT_TRUE(std::filesystem::create_directory(longDir));
  const std::string longH5 = longDir + "/" + std::string(100, 'y') + ".h5";
  std::string out;
  ASSERT_EQ(ctl({"spectrum", "export", "--all", "--h5", longH5}, &out), 0) << out;
  EXPECT_NE(out.find("too long for the run record to name it"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(longH5));
  ASSERT_EQ(ctl({"stop"}), 0);
  JsonValue record;
  std::string why;
  ASSERT_TRUE(jsonParse(readFile(raw + ".json"), &record, &why)) << why;
  const JsonValue* runs = record.find("runs");
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->items.size(), 3u);
  std::vector<const JsonValue*> named;
  for (const JsonValue& run : runs->items) {
    const JsonValue* totals = run.find("totals");
    ASSERT_NE(totals, nullptr);
    named.push_back(totals->find("spectra_file"));
    ASSERT_NE(named.back(), nullptr);
  }
  EXPECT_EQ(named[0]->text, h5);
  EXPECT_EQ(named[1]->type, JsonValue::Type::Null);
  EXPECT_EQ(named[2]->type, JsonValue::Type::Null);
}

}  // namespace
