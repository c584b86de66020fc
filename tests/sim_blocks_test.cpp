// tests/sim_blocks_test.cpp: what the simulated crate puts in its blocks,
// checked with a reference decoder that reads blocks the way the program's
// block decoder does (unpack, header search, completeness).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/testsupport.h"

namespace {

std::vector<uint16_t> unpack(const uint8_t* block, int width) {
  std::vector<uint16_t> values;
  for (uint32_t w = 0; w < kSimBlockBytes / 4; ++w) {
    uint32_t word = getLE32(block + 4 * w);
    values.push_back(static_cast<uint16_t>(word));
    if (width == 4 || width == 0) values.push_back(static_cast<uint16_t>(word >> 16));
  }
  return values;
}

bool isHeader(uint16_t v) { return (v & 0xFFF) == 0xEAD || (v & 0xFFF) == 0xDAC; }

struct Found {
  uint32_t offset;
  uint32_t skipped;  // values skipped before the header
  std::vector<uint16_t> values;
};

struct BlockResult {
  std::vector<Found> traces;
  bool noHeader = false;  // the search ran off the end
  bool cut = false;       // a header whose trace does not fit
};

// Decodes one block as the program does: trace by trace from the front.
BlockResult decodeBlock(const std::vector<uint16_t>& v, uint32_t L) {
  BlockResult r;
  uint32_t offset = 0;
  while (offset < v.size()) {
    uint32_t i = 0;
    while (offset + i < v.size() && !isHeader(v[offset + i])) ++i;
    if (offset + i == v.size()) {
      r.noHeader = true;
      break;
    }
    if (offset + i + L > v.size()) {
      r.cut = true;
      break;
    }
    uint32_t h = offset + i;
    r.traces.push_back(Found{h, i, std::vector<uint16_t>(v.begin() + h, v.begin() + h + L)});
    offset = h + L;
  }
  return r;
}

uint64_t timestampOf(const std::vector<uint16_t>& t) {
  return static_cast<uint64_t>(t[3]) << 32 | static_cast<uint64_t>(t[2]) << 16 | t[1];
}

struct Generated {
  std::vector<uint8_t> blocks;
  std::vector<SimHit> hits;
  int count = 0;
};

Generated generate(const std::string& config, uint32_t maxBlocks, int dev = 0) {
  Generated run;
  run.count = simGenerate(config.c_str(), dev, maxBlocks, &run.blocks, &run.hits);
  return run;
}

class SimBlocksTest : public ZividaHomeTest {};

/* ------------------------------------------------------------------------ */
/* The usual blocks                                                          */
/* ------------------------------------------------------------------------ */

TEST_F(SimBlocksTest, TracesFollowTheLayoutForEveryLengthAndWidth) {
  struct Case {
    int trace, width, channels;
    uint32_t L, perBlock;
  };
  const Case cases[] = {
      {16, 4, 16, 32, 64},  // the usual: 2048 values, no rest
      {20, 4, 16, 40, 51},  // 8 values of rest
      {40, 2, 16, 40, 25},  // 1024 values, one per word
      {8, 2, 3, 8, 128},    // no samples
      {4, 0, 0, 8, 256},    // width 0 reads as 4, channels 0 as 16
      {1024, 4, 16, 2048, 1},
  };
  for (const Case& c : cases) {
    std::string config = "boards=1,seed=5,tick=2000,id17_every=50,id18_every=70,trace=" +
                         std::to_string(c.trace) + ",width=" + std::to_string(c.width) +
                         ",channels=" + std::to_string(c.channels);
    SCOPED_TRACE(config);
    Generated run = generate(config, 40);
    ASSERT_EQ(run.count, 40);
    size_t next = 0;  // next hit of run.hits
    uint64_t lastAdc = 0, lastSync = 0;
    std::map<int, int> ids;
    for (int k = 0; k < run.count; ++k) {
      const uint8_t* block = run.blocks.data() + k * kSimBlockBytes;
      std::vector<uint16_t> v = unpack(block, c.width);
      BlockResult r = decodeBlock(v, c.L);
      ASSERT_EQ(r.traces.size(), c.perBlock) << "block " << k;
      // The rest that cannot hold a trace is zero: the search runs off it.
      EXPECT_EQ(r.noHeader, c.perBlock * c.L < v.size());
      EXPECT_FALSE(r.cut);
      for (uint32_t i = c.perBlock * c.L; i < v.size(); ++i) ASSERT_EQ(v[i], 0) << i;
      for (const Found& f : r.traces) {
        ASSERT_LT(next, run.hits.size());
        const SimHit& h = run.hits[next++];
        EXPECT_EQ(h.block, static_cast<uint32_t>(k));
        EXPECT_EQ(f.skipped, 0u);
        ASSERT_EQ(h.offset, f.offset);
        EXPECT_EQ(h.header, f.values[0]);
        uint64_t ts = timestampOf(f.values);
        EXPECT_EQ(h.timestamp, ts);
        for (uint32_t j = 4; j + 4 < c.L; ++j) ASSERT_LT(f.values[j], 0x800) << j;
        for (int j = 0; j < 4; ++j) EXPECT_EQ(h.trailer[j], f.values[c.L - 4 + j]);
        EXPECT_EQ(f.values[c.L - 2], f.values[1]);
        EXPECT_EQ(f.values[c.L - 1], f.values[2]);
        EXPECT_EQ(f.values[c.L - 4] & 0x8000, 0);
        EXPECT_EQ(f.values[c.L - 3] & 0x8000, 0);
        ids[h.id]++;
        if ((f.values[0] & 0xFFF) == 0xEAD) {
          EXPECT_GT(ts, lastAdc);  // increasing
          EXPECT_LT(h.id, c.channels == 0 ? 16 : c.channels);
          lastAdc = ts;
        } else if (h.id == 16) {
          EXPECT_EQ(ts, lastSync + 0x10000);
          EXPECT_GE(ts, lastAdc);  // before the first hit at or after it
          lastSync = ts;
        } else {
          EXPECT_EQ(ts, lastAdc);  // 17 and 18 take the hit they follow
        }
        if (c.width == 2) {
          uint32_t word = getLE32(block + 4 * f.offset);
          EXPECT_EQ(word >> 16, 0xA5A5u);
        }
      }
    }
    EXPECT_EQ(next, run.hits.size());
    int adc = 0;
    for (int id = 0; id < 16; ++id) adc += ids[id];
    EXPECT_GE(ids[17], adc / 50 - 1);
    EXPECT_LE(ids[17], adc / 50);
    EXPECT_GE(ids[18], adc / 70 - 1);
    EXPECT_LE(ids[18], adc / 70);
    EXPECT_GT(ids[16], 0);
  }
}

// The crate makes its usual blocks by patching whole words; the pure
// generator with a hit list takes the record-by-record way. Both must give
// the same bytes.
TEST_F(SimBlocksTest, FastAndRecordByRecordBlocksAgree) {
  const char* configs[] = {"boards=1",          "boards=1,width=2",      "boards=1,trace=4",
                           "boards=1,trace=20", "boards=1,hits=1000",    "boards=1,cut_every=3",
                           "boards=1,tick=3000", "boards=1,noheader_every=4,ts_start=0xFFFFFFF0000",
                           "boards=1,peaks=1000:20:1,pulse=2:12:3",
                           "boards=1,width=2,trace=24,pulse=1.5:8:2,background=0.3",
                           "boards=1,pulse=2:30:4,cut_every=3,channel_weights=1:0:2"};
  for (const char* config : configs) {
    std::vector<uint8_t> fast, byRecord;
    std::vector<SimHit> hits;
    int a = simGenerate(config, 0, 60, &fast, nullptr);
    int b = simGenerate(config, 0, 60, &byRecord, &hits);
    EXPECT_EQ(a, b) << config;
    EXPECT_TRUE(fast == byRecord) << config;
    EXPECT_FALSE(hits.empty()) << config;
  }
}

TEST_F(SimBlocksTest, BlocksAreAFunctionOfSeedAndDevice) {
  Generated a = generate("boards=2,seed=9", 5);
  Generated b = generate("boards=2,seed=9", 5);
  Generated otherSeed = generate("boards=2,seed=10", 5);
  Generated otherDevice = generate("boards=2,seed=9", 5, 1);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_NE(a.blocks, otherSeed.blocks);
  EXPECT_NE(a.blocks, otherDevice.blocks);
}

TEST_F(SimBlocksTest, HitsEndsAfterExactlyThatManyAdcHits) {
  for (int hits : {1, 63, 64, 65, 1000}) {
    std::string config = "boards=1,hits=" + std::to_string(hits);
    Generated run = generate(config, 100);
    int adc = 0;
    for (const SimHit& h : run.hits) adc += h.id < 16;
    EXPECT_EQ(adc, hits) << config;
    EXPECT_LT(run.hits.back().id, 16) << config;  // nothing after the last hit
    // The last block is completed with zeros after the last trace.
    const SimHit& last = run.hits.back();
    std::vector<uint16_t> v =
        unpack(run.blocks.data() + last.block * kSimBlockBytes, 4);
    for (uint32_t i = last.offset + 32; i < v.size(); ++i) ASSERT_EQ(v[i], 0) << config;
    EXPECT_EQ(run.count, static_cast<int>(last.block) + 1) << config;
  }
}

TEST_F(SimBlocksTest, TraceLengthsTheBoardCannotMakeGiveZeroBlocks) {
  for (const char* config : {"boards=1,trace=3", "boards=1,trace=0", "boards=1,trace=1025"}) {
    Generated run = generate(config, 2);
    ASSERT_EQ(run.count, 2) << config;
    EXPECT_TRUE(run.hits.empty()) << config;
    EXPECT_EQ(run.blocks, std::vector<uint8_t>(2 * kSimBlockBytes, 0)) << config;
  }
}

/* ------------------------------------------------------------------------ */
/* Faults                                                                    */
/* ------------------------------------------------------------------------ */

TEST_F(SimBlocksTest, NoHeaderBlocksHoldNoHeaderAndNoHit) {
  Generated run = generate("boards=1,noheader_every=3", 9);
  ASSERT_EQ(run.count, 9);
  for (int k = 0; k < 9; ++k) {
    BlockResult r = decodeBlock(unpack(run.blocks.data() + k * kSimBlockBytes, 4), 32);
    bool faulty = (k + 1) % 3 == 0;
    EXPECT_EQ(r.traces.empty(), faulty) << k;
    EXPECT_EQ(r.noHeader, faulty) << k;
    for (const SimHit& h : run.hits) EXPECT_FALSE(faulty && h.block == static_cast<uint32_t>(k));
  }
}

TEST_F(SimBlocksTest, CutTracesEndOneBlockAndTheirRestBeginsTheNext) {
  struct Case {
    int trace, width;
    uint32_t L;
  };
  for (const Case& c : {Case{16, 4, 32}, Case{20, 4, 40}, Case{13, 2, 13}}) {
    std::string config = "boards=1,cut_every=2,width=" + std::to_string(c.width) +
                         ",trace=" + std::to_string(c.trace);
    SCOPED_TRACE(config);
    Generated run = generate(config, 7);
    ASSERT_EQ(run.count, 7);
    uint32_t part = c.L / 2;
    for (int k = 0; k < 6; ++k) {
      std::vector<uint16_t> v = unpack(run.blocks.data() + k * kSimBlockBytes, c.width);
      BlockResult r = decodeBlock(v, c.L);
      bool cutHere = (k + 1) % 2 == 0;
      bool restHere = k > 0 && k % 2 == 0;
      EXPECT_EQ(r.cut, cutHere) << k;
      ASSERT_FALSE(r.traces.empty());
      // The rest of the cut trace is skipped by the header search, and none
      // of its values looks like a header.
      EXPECT_EQ(r.traces[0].skipped, restHere ? c.L - part : 0u) << k;
      if (cutHere) {
        // The cut trace's first part sits at the very end of the block.
        const SimHit* cut = nullptr;
        for (const SimHit& h : run.hits)
          if (h.cut && h.block == static_cast<uint32_t>(k)) cut = &h;
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->offset, v.size() - part);
        EXPECT_EQ(v[cut->offset], cut->header);
        std::vector<uint16_t> next =
            unpack(run.blocks.data() + (k + 1) * kSimBlockBytes, c.width);
        std::vector<uint16_t> whole(v.end() - part, v.end());
        whole.insert(whole.end(), next.begin(), next.begin() + (c.L - part));
        for (uint32_t j = 1; j < c.L; ++j) EXPECT_FALSE(isHeader(whole[j])) << j;
        EXPECT_EQ(timestampOf(whole), cut->timestamp);
        EXPECT_EQ(whole[c.L - 2], whole[1]);
      }
    }
    for (const SimHit& h : run.hits) EXPECT_TRUE(!h.cut || h.id < 16);
  }
}

