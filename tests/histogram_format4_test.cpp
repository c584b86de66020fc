// tests/histogram_format4_test.cpp: histogramming of format-4 data items.
#include "tests/histogram_fixture.h"

#include <random>

#include "formats/formats.h"

namespace {

// One table case as in the format-3 test, with the two readout settings that decide how items are
// read and which group they belong to.
struct Format4Case {
  const char* what;
  // With base 1, module 1 channel 3 is group 4. A base of 100 pushes that hit below the table, and
  // it is passed over. Timestamp jumps ignore the base: module 2 goes to group 130 even with base
  // 7.
  int groupBase;
  // 0 when an item's leading word comes first in memory, 1 when its second word does; the words of
  // a case with order 1 are therefore listed in swapped pairs.
  int wordOrder;
  std::vector<Spectrum> spectra;
  std::vector<uint32_t> words;  // in memory order
  // Listed spectra are compared whole, but some cases leave out spectra they define, and those go
  // unchecked.
  std::vector<Expect> expect;
  // A hit can give four fills: its value into item 0 or 1, and the timestamp parts into items 2, 3
  // and 4. Parts without a spectrum add nothing, nor do pattern counts. A jump or a stored trace
  // is one fill.
  int32_t fills;
  // Here a value outside the range goes to the last cell, not to cell 0 as in format 3. This holds
  // below the offset too: timestamp 0 with offset 1 ends in cell 15 of 16.
  int32_t outOfRange;
  const char* output;
};

// Module 1, channel 3 with DACQ_GroupBase 1 is group 4.
constexpr uint32_t kHit = 0xC0230064;        // range 0, value 100
// Differs from kHit only in bit 20, the range bit, which moves the value from item 0 to item 1.
constexpr uint32_t kHitRange1 = 0xC0330064;  // range 1, value 100
constexpr uint32_t kHitChannel4 = 0xC0240064;  // channel 4 (group 5), range 0, value 100
// Its module bits are 0, yet it sets the time for the hits of module 1: the walk keeps one current
// timestamp, not one per module.
constexpr uint32_t kTimestamp = 0x80700001;  // extended timestamp, payload 1
// T2, T3 and T4 take timestamp bits 0-15, 16-31 and 32-47. T3 has 8192 cells because payload 1
// sets bit 28 of the time, which is 0x1000 in that part. HP needs cells 256 to 260 for group 4, as
// its index is group * 64 + item.
const std::vector<Spectrum> kHitSpectra = {{"V0", 256, 4, 0, 0, 0},   {"V1", 256, 4, 1, 0, 0},
                                           {"T2", 16, 4, 2, 0, 0},    {"T3", 8192, 4, 3, 0, 0},
                                           {"T4", 16, 4, 4, 0, 0},    {"HP", 512, 0, 0, 0, 0}};

// For kTimestamp followed by 0xf0000005, only the low 28 bits of the second word count: the time
// is 0x10000005, so T2 gets cell 5, T3 cell 0x1000 and T4 cell 0. The second word of a hit is
// never used as its time. Traces go to group + 256 and raw blocks to group + 384, so group 4 uses
// 260 and 388; unlike in format 3, they leave no pattern count.
const Format4Case kCases[] = {
    {"hit before any timestamp item", 1, 0, kHitSpectra,
     {kHit, 0x0fffffff},
     {{"V0", {{100, 1}}}, {"V1", {}}, {"T2", {{0, 1}}}, {"T3", {{0, 1}}}, {"T4", {{0, 1}}},
      {"HP", {{256, 1}, {258, 1}, {259, 1}, {260, 1}}}},
     4, 0, ""},
    {"range bit picks item 1", 1, 0, kHitSpectra,
     {kHitRange1, 0},
     {{"V0", {}}, {"V1", {{100, 1}}}, {"HP", {{257, 1}, {258, 1}, {259, 1}, {260, 1}}}},
     4, 0, ""},
    {"extended timestamp feeds items 2 to 4", 1, 0, kHitSpectra,
     {kTimestamp, 0xf0000005, kHit, 0},
     {{"T2", {{5, 1}}}, {"T3", {{0x1000, 1}}}, {"T4", {{0, 1}}}},
     4, 0, ""},
    {"other information items leave the timestamp", 1, 0, kHitSpectra,
     {kTimestamp, 5, 0x80200003, 9, 0x80D00005, 9, 0x81400001, 9, kHit, 0},
     {{"T2", {{5, 1}}}, {"T3", {{0x1000, 1}}}},
     4, 0, ""},
    {"timestamp first in memory with word order 1", 1, 1, kHitSpectra,
     {0x00000005, kTimestamp, 0, kHit},
     {{"V0", {{100, 1}}}, {"T2", {{5, 1}}}, {"T3", {{0x1000, 1}}}},
     4, 0, ""},
    {"timestamp jump", 1, 0, {{"J", 32, 128, 0, 0, 0}, {"HP", 8200, 0, 0, 0, 0}},
     {0x80C00010, 0},
     {{"J", {{16, 1}}}, {"HP", {{128 * 64, 1}}}},
     1, 0, ""},
    {"timestamp jump of module 2 whatever the group base", 7, 0, {{"J", 32, 130, 0, 0, 0}},
     {0x82C00004, 0},
     {{"J", {{4, 1}}}},
     1, 0, ""},
    {"value beyond the range goes to the last cell", 1, 0,
     {{"V0", 16, 4, 0, 0, 0}, {"T2", 16, 4, 2, 1, 0}},
     {kHit, 0},
     {{"V0", {{15, 1}}}, {"T2", {{15, 1}}}},
     2, 2, ""},
    {"groups below the table are passed over", 100, 0, kHitSpectra,
     {kHit, 0},
     {{"V0", {}}, {"T2", {}}, {"HP", {}}},
     0, 0, ""},
    {"channel trace fills cells in pairs", 1, 0, {{"TR", 6, 260, 0, 0, 0}, {"HP", 20000, 0, 0, 0, 0}},
     {0x40230006, 0, 0x00010002, 0x00030004, 0x00050006, kHit, 0},
     {{"TR", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}},
      {"HP", {{256, 1}, {258, 1}, {259, 1}, {260, 1}}}},
     1, 0, ""},
    {"channel trace stores only whole words", 1, 0, {{"TR", 5, 260, 0, 0, 0}},
     {0x40230006, 0, 0x00010002, 0x00030004, 0x00050006},
     {{"TR", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}},
     1, 0, ""},
    {"odd sample count uses the last word whole", 1, 0, {{"TR", 4, 260, 0, 0, 0}},
     {0x40230003, 0, 0x00010002, 0x00030004},
     {{"TR", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}}},
     1, 0, ""},
    {"raw block goes to group + 384", 1, 0, {{"RAW", 8, 388, 0, 0, 0}, {"TR", 8, 260, 0, 0, 0}},
     {0x40330002, 0, 0xABCD1234},
     {{"RAW", {{0, 0xABCD}, {1, 0x1234}}}, {"TR", {}}},
     1, 0, ""},
    // A hit carries two ADC items (its two trailer values) of one group and
    // one timestamp: the timestamp parts are counted for each of them.
    {"a hit's two items count the timestamp twice", 1, 0, kHitSpectra,
     {kTimestamp, 0xf0000005, kHit, 0, kHitRange1, 0},
     {{"V0", {{100, 1}}}, {"V1", {{100, 1}}}, {"T2", {{5, 2}}}, {"T3", {{0x1000, 2}}},
      {"T4", {{0, 2}}}, {"HP", {{256, 1}, {257, 1}, {258, 2}, {259, 2}, {260, 2}}}},
     8, 0, ""},
    {"a new timestamp between two items of a group", 1, 0, kHitSpectra,
     {kTimestamp, 5, kHit, 0, kTimestamp, 6, kHit, 0},
     {{"V0", {{100, 2}}}, {"T2", {{5, 1}, {6, 1}}}, {"T3", {{0x1000, 2}}}, {"T4", {{0, 2}}},
      {"HP", {{256, 2}, {258, 2}, {259, 2}, {260, 2}}}},
     8, 0, ""},
    {"items of two groups in turn", 1, 0,
     {{"V0", 256, 4, 0, 0, 0}, {"T2", 16, 4, 2, 0, 0}, {"U2", 16, 5, 2, 0, 0}, {"HP", 512, 0, 0, 0, 0}},
     {kTimestamp, 5, kHit, 0, kHitChannel4, 0, kHit, 0, kHitChannel4, 0, kHitChannel4, 0},
     {{"V0", {{100, 2}}}, {"T2", {{5, 2}}}, {"U2", {{5, 3}}},
      {"HP", {{256, 2}, {258, 2}, {259, 2}, {260, 2}, {320, 3}, {322, 3}, {323, 3}, {324, 3}}}},
     7, 0, ""},
    {"a folded timestamp part is out of range at every item", 1, 0, {{"T3", 16, 4, 3, 0, 0}},
     {kTimestamp, 5, kHit, 0, kHitRange1, 0, kHit, 0},
     {{"T3", {{15, 3}}}},
     3, 3, ""},
    {"bad data after a hit keeps the hit's counts", 1, 0, kHitSpectra,
     {kTimestamp, 5, kHit, 0, kHitRange1, 0, 0x00012345, 0},
     {{"V0", {{100, 1}}}, {"V1", {{100, 1}}}, {"T2", {{5, 2}}}, {"T4", {{0, 2}}},
      {"HP", {{256, 1}, {257, 1}, {258, 2}, {259, 2}, {260, 2}}}},
     8, 0, "bad event data - histogramming aborted (12345)\n"},
    {"invalid item stops the walk", 1, 0, kHitSpectra,
     {kHit, 0, 0x00012345, 0, kHitRange1, 0},
     {{"V0", {{100, 1}}}, {"V1", {}}},
     4, 0, "bad event data - histogramming aborted (12345)\n"},
    {"trace running past the staged words stops the walk", 1, 0, {{"TR", 64, 260, 0, 0, 0}},
     {0x4023000A, 0, 0x00010002, 0x00030004},
     {{"TR", {}}},
     0, 0, "bad event data - histogramming aborted (4023000a)\n"},
    {"a lone word at the end stops the walk", 1, 0, kHitSpectra,
     {kHit, 0, kHitRange1},
     {{"V0", {{100, 1}}}, {"V1", {}}},
     4, 0, "bad event data - histogramming aborted (c0330064)\n"},
};

