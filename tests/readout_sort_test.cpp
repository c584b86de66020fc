// Time ordering: which hits are held, when a full SortRing releases, and in
// which order the held hits leave.
#include <gtest/gtest.h>

#include <utility>

#include "formats/formats.h"
#include "tests/readout_fixture.h"

namespace {

using Hit = std::pair<int, uint64_t>;  // id, timestamp
using Hits = std::vector<Hit>;

// Feeds chosen hits through dacq_readout with sorting on and checks which ones leave the
// SortRings, and in what order. hitAt() builds a trace, decode() queues the traces as one block
// and makes one call per hit, and hitsOf() reads the ids and timestamps back from the staged
// words. held() looks at a ring directly to show what stayed behind. A release is triggered by the
// fourth hit in one ring, and the timestamp of that arriving hit, called R below, decides which
// fronts of other rings go first.
TraceSpec hitAt(int id, uint64_t ts, int samples = 0) {
  TraceSpec t;
  t.header = static_cast<uint16_t>(id < 16 ? (id << 12) | kMarkerAdc : ((id - 16) << 12) | kMarkerSpecial);
  t.timestamp = ts;
  t.samples = rampSamples(samples);
  t.t1 = 0x0123;
  t.t2 = 0x0456;
  return t;
}

// The hits a format-4 stream holds, in order: ADC hits by their AdcItem of
// the first trailer value, special records by their InfoItem.
Hits hitsOf(const std::vector<uint32_t>& w) {
  Hits hits;
  uint64_t time = 0;
  for (size_t i = 0; i + 1 < w.size();) {
    const uint32_t type = w[i], ts = w[i + 1];
    i += 2;
    using namespace format4;
    const uint32_t itemKind = kind(type), code = infoCode(type);
    if (itemKind == kKindInfo && (code == kInfoAdcTime || code == kInfoSync ||
                                  code == kInfoSpecial17 || code == kInfoSpecial18)) {
      time = (uint64_t{infoField(type)} << 28) | ts;  // high bits of ts show
      if (code != kInfoAdcTime)
        hits.push_back({code == kInfoSync ? 16 : code == kInfoSpecial17 ? 17 : 18, time});
    } else if (itemKind == kKindAdc && itemFlag(type) == 0) {
      // The ADC item has no timestamp of its own and takes the one from the time item before it.
      // The second trailer item has its flag set and is passed over, so a hit counts once.
      hits.push_back({static_cast<int>(itemChannel(type)), time});
    } else if (itemKind == kKindSamples) {
      i += packedWords(sampleCount(type));
    }
  }
  return hits;
}

class SortTest : public ReadoutTest {
 protected:
  void startCase() override {
    ReadoutTest::startCase();
    setReadout(&ReadoutSettings::reSortFlag, 1);
  }
  // Decodes the hits one call each from one block; returns the EventLength
  // of every call.
  std::vector<int> decode(int L, const std::vector<TraceSpec>& hits) {
    // L takes effect only when the board is added; on later calls within a case it is ignored.
    if (gBoards.DeviceHandleTable[1] == kInvalidDeviceHandle) addTestBoard(1, L / 2, 4);
    // Forces a read of the newly queued block, even if the last one was not used up.
    gBoards.Run[1].DataAvailable = 0;
    queueTraces(1, hits, 4);
    std::vector<int> lengths;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(dacq_readout(1), 1);
      lengths.push_back(readoutEventUnits(1));
    }
    return lengths;
  }
  static int held(int ring) {
    const SortRing& r = gReadout.Board[1].Ring[ring];
    // The indices wrap at 4, so the mask repairs a negative difference: write 0 and read 1 give 3
    // held hits.
    return (r.WriteIndex - r.ReadIndex) & 3;
  }
};

TEST_F(SortTest, FourthHitOfAChannelReleasesTheOldest) {
  EXPECT_EQ(decode(8, {hitAt(4, 10), hitAt(4, 20), hitAt(4, 30), hitAt(4, 40)}),
            (std::vector<int>{0, 0, 0, 8}));
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{4, 10}}));
  EXPECT_EQ(held(4), 3);
}

