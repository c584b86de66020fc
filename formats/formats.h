// formats/formats.h: the two output formats and the block layout, written
// once for every writer and reader of them (readout's encoders, the output
// buffers, the histogrammers, zivida-tsrecv, the tests and the benchmarks).
//
// Format 3 is a stream of 16-bit words; a word where a word kind is expected
// tells its kind by bits 15-14:
//   00 AddressWord  bits 8-13 item, bits 0-7 group; one value word follows
//   01 GroupWord    bits 8-13 count n, bits 0-7 group; n value words follow
//                   (items 0 to n - 1), then one padding word if n is even
//   10 TraceWord    bits 0-13 sample count n; the trace's address word
//                   (0x100 + group) and n sample words follow
//   11 markers      only 0xFFFF: first word of an EventHeader or EndOfBlock
// Value and sample words are plain 16-bit values, never read as kinds.
//
// Format 4 is a stream of DataItems, each a TypeWord and a TimestampWord
// (timestamp bits 0-27). The TypeWord's kind is in bits 31-30:
//   01 SampleBlockItem bits 21-26 module, bit 20 raw block (1) or trace (0),
//                      bits 16-19 channel, bits 0-13 count n of 16-bit
//                      values; ceil(n / 2) packed words follow, value 2j in
//                      the upper half of word j
//   10 InfoItem        bits 24-29 module, bits 20-23 InfoCode, bits 0-19 field
//   11 AdcItem         bits 21-26 module, bit 20 second trailer value,
//                      bits 16-19 channel, bits 0-15 value
// With the word order reversed (DACQ_KORVEWordOrder not 0) the
// TimestampWord comes first in every DataItem; packed words never swap.
//
// Every word is little-endian in the byte stream. Builders add their fields
// without masking: a group, module or count too large for its field runs
// into the neighbouring one, as the format has always done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"

/* ------------------------------------------------------------------------ */
/* Board blocks                                                              */
/* ------------------------------------------------------------------------ */

constexpr int kBlockWords = 1024;             // 32-bit words per block read
constexpr int kBlockBytes = kBlockWords * 4;  // 4096

/* ------------------------------------------------------------------------ */
/* Samples                                                                   */
/* ------------------------------------------------------------------------ */

// Trace samples go out inverted, as (0x7FFF - s) AND 0xFFFF (which equals
// s XOR 0x7FFF for every 16-bit s).
constexpr uint16_t kSampleBias = 0x7FFF;
constexpr uint16_t invertSample(uint16_t s) { return static_cast<uint16_t>(kSampleBias - s); }

// Format 4: two 16-bit values in one packed word, the first in the upper half.
constexpr uint32_t packPair(uint16_t upper, uint16_t lower) {
  return (static_cast<uint32_t>(upper) << 16) | lower;
}

/* ------------------------------------------------------------------------ */
/* Format 3                                                                  */
/* ------------------------------------------------------------------------ */

namespace format3 {

constexpr uint16_t kKindMask = 0xC000;
constexpr uint16_t kAddressWord = 0x0000;
constexpr uint16_t kGroupWord = 0x4000;
constexpr uint16_t kTraceWord = 0x8000;
constexpr uint16_t kMarkerWord = 0xFFFF;     // first word of EventHeader and EndOfBlock
constexpr uint32_t kItemStep = 0x100;        // one step of the item / count field
constexpr uint32_t kTraceAddress = 0x100;    // + group: the word after a TraceWord
constexpr uint32_t kPositionGroup = 255;     // group of the scan positions
constexpr uint32_t kEndOfBlock = 0x0000FFFF; // 16-bit words 0xFFFF, 0x0000
constexpr uint32_t kEventHeaderBase = 0x4FFFF;

constexpr uint16_t kind(uint16_t w) { return w & kKindMask; }
constexpr int group(uint16_t w) { return w & 0xFF; }
constexpr int item(uint16_t w) { return (w >> 8) & 0x3F; }   // AddressWord
constexpr int count(uint16_t w) { return (w >> 8) & 0x3F; }  // GroupWord
constexpr uint32_t traceCount(uint16_t w) { return w & 0x3FFF; }
// Words a GroupWord of n values takes, itself and the padding included.
constexpr int groupLength(int n) { return n + 1 + (n % 2 == 0 ? 1 : 0); }

constexpr uint32_t addressWord(uint32_t group, uint32_t item) { return group + item * kItemStep; }
constexpr uint32_t groupWord(uint32_t group, uint32_t n) {
  return kGroupWord + n * kItemStep + group;
}
constexpr uint32_t traceWord(uint32_t n) { return kTraceWord + n; }
constexpr uint32_t traceAddress(uint32_t group) { return kTraceAddress + group; }

// The EventHeader of an event of n 32-bit units: 16-bit words 0xFFFF, then
// the event's byte length with the header, 4 * (n + 1).
constexpr uint32_t eventHeader(uint32_t n) { return (n << 18) + kEventHeaderBase; }

}  // namespace format3

