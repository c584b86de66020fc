// Tests of zivida-ctl's statistics view.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "services/services.h"
#include "platform/json.h"
#include "tests/ctl_support.h"

namespace {

class CtlStatsTest : public CtlTest {
 protected:
  // getNetIntArrayMem makes the array when it is not there yet, so the first call of a setter
  // decides that DACQ_Stats or DACQ_Rates exists. Tests of a missing array depend on not calling
  // it.
  void setCounter(int index, int count) { netPut(getNetIntArrayMem("DACQ_Stats", index), count); }
  void setRate(int index, int rate) { netPut(getNetIntArrayMem("DACQ_Rates", index), rate); }
};

// Builds a table row in the widths of kHeader. The count is unsigned so that values past 2^31
// print as they should, and the rate is text because it is "-" when there are no rates.
std::string row(int index, uint32_t count, const std::string& rate, const char* counts) {
  char line[160];
  snprintf(line, sizeof line, "%5d %11u %11s  %s", index, count, rate.c_str(), counts);
  return line;
}

const char* kHeader = "index       count      rate/s  counts";

TEST_F(CtlStatsTest, NonZeroCountersWithWhatTheyCountAndTheirRates) {
  setCounter(1, 100000);
  setCounter(4, 3);
  setCounter(64, 3);
  setCounter(100, 7);  // nothing counts there; shown all the same
  setRate(1, 5000);
  // The store holds signed 32-bit integers, so -2 stands for 2^32 - 2 = 4294967294. The count of 5
  // stays 0: a rate alone is enough to get a row.
  setRate(5, -2);      // a rate past 2^31: shown unsigned, never negative
  setCounter(43, static_cast<int>(0x80000001u));  // a byte count past 2^31
  CtlResult r = ctl({"stats"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_EQ(splitLines(r.out),
            (std::vector<std::string>{kHeader,
                                      row(1, 100000, "5000", "acquisition loop passes"),
                                      row(4, 3, "0", "data blocks sent to the server"),
                                      row(5, 0, "4294967294", "bytes sent to the server"),
                                      row(43, 2147483649u, "0", "bytes lost: no server took them"),
                                      row(64, 3, "0", "output blocks sent for board 1"),
                                      row(100, 7, "0", "(not counted)")}));

  CtlResult all = ctl({"stats", "--all"});
  std::vector<std::string> lines = splitLines(all.out);
  // The head line and counters 0 to 127, so counter i is in lines[i + 1].
  ASSERT_EQ(lines.size(), 129u);
  // --all keeps the precise meaning of each counter.
  EXPECT_EQ(lines[1], row(0, 0, "0", "block readout calls for a board marked ready"));
  EXPECT_EQ(lines[6], row(5, 0, "4294967294", "bytes of the output blocks sent"));
  // JSON carries the precise meanings even without --all. For counter 43 the plain table has a
  // shorter text, "bytes lost: no server took them".
  CtlResult json = ctl({"stats", "--json"});
  EXPECT_NE(json.out.find("{\"index\": 43, \"count\": 2147483649, \"rate\": 0, \"counts\": "
                          "\"bytes of the output blocks lost\"}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"rate\": 4294967294"), std::string::npos) << json.out;
  EXPECT_EQ(lines[128], row(127, 0, "0", "(not counted)"));
}

TEST_F(CtlStatsTest, WithoutRatesOrCountsOrStore) {
  EXPECT_EQ(ctl({"stats"}).rc, kCtlFailed) << "no store";
  // Creates the store but not DACQ_Stats, which separates a missing array from a missing store.
  assignNetInt("DACQ_State", 0, 1, 0);
  CtlResult noStats = ctl({"stats"});
  EXPECT_EQ(noStats.rc, kCtlFailed);
  EXPECT_NE(noStats.err.find("DACQ_Stats does not exist"), std::string::npos) << noStats.err;

  // Only the counters exist now, so the rate column must show "-", which differs from a known rate
  // of 0.
  setCounter(16, 12);
  CtlResult noRates = ctl({"stats"});
  EXPECT_EQ(noRates.rc, kCtlOk);
  EXPECT_EQ(splitLines(noRates.out),
            (std::vector<std::string>{kHeader, row(16, 12, "-", "blocks read from the boards")}));
  NetVarInfo info;
  EXPECT_FALSE(netvarFind("DACQ_Rates", &info)) << "stats creates nothing";

  // The array is still there with every value 0. That counts as success, with a line of its own in
  // place of the rows.
  setCounter(16, 0);
  EXPECT_EQ(ctl({"stats"}).out, std::string(kHeader) + "\n(every counter is 0)\n");
}

TEST_F(CtlStatsTest, WatchRedrawsWithTheRunState) {
  setCounter(13, 42);
  setRate(13, 6);
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("DACQ_Alive", 0, 1, 991);
  // The test's own process id belongs to a live process, so the view reports the program as
  // running.
  assignNetInt("PID_EXEC", 0, 1, getpid());
  CtlResult r = ctl({"stats", "--watch", "0.01", "--count", "2"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  std::vector<std::string> lines = splitLines(r.out);
  // Not a terminal: the views follow one another, a blank line between.
  ASSERT_EQ(lines.size(), 11u) << r.out;
  // A view has five lines: program, run state, blank, heads and one counter. With the blank line
  // between them the second starts at index 6, and 5 + 1 + 5 = 11.
  for (size_t view : {0u, 6u}) {
    EXPECT_NE(lines[view].find(home_ + "  zivida-dacq pid " + std::to_string(getpid())),
              std::string::npos)
        << lines[view];
    EXPECT_EQ(lines[view + 1], "run state 2: going   DACQ_Alive 991");
    EXPECT_EQ(lines[view + 2], "");
    EXPECT_EQ(lines[view + 3], kHeader);
    EXPECT_EQ(lines[view + 4], row(13, 42, "6", "loop passes with data to send"));
  }
  EXPECT_EQ(lines[5], "");

  // A process id of 0 stands for no program, while the run state and DACQ_Alive are still shown
  // from the store.
  assignNetInt("PID_EXEC", 0, 1, 0);
  assignNetInt("DACQ_State", 0, 1, 1);
  r = ctl({"stats", "--watch", "0.01", "--count", "1"});
  lines = splitLines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("zivida-dacq not running"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "run state 1: ready (set up, reset or stopped)   DACQ_Alive 991");
}

TEST(CtlCounterName, BlocksSentOfEachBoard) {
  // The counters of the boards are 8 apart: board 1 is at 56 + 8 = 64 and board 8 at 120.
  for (int b = 1; b <= 8; ++b) {
    EXPECT_EQ(std::string(ctlCounterName(56 + 8 * b)),
              "output blocks sent for board " + std::to_string(b));
  }
  // Counters without a meaning give an empty string, never null. The table prints "(not counted)"
  // for 127.
  EXPECT_STREQ(ctlCounterName(8), "");
  EXPECT_STREQ(ctlCounterName(127), "");
}

TEST_F(CtlStatsTest, ChannelsTableHasARowPerBoardWithHits) {
  // Makes the store exist, so the failure that follows comes from the missing hits array alone.
  setCounter(0, 1);
  EXPECT_EQ(ctl({"stats", "--channels"}).rc, kCtlFailed) << "no DACQ_ChannelHits yet";
  // Creates the whole array with zeros: an array without hits is a success, unlike a missing one.
  for (int i = 0; i < kChannelHitsCount; ++i) netPut(getNetIntArrayMem("DACQ_ChannelHits", i), 0);
  CtlResult none = ctl({"stats", "--channels"});
  ASSERT_EQ(none.rc, kCtlOk) << none.err;
  EXPECT_EQ(splitLines(none.out).back(), "(no hits on any board)");
  netPut(getNetIntArrayMem("DACQ_ChannelHits", channelHitsIndex(3, 0)), 12);
  // Read as unsigned this is 4294967295. With the 12 hits of channel 0 the row's total is
  // 4294967307, more than 32 bits hold, so the sum must be kept in a wider type.
  netPut(getNetIntArrayMem("DACQ_ChannelHits", channelHitsIndex(3, 15)), -1);  // 2^32 - 1
  CtlResult r = ctl({"stats", "--channels"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].substr(0, 25), "board       ch0       ch1");
  EXPECT_EQ(lines[1].substr(0, 15), "    3        12");
  EXPECT_NE(lines[1].find(" 4294967295 4294967307"), std::string::npos) << lines[1];
  // The heads and all eight boards, with or without hits.
  EXPECT_EQ(splitLines(ctl({"stats", "--channels", "--all"}).out).size(), 9u);
  JsonValue v;
  std::string why;
  ASSERT_TRUE(jsonParse(ctl({"stats", "--channels", "--json"}).out, &v, &why)) << why;
  const JsonValue* boards = v.find("boards");
  ASSERT_NE(boards, nullptr);
  // Boards without hits are left out of the JSON as well, so the only entry is board 3, at index
  // 0. An entry's place in the list is therefore not its board number.
  ASSERT_EQ(boards->items.size(), 1u);
  EXPECT_EQ(boards->items[0].find("board")->whole, 3);
  EXPECT_EQ(boards->items[0].find("hits")->items[0].whole, 12);
  EXPECT_EQ(boards->items[0].find("hits")->items[15].whole, 4294967295);
  // With --watch the second view has rates since the first.
  CtlResult watch = ctl({"stats", "--channels", "--watch", "0.05", "--count", "2"});
  ASSERT_EQ(watch.rc, kCtlOk) << watch.err;
  EXPECT_NE(watch.out.find("  1/s"), std::string::npos) << watch.out;
}

}  // namespace
