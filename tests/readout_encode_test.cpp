// Encoders of formats 3 and 4, run through dacq_readout on blocks built in
// the test: word for word, with their EventLength and counters.
#include <gtest/gtest.h>

#include "tests/readout_fixture.h"

namespace {

using Words = std::vector<uint32_t>;

// The hit of the worked example: board 1, id 3, T = 0x000123456789.
TraceSpec exampleHit(std::vector<uint16_t> samples = {}) {
  // The top nibble of the header is the id, here 3. T is written out per format: format 3 splits
  // it into 0x6789, 0x2345, 0x0001, low word first, while format 4 takes the low 28 bits,
  // 0x3456789, and the rest, 0x12.
  TraceSpec t;
  t.header = 0x3EAD;
  t.timestamp = 0x000123456789ULL;
  t.samples = std::move(samples);
  t.t1 = 0x0123;
  t.t2 = 0x0456;
  return t;
}

// One dacq_readout call decodes one trace, so a block of n hits takes n calls, and their output
// adds up in the staging buffer.
class EncodeTest : public ReadoutTest {
 protected:
  // Board b with traces of L values at width 4, one block holding the hits.
  void decodeOne(int b, int L, const std::vector<TraceSpec>& hits) {
    // Width 4 packs two values into each block word, so the board's TraceLength is half of L.
    // Eight of the L values are header, timestamp and trailer: L = 8 has no samples, L = 16 has 8.
    // L must be even here.
    addTestBoard(b, L / 2, 4);
    queueTraces(b, hits, 4);
    // A failed ASSERT leaves only this helper, not the calling test, whose later expectations
    // still run.
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(dacq_readout(b), 1);
  }
};

struct ExampleCase {
  const char* name;
  int format;
  int useGroup;
  int wordOrder;
  // Counted in 32-bit units for both formats: ten 16-bit words of format 3 give 5, six give 3.
  int eventLength;
  Words words;  // 16-bit words in format 3, 32-bit in format 4
};

// In the group word 0x4504 the digit 5 matches the five values that follow it, which then need no
// address words of their own. Word order 1 swaps the two words of each format 4 pair and leaves
// the length at 8.
TEST_F(EncodeTest, WorkedExampleInBothFormatsAndWordOrders) {
  const ExampleCase cases[] = {
      {"format 3, single values", 3, 0, 0, 5,
       {0x0004, 0x0123, 0x0104, 0x0456, 0x0204, 0x6789, 0x0304, 0x2345, 0x0404, 0x0001}},
      {"format 3, group word", 3, 1, 0, 3, {0x4504, 0x0123, 0x0456, 0x6789, 0x2345, 0x0001}},
      {"format 4, TypeWord first", 4, 0, 0, 8,
       {0x81700012, 0x03456789, 0x81D00005, 0x03456789, 0xC0230123, 0x03456789, 0xC0330456,
        0x03456789}},
      {"format 4, TimestampWord first", 4, 0, 1, 8,
       {0x03456789, 0x81700012, 0x03456789, 0x81D00005, 0x03456789, 0xC0230123, 0x03456789,
        0xC0330456}},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears staging, counters and settings, so each case must set its options after this call,
    // not before.
    startCase();
    setReadout(&ReadoutSettings::format, c.format);
    setReadout(&ReadoutSettings::useGroup, c.useGroup);
    setReadout(&ReadoutSettings::korveWordOrder, c.wordOrder);
    // Comes back in the low bits of 0x81D00005 in format 4; the format 3 words do not carry it.
    gStaging.Cells[1].EventCount = 5;
    decodeOne(1, 8, {exampleHit()});
    EXPECT_EQ(readoutEventUnits(1), c.eventLength);
    EXPECT_EQ(readoutStagedUnits(1), c.eventLength);
    EXPECT_EQ(c.format == 3 ? staged16(1) : staged32(1), c.words);
  }
}

// Each sample s is written as 0x7FFF - s modulo 2^16: 0x0010 gives 0x7FEF, and 0xFFFF wraps to
// 0x8000. The trace follows the hit values in format 4 but precedes them in format 3.
TEST_F(EncodeTest, TraceSamplesAreInvertedAndPackedInBothFormats) {
  const std::vector<uint16_t> samples = {0x7FFF, 0x0000, 0x8000, 0x0010, 0x0001, 0xFFFF, 0x1234, 0x7FFE};
  // Format 4: four items, the trace item and four packed words.
  setReadout(&ReadoutSettings::format, 4);
  gStaging.Cells[1].EventCount = 5;
  decodeOne(1, 16, {exampleHit(samples)});
  // 8 units for the four items, 2 for the trace item and 4 for eight samples packed two to a unit,
  // the earlier sample in the upper half.
  EXPECT_EQ(readoutEventUnits(1), 14);
  EXPECT_EQ(units32(1, 8, 6),
            (Words{0x40230008, 0x03456789, 0x00007FFF, 0xFFFF7FEF, 0x7FFE8000, 0x6DCB0001}));
  EXPECT_EQ(statsValue(kStatSamplesFormat3), 0);

  // Format 3, single values: TraceWord, address, 8 samples, 10 value words.
  startCase();
  setReadout(&ReadoutSettings::format, 3);
  decodeOne(1, 16, {exampleHit(samples)});
  EXPECT_EQ(readoutEventUnits(1), 10);
  EXPECT_EQ(staged16(1), (Words{0x8008, 0x0104, 0x0000, 0x7FFF, 0xFFFF, 0x7FEF, 0x7FFE, 0x8000,
                                0x6DCB, 0x0001, 0x0004, 0x0123, 0x0104, 0x0456, 0x0204, 0x6789,
                                0x0304, 0x2345, 0x0404, 0x0001}));
  EXPECT_EQ(statsValue(kStatSamplesFormat3), 8);
}

TEST_F(EncodeTest, SuppressedTracesWriteOnlyTheValues) {
  // 32 samples plus the 8 other values give L = 40; the board must be set up with that same L or
  // the trailer would be read from the wrong place.
  const TraceSpec hit = exampleHit(rampSamples(32));  // L = 40
  setReadout(&ReadoutSettings::suppressTrace, 1);
  setReadout(&ReadoutSettings::format, 3);
  decodeOne(1, 40, {hit});
  EXPECT_EQ(staged16(1), (Words{0x0004, 0x0123, 0x0104, 0x0456, 0x0204, 0x6789, 0x0304, 0x2345,
                                0x0404, 0x0001}));
  // Samples that are suppressed are not counted either.
  EXPECT_EQ(statsValue(kStatSamplesFormat3), 0);

  startCase();
  setReadout(&ReadoutSettings::suppressTrace, 1);
  setReadout(&ReadoutSettings::format, 4);
  decodeOne(1, 40, {hit});
  EXPECT_EQ(readoutEventUnits(1), 8);
}

struct SpecialCase {
  const char* name;
  int format;
  int useGroup;
  uint16_t header;
  int counter;
  Words words;
};

// The header's top nibble picks the record: 0 is sync, 1 is id 17, 2 is id 18. T1 and T2 are set
// in the trace but appear in none of the expected words.
TEST_F(EncodeTest, SpecialRecordsOfBoard2) {
  // T = 0x000123456789 on board 2: k = 2, S = 129 (0x81).
  const SpecialCase cases[] = {
      {"sync, format 3, single values", 3, 0, 0x0DAC, kStatSync,
       {0x0081, 0x6789, 0x0181, 0x2345, 0x0281, 0x0001}},
      {"sync, format 3, group word", 3, 1, 0x0DAC, kStatSync, {0x4381, 0x6789, 0x2345, 0x0001}},
      {"sync, format 4", 4, 0, 0x0DAC, kStatSync, {0x82400012, 0x03456789, 0x82D00007, 0x03456789}},
      {"id 17, format 3", 3, 0, 0x1DAC, kStatSpecial17, {}},
      {"id 18, format 3", 3, 1, 0x2DAC, kStatSpecial18, {}},
      {"id 17, format 4", 4, 0, 0x1DAC, kStatSpecial17, {0x82200012, 0x03456789, 0x82D00007, 0x03456789}},
      {"id 18, format 4", 4, 0, 0x2DAC, kStatSpecial18, {0x82300012, 0x03456789, 0x82D00007, 0x03456789}},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    setReadout(&ReadoutSettings::format, c.format);
    setReadout(&ReadoutSettings::useGroup, c.useGroup);
    gStaging.Cells[2].EventCount = 7;
    TraceSpec t = exampleHit();
    t.header = c.header;
    // Also requires a result of 1, so ids 17 and 18 in format 3 count as decoded traces and raise
    // their counters although they stage nothing.
    decodeOne(2, 8, {t});
    EXPECT_EQ(c.format == 3 ? staged16(2) : staged32(2), c.words);
    EXPECT_EQ(statsValue(c.counter), 1);
  }
}

TEST_F(EncodeTest, ScanPositionsFollowAdcHitsOfBoard1Only) {
  setReadout(&ReadoutSettings::format, 4);
  StdoutCapture out;
  setScanTable("3 10 20 30 40 50");
  EXPECT_EQ(out.text(),
            "Scanning Table control has enabled output with position information 10 20 30 40 50\n");
  TraceSpec sync = exampleHit();
  sync.header = 0x0DAC;
  decodeOne(1, 8, {exampleHit(), sync});
  const Words all = staged32(1);
  // 8 units for the hit, 10 for five position pairs, 4 for the sync record.
  ASSERT_EQ(all.size(), 8u + 10u + 4u);
  // The index j sits above bit 16 and the position below it: j = 1 with position 20 (0x14) gives
  // 0x10014.
  const uint32_t fields[] = {0x0000A, 0x10014, 0x2001E, 0x30028, 0x40032};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(all[8 + 2 * j], 0x81800000u + fields[j]) << j;
  EXPECT_EQ(all[18], 0x81400012u);  // the sync record carries no positions

  // Board 2 gets none; format 3 of board 1 gets the group of five.
  const int before = readoutStagedUnits(2);
  // The format and scan table set above still apply here, as startCase has not run again; only the
  // board differs.
  decodeOne(2, 8, {exampleHit()});
  EXPECT_EQ(readoutStagedUnits(2) - before, 8);

  startCase();
  setReadout(&ReadoutSettings::format, 3);
  setReadout(&ReadoutSettings::useGroup, 1);
  setScanTable("3 10 20 30 40 0x10033");  // p4 reads as 0 ("0x..." stops at x)
  decodeOne(1, 8, {exampleHit()});
  EXPECT_EQ(staged16(1), (Words{0x4504, 0x0123, 0x0456, 0x6789, 0x2345, 0x0001, 0x45FF, 10, 20,
                                30, 40, 0}));
}

struct ScanCase {
  const char* text;
  const char* message;
  int32_t mode;
  int32_t p0;
  int32_t p4;
};

// A number that is missing leaves its setting alone: after "2" the positions are still 10 to 50,
// and "  1 -5" replaces just the first. Mode 9 is stored without a message, and a number too large
// for 32 bits is held at INT32_MAX.
TEST_F(EncodeTest, SetScanTableParsesAndReports) {
  // Applied in order: each text starts from the state the previous one left.
  const ScanCase cases[] = {
      {"3 10 20 30 40 50",
       "Scanning Table control has enabled output with position information 10 20 30 40 50\n", 3, 10, 50},
      {"2", "Scanning Table control has disabled output\n", 2, 10, 50},
      {"  1 -5", "Scanning Table present\n", 1, -5, 50},
      {"0 7 x 9", "No Scanning Table\n", 0, 7, 50},
      {"", "No Scanning Table\n", 0, 7, 50},
      {"9 1 2 3 4 5", "", 9, 1, 5},
      {"3 99999999999", "Scanning Table control has enabled output with position information "
                        "2147483647 2 3 4 5\n", 3, INT32_MAX, 5},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so the text compared is from this call alone.
    StdoutCapture out;
    setScanTable(c.text);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(readoutSettings().scanTable, c.mode);
    EXPECT_EQ(readoutSettings().scanPositions[0], c.p0);
    EXPECT_EQ(readoutSettings().scanPositions[4], c.p4);
  }
}

// Boards are added directly because decodeOne is fixed to width 4, where L is even and an odd
// sample count cannot occur.
TEST_F(EncodeTest, OddSampleCountsArePaddedWithTheLastSample) {
  // Width 2, TraceLength 11: L = 11, three samples.
  TraceSpec t = exampleHit({0x0001, 0x0002, 0x0003});
  setReadout(&ReadoutSettings::format, 3);
  addTestBoard(1, 11, 2);
  queueTraces(1, {t}, 2);
  ASSERT_EQ(dacq_readout(1), 1);
  // TraceWord counts the four words that follow the address word.
  EXPECT_EQ(staged16(1), (Words{0x8004, 0x0104, 0x7FFE, 0x7FFD, 0x7FFC, 0x7FFC, 0x0004, 0x0123,
                                0x0104, 0x0456, 0x0204, 0x6789, 0x0304, 0x2345, 0x0404, 0x0001}));
  EXPECT_EQ(readoutEventUnits(1), 8);
  // The counter takes the three real samples, not the padding word.
  EXPECT_EQ(statsValue(kStatSamplesFormat3), 3);

  // The reset also brings back format 4, which the second half relies on.
  startCase();
  addTestBoard(1, 11, 2);
  queueTraces(1, {t}, 2);
  ASSERT_EQ(dacq_readout(1), 1);
  // The item keeps the true count; ceil(3 / 2) words follow.
  EXPECT_EQ(readoutEventUnits(1), 12);
  EXPECT_EQ(units32(1, 8, 4), (Words{0x40230003, 0x03456789, 0x7FFE7FFD, 0x7FFC7FFC}));
}

// Every sample count from 1 to 40 against the packing written out plainly.
TEST_F(EncodeTest, SampleWordsForEveryCount) {
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint16_t> samples;
    // The multiplier is odd, so the samples of one trace all differ modulo 2^16 and a swapped or
    // repeated sample shows up.
    for (int i = 0; i < n; ++i) samples.push_back(static_cast<uint16_t>(0x9E37 * (i + 1) + n));
    for (int format : {3, 4}) {
      startCase();
      setReadout(&ReadoutSettings::format, format);
      addTestBoard(1, 8 + n, 2);
      queueTraces(1, {exampleHit(samples)}, 2);
      ASSERT_EQ(dacq_readout(1), 1);
      // The mask brings negative differences back to 16 bits, for samples above 0x7FFF.
      const auto inv = [&](int i) { return static_cast<uint32_t>((0x7FFF - samples[i]) & 0xFFFF); };
      if (format == 4) {
        Words expected = {0x40230000u + n, 0x03456789};
        // For n = 5 the pairs are (0, 1), (2, 3), (4, 4): the last sample fills both halves,
        // giving three words and a length of 8 + 2 + 3 = 13.
        for (int j = 0; 2 * j < n; ++j)
          expected.push_back(inv(2 * j) << 16 | inv(2 * j + 1 < n ? 2 * j + 1 : n - 1));
        EXPECT_EQ(units32(1, 8, static_cast<int>(expected.size())), expected);
        EXPECT_EQ(readoutEventUnits(1), 8 + 2 + (n + 1) / 2);
      } else {
        // n & 1 adds the padding word: n = 5 gives 0x8006, six sample words and a length of 1 + 3
        // + 5 = 9 units.
        Words expected = {0x8000u + n + (n & 1), 0x0104};
        for (int i = 0; i < n + (n & 1); ++i) expected.push_back(inv(i < n ? i : n - 1));
        EXPECT_EQ(words16(1, 0, 1 + (n + 1) / 2), expected);
        EXPECT_EQ(readoutEventUnits(1), 1 + (n + 1) / 2 + 5);
      }
    }
  }
}

