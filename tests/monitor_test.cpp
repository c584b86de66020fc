// Tests of the counters' publication into DACQ_Stats and of the clear.
#include "monitor/monitor.h"
#include "services/livevars.h"
#include "tests/testsupport.h"

namespace {

class MonitorTest : public ZividaHomeTest {};

// Publishing keeps the index: the counter kStatNoHeader appears in element 24 and
// statBlocksSentIndex(3) in element 80. The clear zeroes the counter as well as the published
// element, so the next statsAdd counts from 0 again.
TEST_F(MonitorTest, PublishCopiesIntoTheStatsElementsAndClearZeroesThem) {
  statsAdd(kStatNoHeader, 5);
  statsAdd(statBlocksSentIndex(3), 2);
  EXPECT_EQ(statBlocksSentIndex(3), 80);
  publishStats();
  EXPECT_EQ(netGet(gLive.stats[24]), 5);
  EXPECT_EQ(netGet(gLive.stats[80]), 2);
  EXPECT_EQ(netGet(gLive.stats[0]), 0);
  {
    StdoutCapture out;
    clearStats();
    EXPECT_EQ(out.text(), "Data Acquisition Statistics counters now cleared\n");
  }
  EXPECT_EQ(netGet(gLive.stats[24]), 0);
  EXPECT_EQ(statsValue(kStatNoHeader), 0);
  statsAdd(kStatNoHeader);
  EXPECT_EQ(statsValue(kStatNoHeader), 1);
}

}  // namespace
