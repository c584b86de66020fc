// Timestamp tracking: the jump rule, its lines and items, the sync step
// check and the trailer checks.
#include <gtest/gtest.h>

#include "tests/readout_fixture.h"

namespace {

using Words = std::vector<uint32_t>;

// Drives the timestamp checks of dacq_readout with short hand-made hit sequences. hitAt() builds a
// trace without samples, and decode() queues the traces as one block, makes one call per hit and
// returns the console text. The tests then compare that text, the statistics counters, the
// timestamps kept in gBoards.Run and the staged words. Where a test loops over cases, startCase()
// resets this state, because the checks compare a hit with the ones before it.
TraceSpec hitAt(int id, uint64_t ts, bool special = false) {
  TraceSpec t;
  t.header = static_cast<uint16_t>((id << 12) | (special ? kMarkerSpecial : kMarkerAdc));
  t.timestamp = ts;
  t.t1 = 0x0123;
  t.t2 = 0x0456;
  return t;
}

class TimestampTest : public ReadoutTest {
 protected:
  void startCase() override {
    ReadoutTest::startCase();
    addTestBoard(1, 4, 4);  // L = 8
  }
  // Decodes the hits, one call each; returns everything printed.
  std::string decode(const std::vector<TraceSpec>& hits) {
    queueTraces(1, hits, 4);
    StdoutCapture out;
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(dacq_readout(1), 1);
    // Use up the block so the next decode reads the next one.
    gBoards.Run[1].DataAvailable = 0;
    // Taken while the capture is still active, after the last call has printed.
    return out.text();
  }
};

TEST_F(TimestampTest, BackwardStepsAreReportedHeldOrKept) {
  // The hit at 98 is held at 100, so the third hit is measured from 100 and not from 98: its step
  // is 10.
  const std::string text = decode({hitAt(3, 100), hitAt(3, 98), hitAt(4, 90)});
  EXPECT_EQ(text,
            "TimeStamp jump 1 2    100    98\n"
            "TimeStamp jump 1 10    100    90\n");
  EXPECT_EQ(statsValue(kStatJumpHeld), 1);
  EXPECT_EQ(statsValue(kStatJumpMedium), 1);
  EXPECT_EQ(gBoards.Run[1].PreviousTimestamp, 90u);
  const Words w = staged32(1);
  // A hit without samples takes 8 words, and a backward step puts a two-word jump item in front.
  ASSERT_EQ(w.size(), 8u + 10u + 10u);
  // Second hit: jump item d = 2 with the held timestamp 100, then its items
  // with 100 as well.
  EXPECT_EQ(w[8], 0x81C00002u);
  EXPECT_EQ(w[9], 100u);
  for (int i = 10; i < 18; i += 2) EXPECT_EQ(w[i + 1], 100u) << i;
  // Third hit: d = 10, kept as decoded.
  EXPECT_EQ(w[18], 0x81C0000Au);
  EXPECT_EQ(w[19], 90u);
  EXPECT_EQ(w[21], 90u);
}

TEST_F(TimestampTest, JumpLimits) {
  const struct {
    uint64_t step;
    int counter;  // -1: no jump
    uint64_t encoded;
  } cases[] = {{0, -1, 100000}, {7, kStatJumpHeld, 100000}, {8, kStatJumpMedium, 99992},
               {16384, kStatJumpMedium, 100000 - 16384}, {16385, kStatJumpLarge, 100000 - 16385}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    startCase();
    const std::string text = decode({hitAt(0, 100000), hitAt(1, 100000 - c.step)});
    EXPECT_EQ(text.empty(), c.counter < 0);
    for (int counter : {kStatJumpHeld, kStatJumpMedium, kStatJumpLarge})
      EXPECT_EQ(statsValue(counter), counter == c.counter ? 1 : 0) << counter;
    // A held hit changes its own timestamp too: 99993 becomes 100000 in both fields.
    EXPECT_EQ(gBoards.Run[1].CurrentTimestamp, c.encoded);
    EXPECT_EQ(gBoards.Run[1].PreviousTimestamp, c.encoded);
  }
}

TEST_F(TimestampTest, Format3KeepsTheDecodedWordsAndWritesNoJumpItem) {
  setReadout(&ReadoutSettings::format, 3);
  decode({hitAt(3, 100), hitAt(3, 98)});
  EXPECT_EQ(statsValue(kStatJumpHeld), 1);
  // Units 5 to 9 are the second hit. Its timestamp stays 98 although the step was counted as held,
  // where format 4 would write 100.
  EXPECT_EQ(words16(1, 5, 5), (Words{0x0004, 0x0123, 0x0104, 0x0456, 0x0204, 98, 0x0304, 0, 0x0404, 0}));
  EXPECT_EQ(readoutStagedUnits(1), 10);
}

TEST_F(TimestampTest, ReversedWordOrderAppliesToTheJumpItem) {
  setReadout(&ReadoutSettings::korveWordOrder, 1);
  decode({hitAt(3, 100), hitAt(3, 98)});
  // Units 0 to 7 are the first hit, so the jump item starts at unit 8, here with the timestamp
  // ahead of the type word.
  EXPECT_EQ(units32(1, 8, 2), (Words{100, 0x81C00002}));
}

TEST_F(TimestampTest, SyncStepsOtherThan0x10000AreCounted) {
  const struct {
    std::vector<uint64_t> times;
    int counted;
  } cases[] = {{{0x10000, 0x20000, 0x30000}, 0}, {{0x10000, 0x30000}, 1}, {{0x20000}, 1},
               {{0x10000, 0x10000}, 1}};
  for (const auto& c : cases) {
    startCase();
    std::vector<TraceSpec> hits;
    for (uint64_t t : c.times) hits.push_back(hitAt(0, t, true));
    decode(hits);
    EXPECT_EQ(statsValue(kStatSyncStep), c.counted) << c.times.size();
    EXPECT_EQ(gBoards.Run[1].SyncTimestamp, c.times.back());
    EXPECT_EQ(statsValue(kStatSync), static_cast<int>(c.times.size()));
  }
}

TEST_F(TimestampTest, SpecialRecordsLeaveTheAdcTimestampsAlone) {
  // A sync record and an id-17 record between two ADC hits: the jump check
  // compares the ADC hits only.
  const std::string text =
      decode({hitAt(0, 500), hitAt(0, 0x10000, true), hitAt(1, 7, true), hitAt(2, 400)});
  // The step is 500 - 400 = 100; neither 0x10000 nor 7 became the reference.
  EXPECT_EQ(text, "TimeStamp jump 1 100    500    400\n");
  EXPECT_EQ(gBoards.Run[1].PreviousTimestamp, 400u);
  // The later id-17 record at 7 did not replace the sync timestamp.
  EXPECT_EQ(gBoards.Run[1].SyncTimestamp, 0x10000u);
}

TEST_F(TimestampTest, TrailerChecks) {
  const struct {
    uint16_t t1, t2;
    int t3, t4;
    int counter;  // -1: none
  } cases[] = {{0x0123, 0x0456, -1, -1, -1},
               {0x8000, 0x0456, -1, -1, kStatTrailer1Bit15},
               {0x0123, 0xFFFF, -1, -1, kStatTrailer2Bit15},
               {0x0123, 0x0456, 0x1234, -1, kStatTrailer3},
               {0x0123, 0x0456, -1, 0x0001, kStatTrailer4}};
  const int counters[] = {kStatTrailer1Bit15, kStatTrailer2Bit15, kStatTrailer3, kStatTrailer4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    startCase();
    // The low words of this timestamp are 0x6789 and 0x0005, so 0x1234 and 0x0001 match neither.
    TraceSpec t = hitAt(0, 0x56789);
    t.t1 = c.t1;
    t.t2 = c.t2;
    t.t3 = c.t3;
    t.t4 = c.t4;
    decode({t});
    // Checks the other counters as well, so one bad trailer word must not trip a second check.
    for (int counter : counters) EXPECT_EQ(statsValue(counter), counter == c.counter ? 1 : 0) << counter;
  }
}

}  // namespace
