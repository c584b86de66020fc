// tools/tsrecv/decode.cpp: the checks and decoders of zivida-tsrecv: open
// blocks, block headers and sequence numbers of each transfer mode, the
// events of format 3 and format 4, the command line and the summary.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/tsrecv/tsrecv.h"
#include "formats/formats.h"

#include "platform/number.h"
#include "platform/platform.h"

namespace {

// An empty range (n of 0) counts as all zero.
bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Both words are compared big-endian in dataBlock, at bytes 24 and 28 of the block header in modes
// 1, 3 and 5.
constexpr uint32_t kMagic1 = 0x19062002;
constexpr uint32_t kMagic2 = 0x09592400;
// In a mode-6 header this word stands at byte 4 and kMode6Word6 at byte 24, both read big-endian,
// with bytes 8 to 23 zero between them.
constexpr uint32_t kMode6Word1 = 0xff00e00f;
constexpr uint32_t kMode6Word6 = 0x01000017;

// Modes 2 and 4 send bare event data. The other modes put kTsHeaderBytes of header before it, so
// the smallest usable block, the start of the data and the sequence check all depend on this
// answer.
bool headerMode(int mode) { return mode != 2 && mode != 4; }

/* ------------------------------------------------------------------------ */
/* Format 3                                                                  */
/* ------------------------------------------------------------------------ */

// A run of AddressWords with items 0, 1, 2, ... on one group is one record:
// five items an ADC hit, three a sync record.
struct AddressRun {
  // An open run belongs to one group; -1 stands for no run.
  int group = -1;
  // This is also the item number that must come next: after items 0, 1 and 2 it is 3, and an
  // AddressWord with another item number than 3 or 0 is a fault.
  int items = 0;
};

// Counts the finished run by its length and resets it. With no run open it succeeds without
// counting, so callers can call it before each new record without asking first. The run is reset
// even when its length is wrong.
bool closeRun(AddressRun* run, TsCounts* counts) {
  if (run->items == 0) return true;
  bool ok = true;
  if (run->items == 5) {
    counts->adc_hits++;
  } else if (run->items == 3) {
    counts->sync_records++;
  } else {
    ok = false;
  }
  run->items = 0;
  run->group = -1;
  return ok;
}

// Decodes the words of one event (count 16-bit words). false on a fault.
bool decodeEvent3(const uint8_t* p, size_t count, TsCounts* counts) {
  // The run stays open across loop turns, because an AddressWord does not tell whether it is the
  // last of its record. Item 0, a GroupWord, a TraceWord or the end of the event closes it. Items
  // 0 to 4 on group 2 followed by items 0 to 2 on group 5 thus give one ADC hit, counted when the
  // second item 0 arrives, and one sync record, counted at the final closeRun.
  AddressRun run;
  size_t i = 0;
  while (i < count) {
    uint16_t w = getLE16(p + 2 * i);
    switch (format3::kind(w)) {
      case format3::kAddressWord: {  // AddressWord + one value word
        int item = format3::item(w);
        int group = format3::group(w);
        // The value word must lie inside the event too, although its content is not looked at.
        if (i + 2 > count) return false;
        // Item 0 starts a new record even on the same group, so the previous run has to be counted
        // first. A later item must carry on both the numbering and the group of the open run.
        if (item == 0) {
          if (!closeRun(&run, counts)) return false;
          run.group = group;
          run.items = 1;
        } else if (run.items == item && run.group == group) {
          run.items++;
        } else {
          return false;
        }
        i += 2;
        break;
      }
      case format3::kGroupWord: {  // + n values (+ a pad after an even n)
        if (!closeRun(&run, counts)) return false;
        int n = format3::count(w);
        int group = format3::group(w);
        // The length includes the GroupWord itself, since i advances by it alone: five values take
        // 6 words and three values take 4.
        size_t words = static_cast<size_t>(format3::groupLength(n));
        if (i + words > count) return false;
        // The position group has five values like an ADC hit, so it is tested before the plain n
        // == 5 case; otherwise scan positions would be counted as hits.
        if (n == 5 && group == static_cast<int>(format3::kPositionGroup)) {
          // scan positions
        } else if (n == 5) {
          counts->adc_hits++;
        } else if (n == 3) {
          counts->sync_records++;
        } else {
          return false;
        }
        i += words;
        break;
      }
      case format3::kTraceWord: {  // the trace's address word, n samples
        if (!closeRun(&run, counts)) return false;
        size_t n = format3::traceCount(w);
        // Two words, the TraceWord and its address word, come before the n samples, and all of
        // them must fit into the event.
        if (i + 2 + n > count) return false;
        counts->samples += static_cast<int64_t>(n);
        i += 2 + n;
        break;
      }
      default:  // markers never occur inside an event
        return false;
    }
  }
  // A run that reaches the end of the event has had nothing to close it yet, so the last record is
  // counted, or found incomplete, here.
  return closeRun(&run, counts);
}

}  // namespace

