// The readout against the simulated crate: every hit the boards made comes
// out, exact, through the real device layer and board sequences, also with
// the crate's fault modes; a recorded raw data file decodes the same again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "formats/formats.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "tests/readout_settings.h"
#include "services/waveforms.h"
#include "sim/sim.h"
#include "tests/crate_fixture.h"
#include "tests/testsupport.h"

namespace {

// Runs the readout on the simulated crate and compares the decoded hits with those simGenerate
// lists for the same config string. start() configures and arms the boards, run() polls and
// decodes until they stay idle, and collect() turns a staged event back into Hit values.
// madeHits() builds the expected list and applies the readout's timestamp hold itself, so one
// equality check covers order, ids, timestamps and trailer values. Most tests then check the
// readout's counters or buffers as well. Settings are made before start(), because run() takes its
// event mode and format from them.
struct Hit {
  int board;
  int id;
  uint64_t timestamp;
  uint32_t t1, t2;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{board " << h.board << " id " << h.id << " ts " << h.timestamp << " t1 " << h.t1
            << " t2 " << h.t2 << "}";
}

// The hits of a format-4 event (word order 0, DACQ_GroupBase 1).
void hitsOfFormat4(int writeBoard, int units, std::vector<Hit>* out) {
  std::vector<uint32_t> w;
  for (int i = 0; i < units; ++i) w.push_back(getLE32(eventUnit(writeBoard, i)));
  for (size_t i = 0; i + 1 < w.size();) {
    const uint32_t a = w[i], b = w[i + 1];
    i += 2;
    using namespace format4;
    const uint32_t itemKind = kind(a), code = infoCode(a);
    const int board = static_cast<int>(itemKind == kKindInfo ? infoModule(a) : itemModule(a));
    // The info field holds the bits from 28 up: field 1 with b = 5 gives 0x10000005. Joining with
    // OR means that stray bits above 27 in b spoil the timestamp and fail the comparison, rather
    // than being masked away.
    const uint64_t ts = (uint64_t{infoField(a)} << 28) | b;  // high bits of b show
    if (itemKind == kKindInfo && code == kInfoAdcTime) {
      // The time item comes before the channel is known, so the hit starts with id -1 and the ADC
      // items that follow complete it.
      out->push_back({board, -1, ts, 0, 0});
    } else if (itemKind == kKindInfo &&
               (code == kInfoSync || code == kInfoSpecial17 || code == kInfoSpecial18)) {
      out->push_back({board, code == kInfoSync ? 16 : code == kInfoSpecial17 ? 17 : 18, ts, 0, 0});
    } else if (itemKind == kKindAdc && !out->empty()) {
      // The two ADC items of a hit both land in the latest entry; the item flag selects t2 over
      // t1.
      Hit& h = out->back();
      h.id = static_cast<int>(itemChannel(a));
      (itemFlag(a) ? h.t2 : h.t1) = adcValue(a);
    } else if (itemKind == kKindSamples) {
      // Steps over the packed samples, which would otherwise be read as items.
      i += packedWords(sampleCount(a));
    }
  }
}

// The hits of a format-3 event with DACQ_UseGroup 1 (group base 1).
void hitsOfFormat3(int writeBoard, int units, std::vector<Hit>* out) {
  std::vector<uint32_t> w;
  // A format-3 unit is two 16-bit words, hence twice as many words as units.
  for (int i = 0; i < 2 * units; ++i) w.push_back(getLE16(eventUnit(writeBoard, 0) + 2 * i));
  for (size_t i = 0; i < w.size();) {
    const uint32_t word = w[i];
    if (format3::kind(static_cast<uint16_t>(word)) == format3::kTraceWord) {
      i += 2 + format3::traceCount(static_cast<uint16_t>(word));  // address, samples
    } else if ((word & 0xFF00) == format3::groupWord(0, 5)) {
      // Groups count from 1 and run through the boards 16 at a time: group 19 becomes 18, which is
      // board 2, id 2.
      const int group = format3::group(static_cast<uint16_t>(word)) - 1;
      out->push_back({1 + group / 16, group % 16,
                      w[i + 3] | (static_cast<uint64_t>(w[i + 4]) << 16) | (static_cast<uint64_t>(w[i + 5]) << 32),
                      w[i + 1], w[i + 2]});
      // Group word, two trailer values and three timestamp words, lowest first.
      i += 6;
    } else if ((word & 0xFF00) == format3::groupWord(0, 3)) {
      // Sync groups start at 128 for board 1, so 129 is board 2.
      out->push_back({format3::group(static_cast<uint16_t>(word)) - 127, 16,
                      w[i + 1] | (static_cast<uint64_t>(w[i + 2]) << 16) | (static_cast<uint64_t>(w[i + 3]) << 32),
                      0, 0});
      i += 4;
    } else {
      ADD_FAILURE() << "unexpected word " << std::hex << word;
      // Without a known length for the word there is no way to find the next record.
      return;
    }
  }
}

// The hits the program counted per board and channel are the ADC hits of
// its output, board by board and channel by channel.
void expectChannelHits(const std::vector<Hit>& output) {
  int32_t expected[kChannelHitsCount] = {};
  for (const Hit& h : output)
    if (h.id >= 0 && h.id < 16) ++expected[channelHitsIndex(h.board, h.id)];
  int32_t counted[kChannelHitsCount];
  statsChannelHits(counted);
  for (int i = 0; i < kChannelHitsCount; ++i)
    EXPECT_EQ(counted[i], expected[i]) << "board " << i / 16 + 1 << " channel " << i % 16;
}

// What the crate makes for device dev: every complete hit, in order. Ids 17
// and 18 carry no trailer in the format; format 3 does not encode them.
std::vector<Hit> madeHits(const char* config, int dev, bool format3) {
  std::vector<SimHit> hits;
  EXPECT_GE(simGenerate(config, dev, 100000, nullptr, &hits), 0);
  std::vector<Hit> out;
  uint64_t previous = 0;
  for (const SimHit& h : hits) {
    // A cut trace never becomes a hit, and it must not move previous either.
    if (h.cut) continue;
    const bool adc = h.id < 16;
    uint64_t T = h.timestamp;
    if (adc) {
      // A small backward step takes the previous timestamp: after 100, a hit at 98 is expected at
      // 100. A larger step is kept and becomes the new reference. Special records stay out of
      // this.
      if (T < previous && previous - T <= kJumpHoldLimit) T = previous;  // held
      previous = T;
    }
    if (format3 && h.id > 16) continue;
    // Devices count from 0 and boards from 1. Format 3 carries the timestamp as decoded, without
    // the hold.
    out.push_back({dev + 1, h.id, format3 ? h.timestamp : T, adc ? h.trailer[0] : 0u,
                   adc ? h.trailer[1] : 0u});
  }
  return out;
}

class SimReadoutTest : public SimCrateTest {
 protected:
  void SetUp() override {
    SimCrateTest::SetUp();
    readoutReset();
    setReadout(&ReadoutSettings::format, 4);
    setReadout(&ReadoutSettings::useReadOutThreads, 1);
  }
  void TearDown() override {
    readoutReset();
    SimCrateTest::TearDown();
  }
  // Sets the crate up and starts it as a start action would.
  void start(const char* config) {
    ASSERT_EQ(simConfigure(config), 0);
    StdoutCapture quiet;
    setupBoards();
    goBoards();
    for (int b = 1; b <= kMaxBoards; ++b) {
      if (!boardInRun(b)) continue;
      emptySortRings(b);
      armBoard(b);
    }
  }
  // The acquisition loop until no board has had data for a while; returns
  // every hit of every pass, and the console output.
  std::vector<Hit> run(std::string* console = nullptr) {
    std::vector<Hit> hits;
    const bool perBoard = readoutSettings().useReadOutThreads != 0;
    StdoutCapture out;
    for (int idle = 0; idle < 200;) {
      bool any = false;
      for (int b = 1; b <= kMaxBoards; ++b) {
        if (!boardInRun(b)) continue;
        const int w = perBoard ? b : 1;
        if (perBoard || b == 1) readoutBeginEvent(w);
        if (!pollBoard(b)) continue;
        any = true;
        dacq_readout(b);
        if (perBoard) collect(b, &hits);
      }
      if (!perBoard && readoutStagedUnits(1) > 0) collect(1, &hits);
      idle = any ? 0 : idle + 1;
    }
    // The end of the run, as the acquisition thread ends it.
    for (int b = 1; b <= kMaxBoards; ++b) {
      if (!boardInRun(b)) continue;
      const int w = perBoard ? b : 1;
      if (perBoard || b == 1) readoutBeginEvent(w);
      readoutEndRun(b);
      if (perBoard) collect(b, &hits);
    }
    if (!perBoard && readoutStagedUnits(1) > 0) collect(1, &hits);
    if (console) *console = out.text();
    return hits;
  }
  void collect(int w, std::vector<Hit>* hits) {
    const int units = readoutStagedUnits(w);
    if (readoutSettings().format == 4)
      hitsOfFormat4(w, units, hits);
    else
      hitsOfFormat3(w, units, hits);
    readoutCountEvent(w);
  }
  static SimCounts counts(int dev) {
    SimCounts c{};
    EXPECT_EQ(simCounts(dev, &c), 0);
    return c;
  }
};

TEST_F(SimReadoutTest, EveryHitOfACleanRunComesOutInOrder) {
  const char* config = "boards=1,trace=16,width=4,seed=7,hits=3000,id17_every=50,id18_every=70";
  start(config);
  const std::vector<Hit> hits = run();
  const std::vector<Hit> made = madeHits(config, 0, false);
  ASSERT_GT(made.size(), 3000u);
  EXPECT_EQ(hits, made);
  expectChannelHits(hits);
  const SimCounts c = counts(0);
  EXPECT_EQ(statsValue(kStatReadoutCalls), static_cast<int32_t>(made.size()) +
                                               statsValue(kStatCutTraces) + statsValue(kStatNoHeader));
  EXPECT_EQ(statsValue(kStatBlockReads), static_cast<int32_t>(c.blocksDelivered));
  EXPECT_EQ(statsValue(kStatSync), static_cast<int32_t>(c.sync16Delivered));
  EXPECT_EQ(statsValue(kStatSpecial17), static_cast<int32_t>(c.special17Delivered));
  EXPECT_EQ(statsValue(kStatSyncStep), 0);
  for (int counter : {kStatShortReads, kStatHeaderSkips, kStatJumpLarge, kStatJumpMedium,
                      kStatJumpHeld, kStatTrailer1Bit15, kStatTrailer2Bit15, kStatTrailer3,
                      kStatTrailer4, kStatNotReady})
    EXPECT_EQ(statsValue(counter), 0) << counter;
}

TEST_F(SimReadoutTest, FaultModesAreCountedAndLoseNoCompleteHit) {
  const char* config =
      "boards=1,trace=16,width=4,seed=3,hits=4000,fail_every=7,short_every=5,noheader_every=9,"
      "cut_every=4,jump_small_every=11,jump_medium_every=13,jump_large_every=29,"
      "badtrailer_every=17";
  start(config);
  std::string console;
  const std::vector<Hit> hits = run(&console);
  EXPECT_EQ(hits, madeHits(config, 0, false));
  expectChannelHits(hits);
  const SimCounts c = counts(0);
  ASSERT_GT(c.readsFailed, 0u);
  ASSERT_GT(c.cutTraces, 0u);
  EXPECT_EQ(statsValue(kStatShortReads), static_cast<int32_t>(c.readsFailed));
  // Besides the blocks without any header, the ends of blocks too short for
  // a trace count as "no header", and a cut trace draws skips before its
  // header and after it, at the start of the next block.
  EXPECT_GE(statsValue(kStatNoHeader), static_cast<int32_t>(c.noheaderBlocks));
  EXPECT_EQ(statsValue(kStatCutTraces), static_cast<int32_t>(c.cutTraces));
  EXPECT_GE(statsValue(kStatHeaderSkips), static_cast<int32_t>(c.cutTraces));
  EXPECT_EQ(statsValue(kStatJumpHeld), static_cast<int32_t>(c.jumpsSmall));
  EXPECT_EQ(statsValue(kStatJumpMedium), static_cast<int32_t>(c.jumpsMedium));
  EXPECT_EQ(statsValue(kStatJumpLarge), static_cast<int32_t>(c.jumpsLarge));
  for (int counter : {kStatTrailer1Bit15, kStatTrailer2Bit15, kStatTrailer3, kStatTrailer4})
    EXPECT_EQ(statsValue(counter), static_cast<int32_t>(c.badTrailers)) << counter;
  // The jump lines and those of blocks without a header folded: the first
  // ones in full, the rest counted in "repeated" lines, none lost.
  size_t jumps = 0, shown = 0, noHeader = 0;
  const std::string folded = "TimeStamp jump 1 ... repeated ";
  for (const std::string& line : splitLines(console)) {
    if (line.rfind(folded, 0) == 0) {
      jumps += std::stoul(line.substr(folded.size()));
    } else if (line.rfind("TimeStamp jump 1 ", 0) == 0) {
      ++jumps;
      ++shown;
    }
    noHeader += line == "Cannot find trace header - 2048 is too big!!";
  }
  EXPECT_EQ(jumps, c.jumpsSmall + c.jumpsMedium + c.jumpsLarge);
  EXPECT_GE(shown, static_cast<size_t>(kFoldBurst));
  EXPECT_LT(shown, jumps) << "repeated jump lines are folded";
  // The line of a block without a header repeats with every such block and
  // is folded after the first kFoldBurst of a second (the counter above
  // has them all).
  EXPECT_GE(noHeader, std::min<uint64_t>(c.noheaderBlocks, kFoldBurst));
  EXPECT_LE(noHeader, c.noheaderBlocks);
}

TEST_F(SimReadoutTest, Width2InFormat3WithGroupWords) {
  const char* config = "boards=1,trace=24,width=2,seed=5,hits=1500,cut_every=6";
  setReadout(&ReadoutSettings::format, 3);
  setReadout(&ReadoutSettings::useGroup, 1);
  start(config);
  EXPECT_EQ(run(), madeHits(config, 0, true));
  // A trace of 24 words has 8 for header and trailer, leaving 16 samples; 1500 hits make 24000.
  // Cut traces add none.
  EXPECT_EQ(statsValue(kStatSamplesFormat3), 1500 * 16);
}

// An armed channel keeps the trace of its next hit: one of the hits the
// output carries for that board and channel, with its pulse samples. The
// fast path and (with a debug level) the general one.
class WaveformReadoutTest : public SimReadoutTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    DebugLevel.store(0);
    waveformsClose();
    SimReadoutTest::TearDown();
  }
};