TEST_F(SortTest, OlderFrontsOfOtherRingsLeaveFirst) {
  // The hit at 40 is the fourth in ring 2, so R = 40. Ring 5 gives up 15 and 25, both older, and
  // only then does ring 2 release its 10.
  decode(8, {hitAt(2, 10), hitAt(5, 15), hitAt(2, 20), hitAt(5, 25), hitAt(2, 30), hitAt(2, 40)});
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{5, 15}, {5, 25}, {2, 10}}));
  EXPECT_EQ(held(2), 3);
  EXPECT_EQ(held(5), 0);
  const SortRing& r = gReadout.Board[1].Ring[2];
  EXPECT_EQ(r.Entry[r.ReadIndex].Word[1], 20u);
}

TEST_F(SortTest, EqualFrontsLeaveLowerRingFirstAndEqualToRStays) {
  // The last hit is older than those already in its ring, which puts R at 60. Rings 3 and 7 tie at
  // 50 and leave in ring order.
  decode(8, {hitAt(7, 50), hitAt(3, 50), hitAt(9, 60), hitAt(1, 70), hitAt(1, 80), hitAt(1, 90),
             hitAt(1, 60)});
  // Ring 9's front equals R = 60 and is not taken.
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{3, 50}, {7, 50}, {1, 70}}));
  EXPECT_EQ(held(9), 1);
}

TEST_F(SortTest, SpecialRecordsAreHeldInTheirOwnRings) {
  // R is 400 here: the id-17 record at 5 is older and leaves, while the sync record at 0x10000
  // stays.
  decode(8, {hitAt(16, 0x10000), hitAt(17, 5), hitAt(0, 100), hitAt(0, 200), hitAt(0, 300),
             hitAt(0, 400)});
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{17, 5}, {0, 100}}));
  EXPECT_EQ(held(16), 1);
  EXPECT_EQ(statsValue(kStatSpecial17), 1);
}

TEST_F(SortTest, RoutingRule) {
  // A hit is held only with sorting on and no samples to write, either because they are suppressed
  // or because L = 8 leaves no room for them.
  const struct {
    int reSort, suppress, L;
    bool held;
  } cases[] = {{0, 0, 8, false}, {0, 1, 40, false}, {1, 0, 40, false}, {1, 1, 40, true}, {1, 0, 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reSort << c.suppress << c.L);
    // Starts afresh for each case, so that decode() adds a board with this L. It also turns
    // sorting on, so the case's own settings must follow it.
    startCase();
    setReadout(&ReadoutSettings::reSortFlag, c.reSort);
    setReadout(&ReadoutSettings::suppressTrace, c.suppress);
    const std::vector<int> lengths = decode(c.L, {hitAt(3, 10, c.L - 8)});
    EXPECT_EQ(lengths[0] == 0, c.held);
    EXPECT_EQ(held(3), c.held ? 1 : 0);
  }
}

TEST_F(SortTest, ReleasedHitsCarryNoSamplesAndPassTheRepeatChecks) {
  setReadout(&ReadoutSettings::suppressTrace, 1);
  std::vector<TraceSpec> hits;
  for (uint64_t t : {10, 20, 30, 40}) {
    TraceSpec h = hitAt(6, t, 32);
    h.t3 = 0x7777;  // differs from the timestamp word: counts only on the direct way
    h.t4 = 0x7777;
    h.t1 = 0x8001;  // bit 15 counts on release
    hits.push_back(h);
  }
  decode(40, hits);
  // Four items of two units each: the 32 samples of the trace are gone.
  EXPECT_EQ(readoutStagedUnits(1), 8);
  // Word 4 opens the third item, whose low half is the first trailer value, 0x8001.
  EXPECT_EQ(staged32(1)[4], 0xC0268001u);
  // Four hits carry the bit, but only the one released is counted.
  EXPECT_EQ(statsValue(kStatTrailer1Bit15), 1);
  EXPECT_EQ(statsValue(kStatTrailer3), 0);
  EXPECT_EQ(statsValue(kStatTrailer4), 0);
}

TEST_F(SortTest, EmptyingTheRingsDropsHeldHits) {
  decode(8, {hitAt(4, 10), hitAt(4, 20), hitAt(4, 30)});
  emptySortRings(1);
  EXPECT_EQ(held(4), 0);
  decode(8, {hitAt(4, 50), hitAt(4, 60), hitAt(4, 70), hitAt(4, 80)});
  // Had the three old hits stayed, the one at 10 would have come out first.
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{4, 50}}));
}

}  // namespace
