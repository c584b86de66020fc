// tools/tsrecv/rows.cpp: a block's hits and records as rows of the run
// file's board datasets.
//
// Format 4: an ADC hit is its time item (code 7), event-count item, the two
// trailer AdcItems, optionally a trace (SampleBlockItem and packed words)
// and five scan-position items; a sync or special record is its info item
// (code 4, 2 or 3) and an event-count item; a jump item (code 12) comes
// before the hit it was found at. Format 3: a hit is an optional trace
// (TraceWord, address word, samples) and then five values on its group
// (address pairs or a group word: trailer 1, trailer 2, timestamp bits 0-15,
// 16-31, 32-47); a sync record three timestamp values; group 255 the scan
// positions of the hit before. The cost is one pass over the block's
// words, a few pushes per hit and one per sample.
#include <cstring>

#include "formats/formats.h"
#include "platform/platform.h"
#include "tools/tsrecv/record.h"

namespace {

// A hit whose rows are pushed once all its items are seen.
struct PendingHit {
  bool active = false;
  uint64_t timestamp = 0;
  uint8_t channel = 0;
  uint16_t trailer1 = 0, trailer2 = 0;
  uint32_t eventCount = 0;
  bool haveEventCount = false;
  uint64_t sampleOffset = 0;
  uint32_t sampleCount = 0;
  uint32_t positions[kScanPositionsPerHit] = {};
  int positionCount = 0;
};

void pushPositions(Column* c, uint64_t hitRow, const uint32_t* positions) {
  c[kColScanHit].push<uint64_t>(hitRow);
  for (int j = 0; j < kScanPositionsPerHit; ++j) c[kColScanPosition].push<uint32_t>(positions[j]);
}

void pushHit(Column* c, PendingHit* h, bool format4, BoardTotals* t,
             std::vector<uint64_t>* times) {
  const uint64_t row = c[kColTimestamp].rows();
  c[kColTimestamp].push<uint64_t>(h->timestamp);
  c[kColChannel].push<uint8_t>(h->channel);
  c[kColTrailer1].push<uint16_t>(h->trailer1);
  c[kColTrailer2].push<uint16_t>(h->trailer2);
  if (format4) c[kColEventCount].push<uint32_t>(h->eventCount);
  c[kColSampleOffset].push<uint64_t>(h->sampleCount ? h->sampleOffset : c[kColSamples].rows());
  c[kColSampleCount].push<uint32_t>(h->sampleCount);
  if (h->positionCount > 0) pushPositions(c, row, h->positions);
  if (times) times->push_back(h->timestamp);
  ++t->hits;
  t->samples += h->sampleCount;
  *h = PendingHit{};
}

void pushSync(Column* c, uint64_t timestamp, uint8_t kind, BoardTotals* t) {
  c[kColSyncTimestamp].push<uint64_t>(timestamp);
  c[kColSyncKind].push<uint8_t>(kind);
  ++t->sync_records;
}

// Format-4 samples: packed word j holds inv(s[2j]) in its upper and
// inv(s[2j + 1]) in its lower half; an odd count's last lower half is padding.
void pushPacked(Column* samples, const uint8_t* words, uint32_t n) {
  uint16_t values[512];
  uint32_t done = 0;
  while (done < n) {
    const uint32_t take = n - done < 512 ? n - done : 512;  // even unless it is the last
    for (uint32_t i = 0; i < take; ++i) {
      const uint32_t w = getLE32(words + 4 * ((done + i) / 2));
      const uint16_t half = (done + i) % 2 == 0 ? static_cast<uint16_t>(w >> 16)
                                                : static_cast<uint16_t>(w);
      values[i] = invertSample(half);
    }
    samples->pushMany(values, take);
    done += take;
  }
}

}  // namespace

bool RowDecoder::decode(const uint8_t* data, size_t bytes, Column* columns, BoardTotals* totals,
                        std::vector<uint64_t>* hitTimes) {
  return format_ == 4 ? decode4(data, bytes, columns, totals, hitTimes)
                      : decode3(data, bytes, columns, totals, hitTimes);
}