// Both the run totals and the results of a decoded block pass through this sum. A new counter
// needs a line here and one in appendCounts, or it is missing from the summary.
void TsCounts::add(const TsCounts& o) {
  connections += o.connections;
  open_blocks += o.open_blocks;
  blocks += o.blocks;
  bytes += o.bytes;
  events += o.events;
  adc_hits += o.adc_hits;
  sync_records += o.sync_records;
  special_records += o.special_records;
  samples += o.samples;
  raw_blocks += o.raw_blocks;
  sequence_errors += o.sequence_errors;
  header_errors += o.header_errors;
  format_errors += o.format_errors;
  unrecorded_blocks += o.unrecorded_blocks;
  unrecorded_bytes += o.unrecorded_bytes;
}

// Walks the events up to the EndOfBlock marker and returns the offset just after that marker, or
// -1 on a fault. Events decoded before a fault stay in *counts, so a caller that wants all or
// nothing passes a scratch object, as dataBlock does.
int64_t tsDecodeFormat3(const uint8_t* data, size_t size, TsCounts* counts) {
  size_t pos = 0;
  while (pos + 4 <= size) {
    if (getLE16(data + pos) != format3::kMarkerWord) return -1;
    size_t length = getLE16(data + pos + 2);
    if (length == 0) return static_cast<int64_t>(pos + 4);  // EndOfBlock
    // The length is in bytes and includes the 4 bytes of marker and length word. A length of 16
    // therefore leaves (16 - 4) / 2 = 6 words, room for one GroupWord with its five values.
    if (length % 4 != 0 || length < 8 || pos + length > size) return -1;
    if (!decodeEvent3(data + pos + 4, (length - 4) / 2, counts)) return -1;
    counts->events++;
    pos += length;
  }
  // The data ended without an EndOfBlock marker, which is a fault even when each event before it
  // decoded.
  return -1;
}