TEST_F(EncodeTest, RawBlockItemCopiesTheUnpackedBlock) {
  setReadout(&ReadoutSettings::dataOption, 1);
  setReadout(&ReadoutSettings::korveWordOrder, 1);
  addTestBoard(1, 4, 4);
  // The item is written before the trace's own timestamp is taken over, so it shows this earlier
  // value cut to 28 bits, 0x0BCDEF12. The hit behind it already has 0x03456789.
  gBoards.Run[1].CurrentTimestamp = 0x7ABCDEF12ULL;  // carried in the item's TimestampWord
  queueTraces(1, {exampleHit(), exampleHit()}, 4);
  ASSERT_EQ(dacq_readout(1), 1);
  // 2 units of item head, 1024 of block data (2048 values) and 8 for the first hit.
  ASSERT_EQ(readoutEventUnits(1), 2 + 1024 + 8);
  EXPECT_EQ(units32(1, 0, 2), (Words{0x0ABCDEF12 & 0x0FFFFFFF, 0x40100000 + (1 << 21) + 2048}));
  // Word j packs values 2j (upper half) and 2j + 1.
  EXPECT_EQ(units32(1, 2, 5), (Words{0x3EAD6789, 0x23450001, 0x01230456, 0x67892345, 0x3EAD6789}));
  EXPECT_EQ(getLE32(eventUnit(1, 2 + 1023)), 0u);
  EXPECT_EQ(units32(1, 1026, 2), (Words{0x03456789, 0x81700012}));
  // The second trace of the block reads no block and writes no item.
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(readoutEventUnits(1), 8);

  // A call that writes the item and then finds no header stages nothing.
  queueBlock(1, blockOf({}, 4));
  // Taken before the two failing calls. The first uses up the 2048 - 16 = 2032 values left behind
  // the two traces, and only the second reads the new block.
  const int staged = readoutStagedUnits(1);
  StdoutCapture out;
  EXPECT_EQ(dacq_readout(1), 0);  // the rest of the first block
  EXPECT_EQ(dacq_readout(1), 0);  // the new block: item written, no header
  EXPECT_EQ(out.text(),
            "Cannot find trace header - 2032 is too big!!\n"
            "Cannot find trace header - 2048 is too big!!\n");
  // EventLength still reports the item of the failed call while the staged count stays put, so a
  // nonzero EventLength alone does not mean that data was staged.
  EXPECT_EQ(readoutEventUnits(1), 2 + 1024);
  EXPECT_EQ(readoutStagedUnits(1), staged);
}

TEST_F(EncodeTest, FormatsOtherThan3And4WriteNothing) {
  setReadout(&ReadoutSettings::format, 5);
  TraceSpec sync = exampleHit();
  sync.header = 0x0DAC;
  // Both calls must still return 1: an unknown format drops the output, not the decoding, and the
  // calls are counted as usual.
  decodeOne(1, 16, {exampleHit(rampSamples(8)), sync});
  EXPECT_EQ(readoutStagedUnits(1), 0);
  EXPECT_EQ(statsValue(kStatReadoutCalls), 2);
}

}  // namespace