TEST_F(SimBlocksTest, BackwardTimestampsFallInTheirClassBelowTheDecodersReference) {
  Generated run = generate(
      "boards=1,hits=20000,jump_small_every=7,jump_medium_every=11,jump_large_every=13", 1000);
  int counts[4] = {0, 0, 0, 0};
  uint64_t previous = 0;  // the decoder's reference
  bool any = false;
  for (const SimHit& h : run.hits) {
    if (h.id >= 16) continue;
    if (any && h.timestamp < previous) {
      uint64_t d = previous - h.timestamp;
      int cls = d <= 7 ? 1 : d <= 16384 ? 2 : 3;
      EXPECT_EQ(cls, h.jump) << d;
      counts[cls]++;
      if (cls == 1) continue;  // held at the reference
    } else {
      EXPECT_EQ(h.jump, 0) << h.timestamp;
    }
    previous = h.timestamp;
    any = true;
  }
  // Every seventh, eleventh and thirteenth hit jumps; where two fall on one
  // hit the smaller waits for the next. A step waits until the clock is
  // above it, and meanwhile later requests of its class fold into it.
  EXPECT_NEAR(counts[1], 20000 / 7, 5);
  EXPECT_LE(counts[2], 20000 / 11);
  EXPECT_GE(counts[2], 20000 / 11 - 30);
  EXPECT_LE(counts[3], 20000 / 13);
  EXPECT_GE(counts[3], 20000 / 13 - 70);
}