namespace {

// The format-4 scan, one instance per word order. Counts are kept in locals
// (the data bytes may alias anything, so counts behind a pointer would be
// stored at every item) and added once at the end. Cost: one pass over the
// block's words, a few compares per item; packed sample words are skipped.
template <int kOrder>
int64_t scanFormat4(const uint8_t* data, size_t size, TsCounts* counts) {
  int64_t adc = 0, sync = 0, special = 0, events = 0, samples = 0, raw = 0;
  // Each break below except the one at the marker leaves this at -1, so breaking out of the loop
  // is how the scan reports a fault.
  int64_t result = -1;
  size_t pos = 0;
  while (pos + 4 <= size) {
    uint32_t first = getLE32(data + pos);
    // The marker is a single word and is tested before the word order is applied. It may be the
    // last 4 bytes of the data, which is why the 8-byte check for an item comes only after it.
    if (first == format4::kEndOfBlock) {
      result = static_cast<int64_t>(pos + 4);
      break;
    }
    if (pos + 8 > size) break;
    uint32_t second = getLE32(data + pos + 4);
    const format4::ItemWords item = format4::typeAndTimestamp(kOrder != 0, first, second);
    const uint32_t type = item.first;
    // Bits set outside the timestamp mask mean that this is not a valid item, for example because
    // the words were sent in the other order.
    if ((item.second & ~format4::kTimestampLow28) != 0) break;
    // The item's two words are passed before its kind is examined, so the branches can simply
    // continue, and a sample block finds pos at its first packed word.
    pos += 8;
    using namespace format4;
    const uint32_t itemKind = kind(type);
    // ADC items add nothing themselves; a hit is counted by its kInfoAdcTime item below.
    if (itemKind == kKindAdc) continue;
    if (itemKind == kKindInfo) {
      const uint32_t code = infoCode(type);
      if (code == kInfoAdcTime) {
        ++adc;
      } else if (code == kInfoEventCount) {
        ++events;
      } else if (code == kInfoSync) {
        ++sync;
      } else if (code == kInfoSpecial17 || code == kInfoSpecial18) {
        ++special;
      } else if (code != kInfoScanPosition && code != kInfoJump) {
        // Scan positions and jumps are accepted without being counted. Another info code ends the
        // scan as a fault; this break leaves the while loop.
        break;
      }
      continue;
    }
    if (itemKind != kKindSamples) break;
    // SampleBlockItem + packed words, two values to a word.
    size_t n = sampleCount(type);
    bool isRaw = itemFlag(type) != 0;
    // A raw block of n = 100 takes 50 words, or 200 bytes. Otherwise packedWords gives the word
    // count. Raw blocks are counted as blocks and their values are not added to samples.
    size_t words = isRaw ? n / 2 : packedWords(static_cast<uint32_t>(n));
    if (pos + 4 * words > size) break;
    if (isRaw) {
      ++raw;
    } else {
      samples += static_cast<int64_t>(n);
    }
    pos += 4 * words;
  }
  // The counts are added after a fault as well, so the caller must look at the result before using
  // them.
  counts->adc_hits += adc;
  counts->sync_records += sync;
  counts->special_records += special;
  counts->events += events;
  counts->samples += samples;
  counts->raw_blocks += raw;
  return result;
}

}  // namespace

int64_t tsDecodeFormat4(const uint8_t* data, size_t size, int wordOrder, TsCounts* counts) {
  // The word order is chosen once here, outside the loop; a value other than 0 means order 1.
  return wordOrder == 0 ? scanFormat4<0>(data, size, counts) : scanFormat4<1>(data, size, counts);
}

/* ------------------------------------------------------------------------ */
/* Protocol checker                                                          */
/* ------------------------------------------------------------------------ */

TsStream::TsStream(int mode, int format, int wordOrder)
    : mode_(mode), format_(format), wordOrder_(wordOrder) {
  // Mode 6 has no open block: the stream starts as opened, its sequence numbers begin at 1 instead
  // of 0, and the first unit is a bare header, because the block size is not known until that has
  // been read.
  if (mode_ == 6) {
    opened_ = true;
    expectedSequence_ = 1;
    need_ = kTsHeaderBytes;
  } else {
    need_ = kTsOpenBlockBytes;
  }
}

// The counter belongs to the caller's counts, while the stream keeps just the text of its latest
// error.
void TsStream::error(int64_t* counter, const std::string& text) {
  ++*counter;
  lastError_ = text;
}

bool TsStream::acceptBlockSize(int64_t size, TsCounts* counts) {
  // The smallest block holds an EndOfBlock marker of 4 bytes, after the header where the mode has
  // one. A refused size leaves blockSize_ as it was.
  int64_t least = headerMode(mode_) ? kTsHeaderBytes + 4 : 4;
  if (size < least || size > kTsMaxBlockSize) {
    error(&counts->header_errors, "unusable block size " + std::to_string(size));
    return false;
  }
  blockSize_ = static_cast<int32_t>(size);
  return true;
}

