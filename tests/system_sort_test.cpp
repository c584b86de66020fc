// Time ordering in the real program: boards that deliver in time order
// leave in time order, nothing is lost, no jump line is printed, and the
// hits still held when the run ends (a stop, or SIGTERM) arrive before the
// channel closes.
#include <signal.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/system_support.h"

namespace {

struct SortedRunCase {
  const char* name;
  int format;
  int layout;    // DACQ_UseReadOutThreads
  bool sigterm;  // end by SIGTERM instead of a stop
};

class SortedRunTest : public RunSystemTest, public testing::WithParamInterface<SortedRunCase> {};

TEST_P(SortedRunTest, InOrderBoardsLeaveInOrderAndTheEndReleasesEveryHeldHit) {
  const SortedRunCase& c = GetParam();
  constexpr int kBoards = 3;
  const std::string out = home_ + "/received";
  ASSERT_TRUE(startReceiver(3, c.format, kBoards, {"--out", out}));
  configureStream();
  set("Format_Option", c.format);
  set("DACQ_UseReadOutThreads", c.layout);
  set("DACQ_ReSortFlag", 1);
  set("DACQ_SuppressTrace", 1);
  ASSERT_TRUE(startDacq("boards=3,trace=16,width=4,seed=11,hits=30000,id17_every=40"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  if (c.sigterm) {
    dacq_.signal(SIGTERM);
    EXPECT_EQ(dacq_.waitExit(30000), 128 + SIGTERM);
  } else {
    ASSERT_EQ(ctl({"stop"}), 0);
    EXPECT_GT(stat(kStatHeldAtEnd), 0) << "the run ended with hits held";
    EXPECT_EQ(stat(kStatJumpLarge) + stat(kStatJumpMedium) + stat(kStatJumpHeld), 0);
  }
  const std::string summary = stopReceiver();
  int64_t made = 0;
  for (int dev = 0; dev < kBoards; ++dev) made += this->made(dev).adcHits;
  EXPECT_EQ(summaryValue(summary, "adc_hits"), made) << summary;
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0);
  const std::string console = readFile(home_ + "/dacq.out");
  EXPECT_EQ(countOf(console, "TimeStamp jump"), 0) << console.substr(0, 2000);
  if (c.format == 4 && c.layout != 0) {
    // Each channel carries its board's hits, in the order the board made
    // them: the time order.
    for (int b = 1; b <= kBoards; ++b) {
      std::vector<F4Hit> hits;
      ASSERT_TRUE(parseFormat4(readFile(out + "/channel-" + std::to_string(b) + ".dat"), &hits));
      std::vector<uint64_t> stamps;
      for (const F4Hit& h : hits) stamps.push_back(h.timestamp);
      EXPECT_EQ(stamps, madeTimestamps(b - 1)) << "board " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SortedRunTest,
                         testing::Values(SortedRunCase{"Format4PerBoardStop", 4, 1, false},
                                         SortedRunCase{"Format4OneThreadSigterm", 4, 0, true},
                                         SortedRunCase{"Format3PerBoardSigterm", 3, 1, true},
                                         SortedRunCase{"Format3OneThreadStop", 3, 0, false}),
                         [](const testing::TestParamInfo<SortedRunCase>& i) { return i.param.name; });

}  // namespace