TEST_F(SimBlocksTest, BadTrailersFollowTheirMask) {
  for (int mask : {1, 2, 4, 8, 15}) {
    std::string config = "boards=1,hits=300,badtrailer_every=10,badtrailer_mask=" +
                         std::to_string(mask);
    Generated run = generate(config, 10);
    int bad = 0, adc = 0;
    for (const SimHit& h : run.hits) {
      if (h.id >= 16) continue;
      ++adc;
      bool expectBad = adc % 10 == 0;
      EXPECT_EQ(h.badTrailer, expectBad ? mask : 0) << config;
      uint16_t w1 = static_cast<uint16_t>(h.timestamp), w2 = static_cast<uint16_t>(h.timestamp >> 16);
      EXPECT_EQ((h.trailer[0] & 0x8000) != 0, expectBad && (mask & 1)) << config;
      EXPECT_EQ((h.trailer[1] & 0x8000) != 0, expectBad && (mask & 2)) << config;
      EXPECT_EQ(h.trailer[2] != w1, expectBad && (mask & 4)) << config;
      EXPECT_EQ(h.trailer[3] != w2, expectBad && (mask & 8)) << config;
      bad += expectBad;
    }
    EXPECT_EQ(bad, 30) << config;
  }
}

/* ------------------------------------------------------------------------ */
/* Detector-like content                                                     */
/* ------------------------------------------------------------------------ */