// Takes one unit of need_ bytes and passes it to the step the connection has reached: open block,
// first mode-6 header, or data block. need_ can change during the call, so the caller has to read
// it again before collecting the next unit.
TsStream::Action TsStream::feed(const uint8_t* unit, TsCounts* counts) {
  Action action;
  action.first = !fedOnce_;
  fedOnce_ = true;
  if (!opened_) {
    openBlock(unit, counts, &action);
  } else if (mode_ == 6 && !mode6Sized_) {
    // The first mode-6 header gives the block size (in 32-bit words).
    if (!acceptBlockSize(int64_t{getBE32(unit) >> 16} * 4, counts)) {
      action.close = true;
    } else {
      mode6Sized_ = true;
      // The header just read is the start of the first data block, which has not been counted yet.
      // keep asks for these bytes to stay in place, so that the next unit is the whole block,
      // beginning with the same header, and goes through dataBlock like the later ones.
      need_ = static_cast<size_t>(blockSize_);
      action.keep = true;
    }
  } else {
    dataBlock(unit, counts, &action);
  }
  return action;
}

void TsStream::openBlock(const uint8_t* b, TsCounts* counts, Action* action) {
  counts->open_blocks++;
  // Kept in 64 bits, a size with the top bit set stays a large positive number and is refused by
  // acceptBlockSize.
  int64_t size = getBE32(b + 12);
  bool ok;
  if (mode_ == 4) {
    // Mode 4 carries the size twice, little-endian at byte 4 and big-endian at byte 12, and the
    // two must agree.
    ok = getLE32(b + 0) == 1 && getLE32(b + 4) == static_cast<uint32_t>(size) && allZero(b + 8, 4);
  } else {
    ok = getBE16(b + 0) == (mode_ == 1 ? 0 : 2) && getBE16(b + 2) == 0 && getLE16(b + 4) == 1 &&
         allZero(b + 6, 6);
  }
  ok = ok && getBE32(b + 16) == 0xffffffffu && allZero(b + 20, kTsOpenBlockBytes - 20);
  // Wrong fields are counted but the connection goes on; an unusable block size is what closes it.
  if (!ok) error(&counts->header_errors, "open block fields differ from the mode's layout");
  opened_ = true;
  expectedSequence_ = 0;
  if (!acceptBlockSize(size, counts)) {
    action->close = true;
    return;
  }
  need_ = static_cast<size_t>(blockSize_);
  // Mode 1 answers the open block as well as each data block. An open block with an unusable size
  // returns earlier and asks for no reply.
  action->reply = mode_ == 1;
}