TEST_P(WaveformReadoutTest, ArmedChannelsKeepATraceOfTheirOwnHits) {
  const char* config = "boards=1,trace=24,width=4,seed=5,hits=3000,pulse=2:10:1,peaks=900:9:1";
  ASSERT_EQ(waveformsOpen(), 0);
  waveformsArmAll();
  DebugLevel.store(GetParam() ? 1 : 0);
  start(config);
  const std::vector<Hit> hits = run();
  DebugLevel.store(0);
  int kept = 0;
  for (int ch = 0; ch < 16; ++ch) {
    Waveform w;
    std::string why;
    int rc = waveformRead(1, ch, &w, &why);
    ASSERT_GE(rc, 0) << why;
    if (rc == 0) continue;
    ++kept;
    EXPECT_FALSE(waveformWanted(1, ch)) << ch;
    EXPECT_EQ(w.traceSamples, 40u);  // 48 values less header, timestamp and trailer
    ASSERT_EQ(w.samples.size(), 40u);
    EXPECT_NEAR(w.samples.front(), 0x100, 5) << "the baseline before the pulse";
    EXPECT_GT(*std::max_element(w.samples.begin(), w.samples.end()), 0x100 + 100) << "a pulse";
    bool found = false;
    for (const Hit& h : hits)
      found = found || (h.board == 1 && h.id == ch && h.timestamp == w.timestamp &&
                        h.t1 == w.trailer1 && h.t2 == w.trailer2);
    EXPECT_TRUE(found) << "channel " << ch << " ts " << w.timestamp;
  }
  EXPECT_EQ(kept, 16);
}
INSTANTIATE_TEST_SUITE_P(Paths, WaveformReadoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "General" : "Fast"; });