struct Moments {
  double n = 0, sum = 0, sum2 = 0;
  void add(double x) { n += 1, sum += x, sum2 += x * x; }
  double mean() const { return sum / n; }
  double sigma() const { return std::sqrt(sum2 / n - mean() * mean()); }
};

// The first trailer values of the lines: each line's share, mean and width
// as given, the continuum's share below the lines; without the new keys the
// candidates are the uniform ones of the seed.
TEST_F(SimBlocksTest, PeaksAndBackgroundShapeTheFirstTrailerValue) {
  struct Case {
    const char* config;
    double lowShare, highShare, continuumShare;
    bool widths;  // no continuum under the lines: their widths as given
  };
  const Case cases[] = {
      {"boards=1,peaks=1000:20:3/3000:40:1", 0.75, 0.25, 0, true},
      // 0.8 x 3/4 in the low line, 0.8 x 1/4 in the high one, a fifth from
      // the continuum (a little of it under the lines).
      {"boards=1,peaks=1000:20:3/3000:40:1,background=0.2:500", 0.6 + 0.0165, 0.2, 0.18, false},
  };
  for (const Case& c : cases) {
    Generated run = generate(c.config, 1200);
    Moments low, high;
    double continuum = 0, adc = 0;
    for (const SimHit& h : run.hits) {
      if (h.id >= 16) continue;
      ++adc;
      double t1 = h.trailer[0];
      if (std::fabs(t1 - 1000) < 150) {
        low.add(t1);
      } else if (std::fabs(t1 - 3000) < 300) {
        high.add(t1);
      } else {
        ++continuum;
      }
    }
    ASSERT_GT(adc, 50000) << c.config;
    EXPECT_NEAR(low.mean(), 1000, 0.5) << c.config;
    EXPECT_NEAR(high.mean(), 3000, 1.5) << c.config;
    if (c.widths) {
      EXPECT_NEAR(low.sigma(), 20, 0.5) << c.config;
      EXPECT_NEAR(high.sigma(), 40, 1) << c.config;
    }
    EXPECT_NEAR(low.n / adc, c.lowShare, 0.01) << c.config;
    EXPECT_NEAR(high.n / adc, c.highShare, 0.01) << c.config;
    EXPECT_NEAR(continuum / adc, c.continuumShare, 0.01) << c.config;
  }
}