// Checks the header, then the sequence number, then the data. Faults are counted and the stream
// goes on: nothing here asks for the connection to be closed, and a mode-1 reply is due for a
// faulty block too.
void TsStream::dataBlock(const uint8_t* b, TsCounts* counts, Action* action) {
  counts->blocks++;
  dataBlocks_++;
  action->reply = mode_ == 1;
  const uint8_t* data = b;
  size_t capacity = static_cast<size_t>(blockSize_);
  // Stays -1 in modes 2, 4 and 6, which declare no length, and returns to -1 when the declared
  // length is out of range; the position of the marker then decides alone.
  int64_t declared = -1;  // length field of the default header
  bool advances = true;
  uint32_t sequence = 0;
  bool sequenced = headerMode(mode_);

  if (mode_ == 6) {
    // The shift binds tighter than the comparison, so the size in words, cut to 16 bits, is moved
    // to the upper half first: 16384 bytes give 4096 words and an expected 0x10000000.
    bool ok = getBE32(b + 0) == ((static_cast<uint32_t>(blockSize_) / 4) & 0xffffu) << 16 &&
              getBE32(b + 4) == kMode6Word1 && allZero(b + 8, 16) && getBE32(b + 24) == kMode6Word6;
    if (!ok) error(&counts->header_errors, "mode 6 header fields differ");
    sequence = getBE32(b + 28);
  } else if (headerMode(mode_)) {
    // Read as a signed number: 0x8000 and above turn negative and are a header error, 0 leaves the
    // sequence where it is, and a positive value advances it.
    int32_t flag = static_cast<int16_t>(getBE16(b + 2));
    bool ok = getBE16(b + 0) == (mode_ == 1 ? 0 : 2) && getLE16(b + 4) == 1 && allZero(b + 6, 2) &&
              getBE32(b + 12) == static_cast<uint32_t>(blockSize_) && allZero(b + 20, 4) &&
              getBE32(b + 24) == kMagic1 && getBE32(b + 28) == kMagic2 && flag >= 0;
    // A length with the top bit set becomes negative through the cast, so the range check below
    // refuses it as well. The upper limit is the block without its header.
    declared = static_cast<int32_t>(getBE32(b + 16));
    if (declared < 0 || declared > blockSize_ - kTsHeaderBytes) {
      ok = false;
      declared = -1;
    }
    if (!ok) error(&counts->header_errors, "block header fields differ");
    advances = flag > 0;
    sequence = getBE32(b + 8);
  }
  if (headerMode(mode_)) {
    data = b + kTsHeaderBytes;
    capacity -= kTsHeaderBytes;
  }
  if (sequenced) {
    if (sequence != expectedSequence_) {
      error(&counts->sequence_errors, "sequence " + std::to_string(sequence) + " where " +
                                          std::to_string(expectedSequence_) + " was due");
    }
    // The expectation follows the number received, so one gap is one error: if 7 was due and 9
    // arrives, 10 is due next. After a block that does not advance, the same number is due again.
    // The number wraps from 0xffffffff to 0.
    expectedSequence_ = advances ? sequence + 1 : sequence;
  }

  // The decoders may leave counts behind before they meet a fault, so they fill this scratch
  // object instead of the channel's counts.
  TsCounts found;
  int64_t end = format_ == 4 ? tsDecodeFormat4(data, capacity, wordOrder_, &found)
                             : tsDecodeFormat3(data, capacity, &found);
  // A block counts its decoded records only when the whole block decoded.
  if (end < 0) {
    error(&counts->format_errors, "block data do not decode to an EndOfBlock marker");
  } else if (declared >= 0 && end != declared) {
    // Both numbers count from the start of the data area and include the marker, so a correct
    // block has them equal.
    error(&counts->format_errors, "EndOfBlock at byte " + std::to_string(end) +
                                      " but the header's length is " + std::to_string(declared));
  } else {
    counts->add(found);
    action->decoded = true;
  }
  // A valid declared length wins even when the data did not decode or the marker lies elsewhere:
  // with 1000 declared and the marker ending at 996, the error is counted and 1000 bytes are kept.
  // Without one, the bytes through the marker are kept, or none when there is no marker.
  size_t keep = declared >= 0 ? static_cast<size_t>(declared) : end >= 0 ? static_cast<size_t>(end) : 0;
  counts->bytes += static_cast<int64_t>(keep);
  // This points into the caller's unit and is not a copy, so it is good only as long as that
  // buffer holds the block.
  action->data = data;
  action->dataBytes = keep;
}

/* ------------------------------------------------------------------------ */
/* Summary                                                                   */
/* ------------------------------------------------------------------------ */