/* ------------------------------------------------------------------------ */
/* Format 4                                                                  */
/* ------------------------------------------------------------------------ */

namespace format4 {

constexpr int kKindShift = 30;
constexpr uint32_t kKindSamples = 1;
constexpr uint32_t kKindInfo = 2;
constexpr uint32_t kKindAdc = 3;

// InfoCodes.
constexpr uint32_t kInfoSpecial17 = 2;     // id-17 record: timestamp bits 28-47
constexpr uint32_t kInfoSpecial18 = 3;     // id-18 record: timestamp bits 28-47
constexpr uint32_t kInfoSync = 4;          // id-16 record: timestamp bits 28-47
constexpr uint32_t kInfoAdcTime = 7;       // ADC hit: timestamp bits 28-47
constexpr uint32_t kInfoScanPosition = 8;  // (pj + 0x10000 j) AND 0xFFFFF
constexpr uint32_t kInfoJump = 12;         // backward step AND 0xFFFFF
constexpr uint32_t kInfoEventCount = 13;   // EventCount AND 0xFFFFF

constexpr int kInfoModuleShift = 24;
constexpr int kItemModuleShift = 21;  // AdcItem and SampleBlockItem
constexpr int kChannelShift = 16;
constexpr uint32_t kField20 = 0xFFFFF;
constexpr uint32_t kTimestampLow28 = 0x0FFFFFFF;
constexpr uint32_t kEndOfBlock = 0xFFFFFFFF;
constexpr uint32_t kScanPositionStep = 0x10000;

// TypeWord bases (module 0).
constexpr uint32_t kInfoBase = kKindInfo << kKindShift;                   // 0x80000000
constexpr uint32_t kAdcBase = kKindAdc << kKindShift;                     // 0xC0000000
constexpr uint32_t kTraceBase = kKindSamples << kKindShift;               // 0x40000000
constexpr uint32_t kRawBlockBase = kTraceBase | (1u << 20);               // 0x40100000
constexpr uint32_t infoBase(uint32_t code) { return kInfoBase + (code << 20); }

// Field extractors.
constexpr uint32_t kind(uint32_t type) { return type >> kKindShift; }
constexpr uint32_t infoCode(uint32_t type) { return (type >> 20) & 0xF; }
constexpr uint32_t infoModule(uint32_t type) { return (type >> kInfoModuleShift) & 0x3F; }
constexpr uint32_t infoField(uint32_t type) { return type & kField20; }
constexpr uint32_t itemModule(uint32_t type) { return (type >> kItemModuleShift) & 0x3F; }
constexpr uint32_t itemChannel(uint32_t type) { return (type >> kChannelShift) & 0xF; }
constexpr uint32_t itemFlag(uint32_t type) { return (type >> 20) & 1; }  // second value / raw
constexpr uint32_t adcValue(uint32_t type) { return type & 0xFFFF; }
constexpr uint32_t sampleCount(uint32_t type) { return type & 0x3FFF; }
constexpr uint32_t packedWords(uint32_t n) { return (n + 1) / 2; }

// Builders, fields added as they come.
constexpr uint32_t timestampWord(uint64_t T) { return static_cast<uint32_t>(T) & kTimestampLow28; }
constexpr uint32_t timestampHigh(uint64_t T) { return static_cast<uint32_t>(T >> 28) & kField20; }
// The 48-bit timestamp of an InfoItem of code 2, 3, 4 or 7 and its TimestampWord.
constexpr uint64_t fullTimestamp(uint32_t type, uint32_t timestamp) {
  return (static_cast<uint64_t>(infoField(type)) << 28) + (timestamp & kTimestampLow28);
}
constexpr uint32_t infoModuleBits(uint32_t module) { return module << kInfoModuleShift; }
constexpr uint32_t itemModuleBits(uint32_t module) { return module << kItemModuleShift; }
constexpr uint32_t infoItem(uint32_t code, uint32_t module, uint32_t field) {
  return infoBase(code) + infoModuleBits(module) + field;
}
// second: 0 for the first trailer value, 1 for the second (bit 20).
constexpr uint32_t adcItem(uint32_t module, uint32_t channel, uint32_t second, uint32_t value) {
  return kAdcBase + itemModuleBits(module) + ((channel + 16 * second) << kChannelShift) + value;
}
constexpr uint32_t traceItem(uint32_t module, uint32_t channel, uint32_t n) {
  return kTraceBase + itemModuleBits(module) + (channel << kChannelShift) + n;
}
constexpr uint32_t rawBlockItem(uint32_t module, uint32_t n) {
  return kRawBlockBase + itemModuleBits(module) + n;
}
constexpr uint32_t scanPositionField(int32_t position, int j) {
  const uint32_t step = kScanPositionStep * static_cast<uint32_t>(j);
  return (static_cast<uint32_t>(position) + step) & kField20;
}

// The word order of a DataItem: reversed puts the TimestampWord first.
struct ItemWords {
  uint32_t first;
  uint32_t second;
};
constexpr ItemWords orderItem(bool reversed, uint32_t type, uint32_t timestamp) {
  return reversed ? ItemWords{timestamp, type} : ItemWords{type, timestamp};
}
// The same pair as one little-endian 64-bit value, the first word in the
// lower half: a DataItem as one store.
constexpr uint64_t itemPair(bool reversed, uint32_t type, uint32_t timestamp) {
  return reversed ? (uint64_t{type} << 32) | timestamp : (uint64_t{timestamp} << 32) | type;
}
// The TypeWord and TimestampWord of the item whose words are (first, second).
constexpr ItemWords typeAndTimestamp(bool reversed, uint32_t first, uint32_t second) {
  return orderItem(reversed, first, second);
}

}  // namespace format4