class Format4Test : public HistogramTest {};

TEST_F(Format4Test, Cases) {
  for (const Format4Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Clears the entries and counters of the case before, since checkCase compares totals and not
    // differences.
    initSpectrumTable();
    statsZero();
    // Both settings are written for every case, because a value set by one row would otherwise
    // last into the next.
    setReadout(&ReadoutSettings::groupBase, c.groupBase);
    setReadout(&ReadoutSettings::korveWordOrder, c.wordOrder);
    defineCaseSpectra(c.spectra);
    // Nothing is padded here, so a case with an odd number of words really ends in half an item.
    stage4(3, c.words);
    checkCase(histogramFormat4, 3, c.output, c.expect, c.fills, c.outOfRange);
  }
}

TEST_F(Format4Test, TimestampLastsOneCallOnly) {
  setReadout(&ReadoutSettings::groupBase, 1);
  defineNew("T2", 16, 4, 2);
  stage4(1, {kTimestamp, 7, kHit, 0});
  histogramFormat4(1);
  stage4(1, {kHit, 0});
  histogramFormat4(1);
  histogramFlush(1);
  EXPECT_EQ(nonZero(cellsOf("T2")), (Cells{{0, 1}, {7, 1}}));
}

// Entry (260, 0) takes the values of module 16, channel 4 and the traces of
// module 0, channel 4 (group base 0): a trace stored after a count
// overwrites it, in the calls' order.
TEST_F(Format4Test, ATraceOverwritesTheCountsBeforeIt) {
  setReadout(&ReadoutSettings::groupBase, 0);
  defineNew("S", 4, 260, 0);
  stage4(1, {0xC2040001, 0, 0x40040002, 0, 0x00070008});  // value 1, then samples 7, 8
  histogramFormat4(1);
  histogramFlush(1);
  EXPECT_EQ(nonZero(cellsOf("S")), (Cells{{0, 7}, {1, 8}}));
}