namespace {

// Writes the counters as JSON members without a comma or newline after the last one, so that the
// caller can go on with more members or close the object.
void appendCounts(std::string* out, const TsCounts& c, const char* indent) {
  char line[1024];
  // The arguments must follow the order of the names in the format. With the six-space indent the
  // fixed text is 343 characters, and 15 values of at most 20 characters add 300, so the 643 fit
  // into the buffer.
  snprintf(line, sizeof(line),
           "%s\"connections\": %" PRId64 ",\n%s\"open_blocks\": %" PRId64 ",\n"
           "%s\"blocks\": %" PRId64 ",\n%s\"bytes\": %" PRId64 ",\n%s\"events\": %" PRId64 ",\n"
           "%s\"adc_hits\": %" PRId64 ",\n%s\"sync_records\": %" PRId64 ",\n"
           "%s\"special_records\": %" PRId64 ",\n%s\"samples\": %" PRId64 ",\n"
           "%s\"raw_blocks\": %" PRId64 ",\n%s\"sequence_errors\": %" PRId64 ",\n"
           "%s\"header_errors\": %" PRId64 ",\n%s\"format_errors\": %" PRId64 ",\n"
           "%s\"unrecorded_blocks\": %" PRId64 ",\n%s\"unrecorded_bytes\": %" PRId64,
           indent, c.connections, indent, c.open_blocks, indent, c.blocks, indent, c.bytes, indent,
           c.events, indent, c.adc_hits, indent, c.sync_records, indent, c.special_records, indent,
           c.samples, indent, c.raw_blocks, indent, c.sequence_errors, indent, c.header_errors,
           indent, c.format_errors, indent, c.unrecorded_blocks, indent, c.unrecorded_bytes);
  *out += line;
}

}  // namespace

