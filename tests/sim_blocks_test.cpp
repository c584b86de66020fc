// tests/sim_blocks_test.cpp: what the simulated crate puts in its blocks,
// checked with a reference decoder that reads blocks the way the program's
// block decoder does (unpack, header search, completeness).
#include <gtest/gtest.h>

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
                           "boards=1,tick=3000", "boards=1,noheader_every=4,ts_start=0xFFFFFFF0000"};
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

}  // namespace
