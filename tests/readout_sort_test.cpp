// Time ordering: which hits are held, when a full SortRing releases, and in
// which order the held hits leave.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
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

TEST_F(SortTest, TheFilledRingsOldestHitIsTheReference) {
  // Ring 2 holds 10, 20, 30 and receives 40; ring 5 holds 15 and 25: only
  // 10 is older than every other front, so the filling call encodes 10
  // alone, and the end of the run releases the rest in time order.
  decode(8, {hitAt(2, 10), hitAt(5, 15), hitAt(2, 20), hitAt(5, 25), hitAt(2, 30), hitAt(2, 40)});
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{2, 10}}));
  EXPECT_EQ(held(2), 3);
  EXPECT_EQ(held(5), 2);
  EXPECT_GT(readoutEndRun(1), 0);
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{2, 10}, {5, 15}, {2, 20}, {5, 25}, {2, 30}, {2, 40}}));
  EXPECT_EQ(statsValue(kStatHeldAtEnd), 5);
  EXPECT_EQ(statsValue(kStatJumpMedium) + statsValue(kStatJumpHeld), 0);
}

TEST_F(SortTest, OlderFrontsLeaveFirstLowerRingOnATieAndEqualToRStays) {
  decode(8, {hitAt(7, 50), hitAt(3, 50), hitAt(9, 70), hitAt(1, 70), hitAt(1, 80), hitAt(1, 90),
             hitAt(1, 100)});
  // R = 70, ring 1's front: rings 3 and 7 (both 50) leave first, the lower
  // ring first; ring 9's front equals R and is not taken.
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{3, 50}, {7, 50}, {1, 70}}));
  EXPECT_EQ(held(9), 1);
  readoutEndRun(1);
  EXPECT_EQ(hitsOf(staged32(1)),
            (Hits{{3, 50}, {7, 50}, {1, 70}, {9, 70}, {1, 80}, {1, 90}, {1, 100}}));
}