std::string tsSummaryJson(const std::vector<TsCounts>& channels, int firstPort) {
  TsCounts total;
  for (const auto& c : channels) total.add(c);
  std::string out = "{\n";
  appendCounts(&out, total, "  ");
  out += ",\n  \"channels\": [";
  for (size_t i = 0; i < channels.size(); ++i) {
    char head[128];
    // Channels count from 1 and ports from firstPort: with 10305, index 2 is channel 3 on port
    // 10307.
    snprintf(head, sizeof(head), "%s\n    {\n      \"channel\": %zu,\n      \"port\": %d,\n",
             i == 0 ? "" : ",", i + 1, firstPort + static_cast<int>(i));
    out += head;
    appendCounts(&out, channels[i], "      ");
    out += "\n    }";
  }
  // Without channels the bracket closes at once, giving an empty array.
  out += channels.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

/* ------------------------------------------------------------------------ */
/* Command line                                                              */
/* ------------------------------------------------------------------------ */

const char* tsrecvUsage() {
  return "usage: zivida-tsrecv [OPTION...]\n"
         "\n"
         "A transport-stream server for tests, demos and benchmarks: listens on PORT + c - 1\n"
         "for channels c = 1 to N, takes the blocks of zivida-dacq's transfer client,\n"
         "checks every header and sequence number, decodes the events and counts them. On\n"
         "SIGTERM or SIGINT it writes the counts as JSON and ends.\n"
         "\n"
         "Options (the value follows as the next word or after '=', e.g. --port=10305):\n"
         "  --host ADDRESS      address to listen on (default 127.0.0.1)\n"
         "  --port PORT         port of channel 1 (1 to 65535; default 10305)\n"
         "  --channels N        channels, one port each (1 to 64; default 8)\n"
         "  --mode M            transfer mode 1 to 6 (default 3)\n"
         "  --format F          data format 3 or 4 (default 3)\n"
         "  --word-order W      format 4 word order 0 or 1 (default 0)\n"
         "  --out DIR           write each channel's data blocks to DIR/channel-C.dat\n"
         "  --summary FILE      write the JSON counts to FILE (default: standard output)\n"
         "  --reply-status N    status of every mode-1 reply (0 to 65535; default 0)\n"
         "  --close-after N     close a connection after N data blocks (0: never)\n"
         "  --quiet             no line per connection\n"
         "\n"
         "Recording (one HDF5 file per run; see README \"Recording runs\"):\n"
         "  --record DIR        write every run to DIR/run-NNNNNN.h5\n"
         "  --home RUNDIR       number the runs by that zivida-dacq's DACQ_RunNumber and keep\n"
         "                      its settings in the file (RUNDIR is only read)\n"
         "  --compress          shuffle + deflate every dataset\n"
         "  --coincidence TICKS add the coincidence index of all boards' hits\n"
         "  --chunk-rows N      rows per chunk of the hit tables (default 16384)\n"
         "  --group-base G      format 3: the group of board 1 channel 0 (default 1)\n"
         "  --node NAME=PORT    several DAQ computers: the channels from PORT (that node's\n"
         "                      TS_Port) up to the next --node are NAME's boards, recorded\n"
         "                      as node_NAME/board_N; the first --node's PORT is --port\n"
         "  --convert FILE... --to RUN.h5\n"
         "                      convert --out files (channel-C.dat) or raw data storage\n"
         "                      files (with their run record FILE.json) into one run file\n"
         "  --help              this text\n"
         "  --version           print the version and end\n"
         "\n"
         "Exit codes:\n"
         "  0  ended by SIGTERM or SIGINT, summary written\n"
         "  1  failed (a port cannot be bound, a file cannot be written)\n"
         "  2  bad usage\n";
}

namespace {

// A number option's value through the one parser of the tools.
bool parseInt(const std::string& text, long low, long high, int* value, std::string* error,
              const std::string& option) {
  // *value is written only after the range check, and the limits in the option table fit an int,
  // so the narrowing cast loses nothing.
  int64_t v = 0;
  if (!parseSigned(text, low, high, &v)) {
    *error = option + ": " + numberError(text, low, high);
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

// --node NAME=PORT. NAME becomes part of a group path in the run file:
// letters, digits, '_' and '-' only.
bool parseNode(const std::string& value, std::vector<std::pair<std::string, int>>* nodes,
               std::string* error) {
  size_t eq = value.find('=');
  // Without an '=' this is the whole text; the npos test below then refuses it before eq + 1 is
  // used.
  std::string name = value.substr(0, eq);
  bool good = eq != std::string::npos && !name.empty() && name.size() <= kTsNodeNameMax;
  // The loop variable is unsigned because isalnum is undefined for negative char values, which
  // bytes above 127 can be.
  for (unsigned char c : name) good = good && (isalnum(c) || c == '_' || c == '-');
  if (!good) {
    *error = "--node: \"" + value + "\" is not NAME=PORT (NAME of 1 to " +
             std::to_string(kTsNodeNameMax) + " letters, digits, '_' or '-')";
    return false;
  }
  int port = 0;
  if (!parseInt(value.substr(eq + 1), 1, 65535, &port, error, "--node " + name)) return false;
  // Names must differ because they become group names, and ports because each one marks where a
  // node's channels begin.
  for (const auto& [other, otherPort] : *nodes) {
    if (other == name || otherPort == port) {
      *error = "--node " + name + "=" + std::to_string(port) + ": the name or port is taken by " +
               other + "=" + std::to_string(otherPort);
      return false;
    }
  }
  nodes->emplace_back(name, port);
  return true;
}

}  // namespace

// Values go into *o as they are read, so after a false return it may be partly filled. Rules that
// involve two options wait until the loop has ended, which lets options come in any order.
bool tsrecvParseArgs(int argc, char** argv, TsrecvOptions* o, std::string* error) {
  struct IntOption {
    const char* name;
    int* value;
    long low, high;
  };
  const IntOption ints[] = {
      {"--port", &o->port, 1, 65535},           {"--channels", &o->channels, 1, kTsMaxChannels},
      {"--mode", &o->mode, 1, 6},               {"--format", &o->format, 3, 4},
      {"--word-order", &o->wordOrder, 0, 1},    {"--reply-status", &o->replyStatus, 0, 65535},
      {"--close-after", &o->closeAfter, 0, 2147483647},
      {"--chunk-rows", &o->chunkRows, 1024, 1 << 22},  {"--group-base", &o->groupBase, 0, 255},
  };
  struct TextOption {
    const char* name;
    std::string* value;
  };
  const TextOption texts[] = {
      {"--host", &o->host},     {"--out", &o->outDir},   {"--summary", &o->summaryPath},
      {"--record", &o->recordDir}, {"--home", &o->home}, {"--to", &o->convertTo}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quiet") {
      o->quiet = true;
      continue;
    }
    if (arg == "--compress") {
      o->compress = true;
      continue;
    }
    if (arg == "--convert") {
      // Every word up to the next option is an input file.
      while (i + 1 < argc && std::string(argv[i + 1]).compare(0, 2, "--") != 0)
        o->convertInputs.push_back(argv[++i]);
      if (o->convertInputs.empty()) {
        *error = "--convert needs at least one file";
        return false;
      }
      // The input files have been consumed already, so this skips the step over a value word at
      // the end of the loop.
      continue;
    }
    // "--opt VALUE" or "--opt=VALUE".
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    size_t eq = arg.find('=');
    // Only the first '=' splits the word, so --node=A=10305 gives the option --node with the value
    // A=10305.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    bool known = false;
    bool haveValue = inlineValue || i + 1 < argc;
    // The next word is only looked at here; i moves past it at the end of the loop, once the
    // option is known to take a value.
    if (!inlineValue && i + 1 < argc) value = argv[i + 1];
    if (name == "--node") {
      known = true;
      if (!haveValue || !parseNode(value, &o->nodes, error)) {
        if (!haveValue) *error = "--node needs NAME=PORT";
        return false;
      }
    }
    if (name == "--coincidence") {
      known = true;
      int64_t ticks = 0;
      constexpr int64_t kMaxTicks = (int64_t{1} << 48) - 1;  // the timestamps' range
      if (!haveValue || !parseSigned(value, 0, kMaxTicks, &ticks)) {
        *error = "--coincidence: " + numberError(haveValue ? value : "", 0, kMaxTicks);
        return false;
      }
      // 0 is a valid setting; a negative number means that no coincidence index was asked for, as
      // the check after the loop relies on.
      o->coincidenceTicks = ticks;
    }
    for (const auto& opt : ints) {
      if (name != opt.name) continue;
      known = true;
      if (!haveValue) {
        *error = name + " needs a number from " + std::to_string(opt.low) + " to " +
                 std::to_string(opt.high);
        return false;
      }
      if (!parseInt(value, opt.low, opt.high, opt.value, error, name)) return false;
    }
    for (const auto& opt : texts) {
      if (known || name != opt.name) continue;
      known = true;
      // An empty value is refused (as in --out=), because the checks after the loop take an empty
      // string to mean that the option was not given.
      if (!haveValue || value.empty()) {
        *error = name + " needs a value";
        return false;
      }
      *opt.value = value;
    }
    if (!known) {
      *error = "unknown argument " + arg;
      return false;
    }
    if (!inlineValue) ++i;
  }
  if (!o->convertInputs.empty() && o->convertTo.empty()) {
    *error = "--convert needs --to RUN.h5";
    return false;
  }
  if (o->convertInputs.empty() && !o->convertTo.empty()) {
    *error = "--to is for --convert";
    return false;
  }
  if (o->recordDir.empty() && o->convertInputs.empty() &&
      (o->compress || o->coincidenceTicks >= 0 || !o->home.empty())) {
    *error = "--compress, --coincidence and --home are for --record or --convert";
    return false;
  }
  // The last channel's port must exist too: with 8 channels the highest first port is 65528, since
  // 65528 + 7 = 65535.
  if (o->port + o->channels - 1 > 65535) {
    *error = "--port + --channels - 1 is above 65535";
    return false;
  }
  if (!o->nodes.empty()) {
    if (o->recordDir.empty()) {
      *error = "--node is for --record";
      return false;
    }
    // recordBoardGroups needs the nodes in port order, while the command line may give them in any
    // order. parseNode has refused equal ports, so the order is unambiguous.
    std::sort(o->nodes.begin(), o->nodes.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    // After sorting, checking the two ends covers the nodes between them. The first must start at
    // --port so that no channel is left without a node: with port 10305 and 8 channels, A=10305
    // and B=10309 give A channels 1 to 4 and B channels 5 to 8.
    if (o->nodes.front().second != o->port || o->nodes.back().second > o->port + o->channels - 1) {
      *error = "--node ports must lie in --port to --port + --channels - 1, the first at --port";
      return false;
    }
  }
  return true;
}