TEST_F(Format4Test, DisabledHistogrammingChangesNothing) {
  setReadout(&ReadoutSettings::groupBase, 1);
  defineNew("V0", 256, 4, 0);
  // The hit would count into V0, and the zero item after it has the same kind bits as the invalid
  // 0x00012345 in kCases, so a walk would show in the cells or in the output.
  stage4(1, {kHit, 0, 0, 0});
  // Set after defining and staging, so that the switch alone accounts for the empty result.
  netPut(gLive.histEnable, 0);
  StdoutCapture out;
  histogramFormat4(1);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(nonZero(cellsOf("V0")).empty());
  EXPECT_EQ(statsValue(kStatFills), 0);
}

// The items of an ADC hit as the encoder writes them (timestamp, event
// count, the two trailer values, a trace) are counted in one step; the same
// items with the event count moved before the timestamp item (it counts
// nothing) are counted item by item. Every stream of hits, whole or broken
// the ways data break (another channel or module in the pair, the values
// swapped, a missing event count, groups outside the table, bad words),
// must give the same spectra and counters both ways, in both word orders.
TEST_F(Format4Test, AnEncodedHitCountsAsItsItemsOneByOne) {
  using namespace format4;
  const std::vector<Spectrum> spectra = {
      {"V0a", 4096, 2, 0, 0, 4},   {"V1a", 64, 2, 1, 3, 2},   {"V0b", 65536, 5, 0, 0, 0},
      {"V0c", 100, 7, 0, 0, 0},    {"T2", 32, 5, 2, 0, 0},     {"T3", 64, 5, 3, 0, 4},
      {"T4", 4, 5, 4, 0, 0},       {"TR", 16, 256 + 5, 0, 0, 0}, {"RAW", 16, 384 + 5, 0, 0, 0}, {"TR6", 9, 256 + 6, 0, 0, 0}, {"HP", 1100, 0, 0, 40, 0},
      {"J", 16, 129, 0, 0, 0}};
  std::mt19937 rng(17);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    // Calls of 1 to 4 hits, with breaks among them.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> calls;
    std::vector<uint32_t> cut;  // words left off the end of each call
    for (int call = 0; call < 3000; ++call) {
      std::vector<std::pair<uint32_t, uint32_t>> items;
      const uint32_t hits = 1 + pick(4);
      uint32_t lastModule = 1, lastChannel = 0;
      uint64_t lastT = 0;
      for (uint32_t h = 0; h < hits; ++h) {
        // Now and then a hit of the channel and time of the one before.
        const bool again = h > 0 && pick(4) == 0;
        const uint32_t module = again ? lastModule : pick(10) == 0 ? 2 + pick(70) : 1;
        const uint32_t channel = again ? lastChannel : pick(8);
        const uint64_t T = again ? lastT : (uint64_t{rng()} << 16) ^ rng();
        lastModule = module, lastChannel = channel, lastT = T;
        const uint32_t ts = timestampWord(T);
        const uint32_t flaw = pick(14);
        items.push_back({infoItem(kInfoAdcTime, module, timestampHigh(T)), ts});
        if (flaw != 1) items.push_back({infoItem(kInfoEventCount, flaw == 2 ? 3 : module, pick(1 << 20)), ts});
        uint32_t a0 = adcItem(module, channel, 0, rng() & 0xFFFF);
        uint32_t a1 = adcItem(flaw == 3 ? module + 1 : module, flaw == 4 ? (channel + 1) % 16 : channel,
                              1, rng() & 0xFFFF);
        if (flaw == 5) std::swap(a0, a1);
        if (flaw == 6) a1 = a0 + 1;  // two values of range 0
        if (flaw == 8) a0 = a1 + 1;  // two of range 1
        items.push_back({a0, ts});
        items.push_back({a1, ts});
        if (pick(2) == 0) {
          const uint32_t n = 1 + pick(20);
          // Traces of another channel and raw blocks (flag 1) now and then.
          const uint32_t traced = flaw == 9 ? (channel + 1) % 8 : channel;
          items.push_back({traceItem(module, traced, n) | (flaw == 10 ? 1u << 20 : 0u), ts});
          for (uint32_t w = 0; w < packedWords(n); ++w) items.push_back({rng(), ~0u});
        }
        if (flaw == 7) items.push_back({infoItem(kInfoJump, 1, pick(40)), ts});
      }
      if (pick(50) == 0) items.push_back({0x00012345, 0});  // a word of no kind: the walk stops
      calls.push_back(items);
      // Some calls end early: a trace or an item runs past the words.
      cut.push_back(pick(20) == 0 ? 1 + pick(3) : 0);
    }
    auto run = [&](bool movedCount) {
      initSpectrumTable();
      statsZero();
      setReadout(&ReadoutSettings::groupBase, 1);
      setReadout(&ReadoutSettings::korveWordOrder, order);
      defineCaseSpectra(spectra);
      std::string printed;
      for (size_t call = 0; call < calls.size(); ++call) {
        std::vector<std::pair<uint32_t, uint32_t>> items = calls[call];
        if (movedCount)
          for (size_t i = 0; i + 1 < items.size(); ++i)
            if (kind(items[i].first) == kKindInfo && infoCode(items[i].first) == kInfoAdcTime &&
                kind(items[i + 1].first) == kKindInfo &&
                infoCode(items[i + 1].first) == kInfoEventCount)
              std::swap(items[i], items[i + 1]);
        std::vector<uint32_t> words;
        for (const auto& [type, stamp] : items) {
          const bool sample = stamp == ~0u;  // a trace's packed word stands alone
          if (sample) {
            words.push_back(type);
            continue;
          }
          words.push_back(order ? stamp : type);
          words.push_back(order ? type : stamp);
        }
        if (words.size() > 3) words.resize(words.size() - cut[call]);
        stage4(1, words);
        StdoutCapture out;
        histogramFormat4(1);
        printed += out.text();
      }
      histogramFlush(1);
      std::vector<std::vector<uint32_t>> cells;
      for (const Spectrum& sp : spectra) cells.push_back(cellsOf(sp.name));
      cells.push_back({static_cast<uint32_t>(statsValue(kStatFills)),
                       static_cast<uint32_t>(statsValue(kStatOutOfRange))});
      return std::make_pair(cells, printed);
    };
    const auto [oneStep, printedOneStep] = run(false);
    const auto [byItems, printedByItems] = run(true);
    for (size_t i = 0; i < spectra.size(); ++i) {
      EXPECT_EQ(nonZero(oneStep[i]), nonZero(byItems[i])) << spectra[i].name;
      EXPECT_FALSE(nonZero(oneStep[i]).empty()) << spectra[i].name << " is filled";
    }
    EXPECT_EQ(oneStep.back(), byItems.back()) << "fills and out-of-range values";
    EXPECT_EQ(printedOneStep, printedByItems);
  }
}

}  // namespace