TEST_F(SimReadoutTest, OneThreadForAllBoardsMakesOneEventOfBoth) {
  const char* config = "boards=2,trace=16,width=4,seed=11,hits=2000,channel_weights@1=0:1:0:3";
  setReadout(&ReadoutSettings::useReadOutThreads, 0);
  start(config);
  const std::vector<Hit> hits = run();
  expectChannelHits(hits);
  int32_t counted[kChannelHitsCount];
  statsChannelHits(counted);
  EXPECT_EQ(counted[channelHitsIndex(2, 0)], 0);  // a silent channel of board 2
  EXPECT_GT(counted[channelHitsIndex(2, 3)], 2 * counted[channelHitsIndex(2, 1)]);
  std::vector<Hit> byBoard[3];
  for (const Hit& h : hits) {
    ASSERT_TRUE(h.board == 1 || h.board == 2) << h;
    byBoard[h.board].push_back(h);
  }
  EXPECT_EQ(byBoard[1], madeHits(config, 0, false));
  EXPECT_EQ(byBoard[2], madeHits(config, 1, false));
  EXPECT_EQ(readoutStagedUnits(2), 0);
}

TEST_F(SimReadoutTest, ARecordedRawDataFileDecodesTheSameAgain) {
  const std::string path = data_ + "/run.raw";
  const char* config = "boards=1,trace=16,width=4,seed=9,hits=2500,cut_every=5,fail_every=6";
  ASSERT_NE(rawStorageOpen(path.c_str()), 0);
  start(config);
  const std::vector<Hit> first = run();
  rawStorageClose();
  const SimCounts c = counts(0);
  const std::string recorded = readFile(path);
  EXPECT_EQ(recorded.size(), c.blocksDelivered * kBlockBytes);

  TearDown();
  SetUp();
  const std::string again = data_ + "/run.raw";
  FILE* f = fopen(again.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(recorded.data(), 1, recorded.size(), f), recorded.size());
  fclose(f);
  const std::string replay = "boards=1,trace=16,width=4,replay=" + again;
  start(replay.c_str());
  EXPECT_EQ(run(), first);
}

}  // namespace