TEST_F(SortTest, EndOfRunReleasesEveryRingAndIsTheEventOfItsBoard) {
  decode(8, {hitAt(16, 0x10000), hitAt(4, 30), hitAt(0, 20), hitAt(17, 25), hitAt(4, 40)});
  EXPECT_EQ(readoutStagedUnits(1), 0);
  const int32_t units = readoutEndRun(1);
  EXPECT_EQ(units, readoutStagedUnits(1));
  EXPECT_EQ(readoutEventUnits(1), units);
  EXPECT_EQ(hitsOf(staged32(1)), (Hits{{0, 20}, {17, 25}, {4, 30}, {4, 40}, {16, 0x10000}}));
  for (int ring = 0; ring < kSortRings; ++ring) EXPECT_EQ(held(ring), 0) << ring;
  EXPECT_EQ(statsValue(kStatHeldAtEnd), 5);
  // Nothing held: nothing staged, the event is empty.
  EXPECT_EQ(readoutEndRun(1), 0);
  EXPECT_EQ(readoutEventUnits(1), 0);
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


// An independent model of the release rule: which hits leave, in which
// order. A ring that fills releases, oldest first, every other ring's front
// strictly older than its own oldest hit (the lower ring first on a tie),
// then its own oldest; the end of the run releases what is left, oldest
// front first.
class ReleaseModel {
 public:
  void put(const TraceSpec& t) {
    std::deque<TraceSpec>& ring = rings_[idOf(t)];
    ring.push_back(t);
    if (ring.size() < 4) return;
    const uint64_t R = ring.front().timestamp;
    for (;;) {
      int older = -1;
      for (int s = 0; s < kSortRings; ++s) {
        if (s == idOf(t) || rings_[s].empty() || rings_[s].front().timestamp >= R) continue;
        if (older < 0 || rings_[s].front().timestamp < rings_[older].front().timestamp) older = s;
      }
      if (older < 0) break;
      take(older);
    }
    take(idOf(t));
  }
  void end() {
    for (;;) {
      int oldest = -1;
      for (int s = 0; s < kSortRings; ++s)
        if (!rings_[s].empty() &&
            (oldest < 0 || rings_[s].front().timestamp < rings_[oldest].front().timestamp))
          oldest = s;
      if (oldest < 0) return;
      take(oldest);
    }
  }
  std::vector<TraceSpec> out;

 private:
  static int idOf(const TraceSpec& t) {
    return (t.header & 0xFFF) == kMarkerAdc ? t.header >> 12 : kSyncId + (t.header >> 12);
  }
  void take(int s) {
    out.push_back(rings_[s].front());
    rings_[s].pop_front();
  }
  std::deque<TraceSpec> rings_[kSortRings];
};

struct StreamCase {
  const char* name;
  int format;
  int layout;  // DACQ_UseReadOutThreads
  bool jumps;  // timestamps that go back (small and large steps) among forward ones
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class SortStreamTest : public SortTest, public testing::WithParamInterface<StreamCase> {
 protected:
  static constexpr int kBoards = 2;
  static constexpr int kHitsPerBlock = kMaxBlockValues / kMinTraceValues;

  // Hits of one board: ADC hits on random channels, a sync record now and
  // then, timestamps in small steps (ties included).
  static std::vector<TraceSpec> hitsOfBoard(uint32_t seed, int n, bool jumps) {
    std::mt19937 rng(seed);
    std::vector<TraceSpec> hits;
    uint64_t t = 0x7FFF0;  // the low timestamp word wraps soon
    for (int i = 0; i < n; ++i) {
      const uint32_t r = rng();
      t += r % 4;
      uint64_t ts = t;
      if (jumps && r % 7 == 0) ts = t - (r % 3 == 0 ? 20000 : 1 + (r >> 8) % 12);
      const int id = r % 23 == 0 ? kSyncId : static_cast<int>((r >> 4) % 16);
      TraceSpec h = hitAt(id, ts);
      h.t1 = static_cast<uint16_t>(r >> 16);
      h.t2 = static_cast<uint16_t>(i);
      hits.push_back(h);
    }
    return hits;
  }

  // Runs the boards' hits through dacq_readout, one call each in turn, and
  // then the end of the run; returns each board's staged bytes in order.
  std::vector<std::vector<uint32_t>> stream(const std::vector<std::vector<TraceSpec>>& hits,
                                            int reSort) {
    startCase();
    const StreamCase& c = GetParam();
    setReadout(&ReadoutSettings::format, c.format);
    setReadout(&ReadoutSettings::useReadOutThreads, c.layout);
    setReadout(&ReadoutSettings::reSortFlag, reSort);
    const int w = c.layout != 0 ? 0 : 1;  // 0: the board's own buffer
    std::vector<std::vector<uint32_t>> out(kBoards + 1);
    auto collect = [&](int b, auto&& call) {
      const int into = w != 0 ? w : b;
      readoutBeginEvent(into);
      call();
      const std::vector<uint32_t> units = staged32(into);
      out[b].insert(out[b].end(), units.begin(), units.end());
    };
    for (int b = 1; b <= kBoards; ++b) {
      addTestBoard(b, 4, 4);
      for (size_t i = 0; i < hits[b].size(); i += kHitsPerBlock)
        queueTraces(b, std::vector<TraceSpec>(hits[b].begin() + i,
                                              hits[b].begin() + std::min(hits[b].size(), i + kHitsPerBlock)), 4);
    }
    for (size_t i = 0; i < hits[1].size() || i < hits[2].size(); ++i)
      for (int b = 1; b <= kBoards; ++b)
        if (i < hits[b].size()) collect(b, [&] { EXPECT_EQ(dacq_readout(b), 1); });
    for (int b = 1; b <= kBoards; ++b) collect(b, [&] { readoutEndRun(b); });
    return out;
  }
};

TEST_P(SortStreamTest, StreamIsTheModelsOrderEncodedByteForByte) {
  const StreamCase& c = GetParam();
  std::vector<std::vector<TraceSpec>> hits(kBoards + 1), ordered(kBoards + 1);
  for (int b = 1; b <= kBoards; ++b) {
    hits[b] = hitsOfBoard(7 * b + (c.jumps ? 100 : 0), 3 * kHitsPerBlock, c.jumps);
    ReleaseModel model;
    for (const TraceSpec& h : hits[b]) model.put(h);
    model.end();
    ordered[b] = model.out;
    ASSERT_EQ(ordered[b].size(), hits[b].size());
  }
  // The expected stream: the hits in the model's order taken the direct
  // way, which encodes a hit of 8 values as its release does.
  const std::vector<std::vector<uint32_t>> expected = stream(ordered, 0);
  const int64_t jumps = statsValue(kStatJumpLarge) + statsValue(kStatJumpMedium) +
                        statsValue(kStatJumpHeld);
  const std::vector<std::vector<uint32_t>> sorted = stream(hits, 1);
  for (int b = 1; b <= kBoards; ++b) {
    SCOPED_TRACE(b);
    ASSERT_FALSE(expected[b].empty());
    EXPECT_EQ(sorted[b], expected[b]);
  }
  EXPECT_GT(statsValue(kStatHeldAtEnd), 0);
  EXPECT_EQ(statsValue(kStatJumpLarge) + statsValue(kStatJumpMedium) + statsValue(kStatJumpHeld),
            jumps);
  if (!c.jumps) {
    EXPECT_EQ(jumps, 0) << "boards in time order leave in time order";
    for (int b = 1; b <= kBoards; ++b) {
      std::vector<TraceSpec> inOrder = hits[b];
      std::stable_sort(inOrder.begin(), inOrder.end(), [](const TraceSpec& x, const TraceSpec& y) {
        return x.timestamp < y.timestamp;
      });
      for (size_t i = 0; i < inOrder.size(); ++i)
        EXPECT_EQ(ordered[b][i].timestamp, inOrder[i].timestamp) << i;
    }
  } else {
    EXPECT_GT(jumps, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SortStreamTest,
                         testing::Values(StreamCase{"Format4PerBoard", 4, 1, false},
                                         StreamCase{"Format4OneThread", 4, 0, false},
                                         StreamCase{"Format3PerBoard", 3, 1, false},
                                         StreamCase{"Format3OneThread", 3, 0, false},
                                         StreamCase{"Format4Jumps", 4, 1, true},
                                         StreamCase{"Format3JumpsOneThread", 3, 0, true}),
                         [](const testing::TestParamInfo<StreamCase>& i) { return i.param.name; });

TEST_F(SortTest, JumpLinesFoldWhileEveryJumpCounts) {
  setReadout(&ReadoutSettings::reSortFlag, 0);
  std::vector<TraceSpec> hits;
  for (int i = 0; i < 20; ++i) {
    hits.push_back(hitAt(1, 1000));
    hits.push_back(hitAt(2, 990));  // 10 back: a medium jump
  }
  testing::internal::CaptureStdout();
  decode(8, hits);
  readoutEndRun(1);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(statsValue(kStatJumpMedium), 20);
  size_t lines = 0;
  for (size_t at = out.find("TimeStamp jump 1 10    1000    990\n"); at != std::string::npos;
       at = out.find("TimeStamp jump 1 10    1000    990\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kFoldBurst));
  EXPECT_NE(out.find("TimeStamp jump 1 ... repeated 15 times in the last 1 s\n"), std::string::npos)
      << out;
}

}  // namespace