bool RowDecoder::decode4(const uint8_t* data, size_t size, Column* c, BoardTotals* t,
                         std::vector<uint64_t>* times) {
  using namespace format4;
  PendingHit h;
  size_t pos = 0;
  bool ended = false;
  while (pos + 4 <= size) {
    const uint32_t first = getLE32(data + pos);
    if (first == kEndOfBlock) {
      ended = true;
      break;
    }
    if (pos + 8 > size) break;
    const ItemWords item = typeAndTimestamp(wordOrder_ != 0, first, getLE32(data + pos + 4));
    const uint32_t type = item.first, stamp = item.second;
    pos += 8;
    const uint32_t itemKind = kind(type);
    if (itemKind == kKindSamples) {
      const uint32_t n = sampleCount(type);
      const bool raw = itemFlag(type) != 0;
      const size_t words = raw ? n / 2 : packedWords(n);
      if (pos + 4 * words > size) break;
      if (!raw && h.active) {
        if (h.sampleCount == 0) h.sampleOffset = c[kColSamples].rows();
        pushPacked(&c[kColSamples], data + pos, n);
        h.sampleCount += n;
      }
      pos += 4 * words;
    } else if (itemKind == kKindAdc) {
      if (!h.active) continue;
      h.channel = static_cast<uint8_t>(itemChannel(type));
      (itemFlag(type) ? h.trailer2 : h.trailer1) = static_cast<uint16_t>(adcValue(type));
    } else if (itemKind == kKindInfo) {
      const uint32_t code = infoCode(type);
      if (code == kInfoEventCount) {
        if (h.active && !h.haveEventCount) {
          h.eventCount = infoField(type);
          h.haveEventCount = true;
        }
        continue;
      }
      if (code == kInfoScanPosition) {
        if (h.active && h.positionCount < kScanPositionsPerHit)
          h.positions[h.positionCount++] = infoField(type);
        continue;
      }
      if (h.active) pushHit(c, &h, true, t, times);
      if (code == kInfoAdcTime) {
        h.active = true;
        h.timestamp = fullTimestamp(type, stamp);
      } else if (code == kInfoSync || code == kInfoSpecial17 || code == kInfoSpecial18) {
        pushSync(c, fullTimestamp(type, stamp),
                 code == kInfoSync ? 16 : code == kInfoSpecial17 ? 17 : 18, t);
      } else if (code == kInfoJump) {
        c[kColJumpHit].push<uint64_t>(c[kColTimestamp].rows());
        c[kColJumpStep].push<uint32_t>(infoField(type));
      }
    }
  }
  if (h.active) pushHit(c, &h, true, t, times);
  return ended;
}

bool RowDecoder::decode3(const uint8_t* data, size_t size, Column* c, BoardTotals* t,
                         std::vector<uint64_t>* times) {
  size_t pos = 0;
  while (pos + 4 <= size) {
    if (getLE16(data + pos) != format3::kMarkerWord) return false;
    const size_t length = getLE16(data + pos + 2);
    if (length == 0) return true;  // EndOfBlock
    if (length % 4 != 0 || length < 8 || pos + length > size) return false;
    const uint8_t* w = data + pos + 4;
    const size_t count = (length - 4) / 2;
    pos += length;

    PendingHit h;  // holds the trace that comes before its hit's values
    int runGroup = -1, runItems = 0;
    uint16_t runValues[5] = {};
    // A record of n values on group g.
    auto record = [&](int group, int n, const uint16_t* v) {
      if (n == 5 && group == static_cast<int>(format3::kPositionGroup)) {
        if (c[kColTimestamp].rows() == 0) return;
        uint32_t p[kScanPositionsPerHit];
        for (int j = 0; j < kScanPositionsPerHit; ++j) p[j] = v[j];
        pushPositions(c, c[kColTimestamp].rows() - 1, p);
      } else if (n == 5) {
        h.timestamp = uint64_t{v[2]} | uint64_t{v[3]} << 16 | uint64_t{v[4]} << 32;
        h.channel = static_cast<uint8_t>((static_cast<uint32_t>(group - groupBase_)) & 15);
        h.trailer1 = v[0];
        h.trailer2 = v[1];
        pushHit(c, &h, false, t, times);
      } else if (n == 3) {
        pushSync(c, uint64_t{v[0]} | uint64_t{v[1]} << 16 | uint64_t{v[2]} << 32, 16, t);
      }
    };
    auto closeRun = [&] {
      if (runItems == 5 || runItems == 3) record(runGroup, runItems, runValues);
      runItems = 0;
      runGroup = -1;
    };
    size_t i = 0;
    while (i < count) {
      const uint16_t word = getLE16(w + 2 * i);
      const uint16_t kind = format3::kind(word);
      if (kind == format3::kAddressWord) {
        if (i + 2 > count) break;
        const int item = format3::item(word), group = format3::group(word);
        if (item == 0) {
          closeRun();
          runGroup = group;
        } else if (item != runItems || group != runGroup || runItems >= 5) {
          closeRun();
          i += 2;
          continue;
        }
        runValues[runItems++] = getLE16(w + 2 * i + 2);
        i += 2;
      } else if (kind == format3::kGroupWord) {
        closeRun();
        const int n = format3::count(word);
        const size_t words = static_cast<size_t>(format3::groupLength(n));
        if (i + words > count) break;
        uint16_t v[5] = {};
        for (int j = 0; j < n && j < 5; ++j) v[j] = getLE16(w + 2 * (i + 1 + j));
        if (n == 5 || n == 3) record(format3::group(word), n, v);
        i += words;
      } else if (kind == format3::kTraceWord) {
        closeRun();
        const uint32_t n = format3::traceCount(word);
        if (i + 2 + n > count) break;
        if (h.sampleCount == 0) h.sampleOffset = c[kColSamples].rows();
        uint16_t values[512];
        for (uint32_t done = 0; done < n;) {
          const uint32_t take = n - done < 512 ? n - done : 512;
          for (uint32_t j = 0; j < take; ++j)
            values[j] = invertSample(getLE16(w + 2 * (i + 2 + done + j)));
          c[kColSamples].pushMany(values, take);
          done += take;
        }
        h.sampleCount += n;
        i += 2 + n;
      } else {
        break;  // a marker inside an event: the receiver refused such a block
      }
    }
    closeRun();
  }
  return false;
}
