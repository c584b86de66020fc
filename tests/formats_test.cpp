// The format definitions against literal words: every writer and reader of
// the output uses these, so a wrong field here would be wrong everywhere
// alike and pass every test that encodes with the same builders.
#include "formats/formats.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row per word kind: the builder's word and the word the format fixes.
// Module 1, group 4 (board 1, id 3) unless the row says otherwise.
TEST(FormatsTest, BuildersGiveTheWordsOfTheFormat) {
  using namespace format4;
  // The time is split at bit 28: the low 28 bits, 0x3456789, go into the TimestampWord, and the
  // rest, 0x12, into the field of the code 7 item.
  const uint64_t T = 0x000123456789ull;
  // The packed rows fix two rules at once. A sample is inverted as 0x7FFF minus its value in 16
  // bits, so 0x0010 becomes 0x7FEF and 0x8000 wraps to 0xFFFF; and the first sample of a pair
  // takes the high half of the word.
  struct Row {
    const char* kind;
    uint32_t built;
    uint32_t literal;
  } rows[] = {
      {"format 3 AddressWord item 0", format3::addressWord(4, 0), 0x0004},
      {"format 3 AddressWord item 4", format3::addressWord(4, 4), 0x0404},
      {"format 3 GroupWord of five", format3::groupWord(4, 5), 0x4504},
      {"format 3 GroupWord of three, sync group", format3::groupWord(0x81, 3), 0x4381},
      {"format 3 position group", format3::groupWord(format3::kPositionGroup, 5), 0x45FF},
      {"format 3 TraceWord", format3::traceWord(8), 0x8008},
      {"format 3 trace address", format3::traceAddress(4), 0x0104},
      {"format 3 EventHeader of 10 units", format3::eventHeader(10), 0x002CFFFF},
      {"format 3 EndOfBlock", format3::kEndOfBlock, 0x0000FFFF},
      {"format 4 EndOfBlock", kEndOfBlock, 0xFFFFFFFF},
      {"TimestampWord", timestampWord(T), 0x03456789},
      {"InfoItem code 7", infoItem(kInfoAdcTime, 1, timestampHigh(T)), 0x81700012},
      {"InfoItem code 13", infoItem(kInfoEventCount, 1, 5), 0x81D00005},
      {"InfoItem code 2", infoItem(kInfoSpecial17, 0, 0), 0x80200000},
      {"InfoItem code 3", infoItem(kInfoSpecial18, 0, 0), 0x80300000},
      {"InfoItem code 4", infoItem(kInfoSync, 0, 0), 0x80400000},
      {"InfoItem code 8, position 1", infoItem(kInfoScanPosition, 0, scanPositionField(20, 1)),
       0x80810014},
      {"InfoItem code 8, position 4", infoItem(kInfoScanPosition, 0, scanPositionField(50, 4)),
       0x80840032},
      {"InfoItem code 12", infoItem(kInfoJump, 0, 2), 0x80C00002},
      {"AdcItem first value", adcItem(1, 3, 0, 0x0123), 0xC0230123},
      {"AdcItem second value", adcItem(1, 3, 1, 0x0456), 0xC0330456},
      {"trace SampleBlockItem", traceItem(1, 3, 8), 0x40230008},
      {"raw block SampleBlockItem", rawBlockItem(1, 2048), 0x40300800},
      {"packed samples", packPair(invertSample(0x7FFF), invertSample(0x0000)), 0x00007FFF},
      {"packed samples, wrapped", packPair(invertSample(0x8000), invertSample(0x0010)), 0xFFFF7FEF},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the kind names the row
  // that failed.
  for (const Row& r : rows) EXPECT_EQ(r.built, r.literal) << r.kind;
}

TEST(FormatsTest, ExtractorsReadTheFieldsBack) {
  using namespace format4;
  EXPECT_EQ(kind(0x81700012), kKindInfo);
  EXPECT_EQ(infoCode(0x81700012), kInfoAdcTime);
  EXPECT_EQ(infoModule(0x81700012), 1u);
  EXPECT_EQ(infoField(0x81700012), 0x12u);
  // Joins the two parts again: 0x12 shifted up by 28 bits, with 0x3456789 below it, gives
  // 0x123456789.
  EXPECT_EQ(fullTimestamp(0x81700012, 0x03456789), 0x000123456789ull);
  EXPECT_EQ(kind(0xC0330456), kKindAdc);
  EXPECT_EQ(itemModule(0xC0330456), 1u);
  EXPECT_EQ(itemChannel(0xC0330456), 3u);
  // The byte 0x33 holds three fields: channel 3 in bits 16 to 19, the flag in bit 20 and module 1
  // from bit 21 up.
  EXPECT_EQ(itemFlag(0xC0330456), 1u);
  EXPECT_EQ(adcValue(0xC0330456), 0x0456u);
  EXPECT_EQ(kind(0x40300801), kKindSamples);
  EXPECT_EQ(itemFlag(0x40300801), 1u);
  EXPECT_EQ(sampleCount(0x40300801), 0x801u);
  // Two samples share a word and an odd count rounds up: 2049 samples take 1025 words.
  EXPECT_EQ(packedWords(0x801), 0x401u);

  EXPECT_EQ(format3::kind(0x0404), format3::kAddressWord);
  EXPECT_EQ(format3::item(0x0404), 4);
  EXPECT_EQ(format3::kind(0x45FF), format3::kGroupWord);
  EXPECT_EQ(format3::count(0x45FF), 5);
  // The group is the low byte and the count sits above it, so 0x45FF is five values for group 255,
  // the position group.
  EXPECT_EQ(format3::group(0x45FF), 255);
  // The length includes the GroupWord itself: 1 + 5 is 6 words, already even, so no padding
  // follows.
  EXPECT_EQ(format3::groupLength(5), 6);
  EXPECT_EQ(format3::groupLength(4), 6);  // an even count has a padding word
  EXPECT_EQ(format3::kind(0xBFFF), format3::kTraceWord);
  // The top two bits are the kind, which leaves 14 bits for the count; 0x3FFF is the largest a
  // TraceWord can hold.
  EXPECT_EQ(format3::traceCount(0xBFFF), 0x3FFFu);
  // A marker has every bit of the kind field set, which sets it apart from address, group and
  // trace words.
  EXPECT_EQ(format3::kind(format3::kMarkerWord), format3::kKindMask);
}

// The writer's bytes: little-endian words, DataItems in the run's word
// order, read back the same by itemAt.
TEST(FormatsTest, WriterPutsItemsInTheWordOrder) {
  for (bool reversed : {false, true}) {
    FormatWriter out;
    // Only the two words of the item change places with the order; the single words written after
    // it have the same bytes in both runs.
    out.item(reversed, 0x81700012, 0x03456789).word32(0x00007FFF).word16(0xFFFF).word16(0x0000);
    const std::vector<uint8_t> want =
        reversed ? std::vector<uint8_t>{0x89, 0x67, 0x45, 0x03, 0x12, 0x00, 0x70, 0x81, 0xFF, 0x7F,
                                        0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}
                 : std::vector<uint8_t>{0x12, 0x00, 0x70, 0x81, 0x89, 0x67, 0x45, 0x03, 0xFF, 0x7F,
                                        0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(out.bytes(), want) << "reversed " << reversed;
    // The caller gets first and second in their logical order, whichever of them comes first in
    // memory.
    const format4::ItemWords item = itemAt(out.bytes().data(), 0, reversed);
    EXPECT_EQ(item.first, 0x81700012u);
    EXPECT_EQ(item.second, 0x03456789u);
    // A little-endian 64-bit store puts the low half first in memory, so the item's first word is
    // the low half unless the order is reversed.
    EXPECT_EQ(format4::itemPair(reversed, 0x81700012, 0x03456789),
              reversed ? 0x8170001203456789ull : 0x0345678981700012ull);
    // The index counts 32-bit words: 0 and 1 are the item, 2 is 0x00007FFF, and 3 joins the halves
    // 0xFFFF and 0x0000 into 0x0000FFFF.
    EXPECT_EQ(word32At(out.bytes().data(), 3), format3::kEndOfBlock);
  }
}

}  // namespace