/* ------------------------------------------------------------------------ */
/* A small encoder and decoder                                               */
/* ------------------------------------------------------------------------ */
//
// For the programs' readers, the tests and the benchmarks: a growable byte
// stream of either format. The acquisition hot path writes into its
// EventBuffer directly with the builders above.

class FormatWriter {
 public:
  // Format 3: one 16-bit word.
  FormatWriter& word16(uint32_t w) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 2);
    putLE16(bytes_.data() + at, static_cast<uint16_t>(w));
    return *this;
  }
  // One 32-bit word (a format-4 packed word, a marker, an EventHeader).
  FormatWriter& word32(uint32_t w) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    putLE32(bytes_.data() + at, w);
    return *this;
  }
  // Format 4: a DataItem in the given word order.
  FormatWriter& item(bool reversed, uint32_t type, uint32_t timestamp) {
    const format4::ItemWords w = format4::orderItem(reversed, type, timestamp);
    return word32(w.first).word32(w.second);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Copies the stream to dst (an empty stream copies nothing); returns
  // its length in 32-bit units.
  int32_t copyTo(uint8_t* dst) const {
    if (!bytes_.empty()) std::memcpy(dst, bytes_.data(), bytes_.size());
    return static_cast<int32_t>(bytes_.size() / 4);
  }
  size_t size() const { return bytes_.size(); }
  void clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads the words of a stream back, little-endian, at 16- or 32-bit word
// index i of `data`.
inline uint16_t word16At(const uint8_t* data, size_t i) { return getLE16(data + 2 * i); }
inline uint32_t word32At(const uint8_t* data, size_t i) { return getLE32(data + 4 * i); }
// The TypeWord and TimestampWord of the DataItem at 32-bit word index i.
inline format4::ItemWords itemAt(const uint8_t* data, size_t i, bool reversed) {
  return format4::typeAndTimestamp(reversed, word32At(data, i), word32At(data, i + 1));
}
