// Replay: a run recorded with raw data storage is served again by the
// simulated crate (replay=FILE) and decoded anew; the replayed run must
// send the receiver exactly the events the recorded run sent.
#include <fstream>
#include <string>
#include <vector>

#include "tests/system_support.h"

namespace {

class ReplayTest : public RunSystemTest {
 protected:
  // One run from reset to stop; returns the receiver's summary. The data
  // go to DIR/channel-1.dat.
  std::string run(const std::string& sim, const std::string& dir, const std::string& raw) {
    EXPECT_TRUE(startReceiver(3, 4, 1, {"--out", dir}));
    configureStream();
    EXPECT_TRUE(startDacq(sim));
    if (!raw.empty()) {
      EXPECT_EQ(ctl({"raw-open", raw}), 0);
      EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + raw + " (1)\n", 10000));
    }
    EXPECT_EQ(ctl({"reset"}), 0);
    EXPECT_EQ(ctl({"start"}), 0);
    waitRunIdle();
    if (!raw.empty()) {
      EXPECT_EQ(ctl({"raw-close"}), 0);
    }
    EXPECT_EQ(ctl({"stop"}), 0);
    ctl({"terminate"});
    EXPECT_EQ(dacq_.waitExit(20000), 16);
    return stopReceiver();
  }
};

TEST_F(ReplayTest, ReplayedRunSendsTheRecordedEvents) {
  // Backward timestamps and bad trailers, so that the decoder has work to
  // redo, and sync records across the run.
  const std::string raw = data_ + "/recorded.raw";
  std::string recorded = run(
      "boards=1,trace=20,width=2,seed=51,hits=20000,jump_small_every=9,jump_medium_every=31,"
      "badtrailer_every=13,id17_every=50",
      home_ + "/first", raw);
  std::string bytes = readFile(raw);
  ASSERT_GT(bytes.size(), 0u);
  ASSERT_EQ(bytes.size() % 4096, 0u);

  // The run record beside the file gives trace and width: replay=FILE alone.
  std::string replayed = run("boards=1,replay=" + raw, home_ + "/second", "");
  EXPECT_NE(dacq_.output().find("Replaying " + raw + " (trace length 20 and readout width 2 from " +
                                raw + ".json)\n"),
            std::string::npos)
      << "a replay says so: " << dacq_.output();
  for (const char* key : {"events", "adc_hits", "sync_records", "special_records", "samples"})
    EXPECT_EQ(summaryValue(replayed, key), summaryValue(recorded, key)) << key << "\n" << replayed;
  EXPECT_EQ(summaryValue(recorded, "adc_hits"), 20000);
  EXPECT_EQ(summaryValue(replayed, "format_errors"), 0);

  // Item for item the same stream (blocks may be cut at other places).
  std::vector<F4Hit> hitsA, hitsB;
  std::vector<uint64_t> itemsA, itemsB;
  ASSERT_TRUE(parseFormat4(readFile(home_ + "/first/channel-1.dat"), &hitsA, &itemsA));
  ASSERT_TRUE(parseFormat4(readFile(home_ + "/second/channel-1.dat"), &hitsB, &itemsB));
  EXPECT_EQ(hitsA.size(), 20000u);
  EXPECT_TRUE(hitsA == hitsB);
  ASSERT_EQ(itemsA.size(), itemsB.size());
  size_t firstDiff = 0;
  while (firstDiff < itemsA.size() && itemsA[firstDiff] == itemsB[firstDiff]) ++firstDiff;
  EXPECT_EQ(firstDiff, itemsA.size()) << "first differing item";
}

// A replay file that does not exist or holds no whole block is named on
// the console and the crate is refused: the program does not start on it.
TEST_F(ReplayTest, UnusableReplayFileIsReported) {
  std::string shortFile = data_ + "/short.raw";
  {
    std::ofstream f(shortFile, std::ios::binary);
    f << std::string(1000, 'x');
  }
  for (const std::string& file : {data_ + "/missing.raw", shortFile}) {
    EXPECT_FALSE(startDacq("boards=1,replay=" + file));
    EXPECT_NE(dacq_.waitExit(20000), 0);
    EXPECT_NE(dacq_.output().find("ZIVIDA_SIM: replay file " + file), std::string::npos)
        << dacq_.output();
  }
  // A run record that cannot be read, names boards that differ or holds a
  // width no board has is refused unless trace and width are both given.
  std::string raw = data_ + "/blocks.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    f << std::string(4096, '\0');
  }
  struct Case {
    const char* record;
    const char* message;
  } cases[] = {
      {"{\"boards\": [", "cannot be read: unexpected end"},
      {"{\"boards\": [{\"trace_length\": 16, \"readout_width\": 4},"
       " {\"trace_length\": 20, \"readout_width\": 4}]}",
       "the boards differ in trace length or width"},
      {"{\"boards\": [{\"trace_length\": 16, \"readout_width\": 99}]}", "out of range"},
  };
  for (const Case& c : cases) {
    std::ofstream(raw + ".json") << c.record;
    EXPECT_FALSE(startDacq("boards=1,replay=" + raw)) << c.record;
    EXPECT_NE(dacq_.waitExit(20000), 0);
    EXPECT_NE(dacq_.output().find("ZIVIDA_SIM: run record " + raw + ".json"), std::string::npos)
        << dacq_.output();
    EXPECT_NE(dacq_.output().find(c.message), std::string::npos) << dacq_.output();
    // Both keys given: the record is not read.
    EXPECT_TRUE(startDacq("boards=1,trace=16,width=4,replay=" + raw)) << dacq_.output();
    EXPECT_EQ(ctl({"terminate"}), 0);
    EXPECT_EQ(dacq_.waitExit(20000), 16);
  }
}

}  // namespace