TEST_F(SimBlocksTest, ChannelWeightsShareTheHits) {
  Generated run = generate("boards=1,channels=4,channel_weights=1:0:3", 300);
  std::map<int, double> byChannel;
  double adc = 0;
  for (const SimHit& h : run.hits) {
    if (h.id >= 16) continue;
    ++byChannel[h.id];
    ++adc;
  }
  EXPECT_EQ(byChannel.count(1), 0u);  // weight 0: a silent channel
  EXPECT_EQ(byChannel.count(3), 0u);  // beyond the list: 0
  EXPECT_NEAR(byChannel[0] / adc, 0.25, 0.02);
  EXPECT_NEAR(byChannel[2] / adc, 0.75, 0.02);
}

// Pulse samples: the baseline before the pulse, a maximum that grows with
// the first trailer value, never a value that could be taken for a header.
TEST_F(SimBlocksTest, PulseSamplesRiseWithTheFirstTrailerValue) {
  for (int width : {4, 2}) {
    std::string config = "boards=1,trace=48,peaks=800:10:1/2400:10:1,pulse=2:12:1,width=" +
                         std::to_string(width);
    Generated run = generate(config, 100);
    const uint32_t L = width == 4 ? 96 : 48;
    Moments lowMax, highMax, baseline;
    int records = 0;
    for (const SimHit& h : run.hits) {
      std::vector<uint16_t> v = unpack(run.blocks.data() + h.block * kSimBlockBytes, width);
      std::vector<uint16_t> t(v.begin() + h.offset, v.begin() + h.offset + L);
      uint16_t top = 0;
      for (uint32_t j = 4; j + 4 < L; ++j) {
        ASSERT_LT(t[j], 0x800) << config;
        top = std::max(top, t[j]);
      }
      for (uint32_t j = 4; j < 4 + (L - 8) / 5; ++j) baseline.add(t[j]);
      if (h.id >= 16) {
        ++records;
        EXPECT_LT(top, 0x100 + 8) << config;  // records carry the quiet baseline
      } else {
        (h.trailer[0] < 1600 ? lowMax : highMax).add(top);
      }
    }
    EXPECT_GT(records, 0) << config;
    EXPECT_NEAR(baseline.mean(), 0x100, 0.5) << config;
    EXPECT_NEAR(baseline.sigma(), 1, 0.3) << config;
    EXPECT_GT(lowMax.mean(), 0x100 + 100) << config;
    EXPECT_NEAR(highMax.mean() - 0x100, 3 * (lowMax.mean() - 0x100), 60) << config;
  }
}

TEST_F(SimBlocksTest, WithoutTheNewKeysTheBlocksStayTheUniformOnes) {
  Generated plain = generate("boards=1,seed=5", 4);
  Generated weighted = generate("boards=1,seed=5,channel_weights=1", 4);
  EXPECT_NE(plain.blocks, weighted.blocks);
  // The uniform draw repeats every 1024 candidates.
  std::vector<uint16_t> firsts;
  for (const SimHit& h : generate("boards=1,seed=5", 80).hits)
    if (h.id < 16) firsts.push_back(h.trailer[0]);
  ASSERT_GT(firsts.size(), 2100u);
  for (size_t i = 0; i + 1024 < firsts.size(); ++i) ASSERT_EQ(firsts[i], firsts[i + 1024]);
}

}  // namespace
