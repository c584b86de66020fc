// tests/tsrecv_test.cpp: zivida-tsrecv's decoders, protocol checks, command
// line and summary, and the process against hostile peers.
#include "tools/tsrecv/tsrecv.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/testsupport.h"
#include "tests/transfer_test_support.h"

namespace {

/* ------------------------------------------------------------------------ */
/* Byte builders                                                             */
/* ------------------------------------------------------------------------ */

struct Bytes {
  // Bytes are appended in call order, so the offset of a field is the sum of the widths written
  // before it. The tests that patch or compare single bytes rely on this.
  std::vector<uint8_t> v;
  void le16(uint32_t x) {
    // Only the low 16 bits of x are kept and the low byte goes first: 0x8004 becomes 04 80.
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  }
  void le32(uint32_t x) {
    // The low half goes first, so the four bytes run from least to most significant: 0x03456789
    // becomes 89 67 45 03.
    le16(x & 0xFFFF);
    le16(x >> 16);
  }
  void be16(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
  }
  void be32(uint32_t x) {
    // The high half goes first, the mirror of le32: a block size of 256 becomes 00 00 01 00.
    be16(x >> 16);
    be16(x & 0xFFFF);
  }
  void words16(std::initializer_list<uint32_t> ws) {
    for (uint32_t w : ws) le16(w);
  }
  // A format-3 event: header then the words (an even number).
  void event3(std::initializer_list<uint32_t> ws) {
    // The 0xFFFF word opens an event, and the length after it is in bytes and includes this 4-byte
    // header. Twelve words give 4 + 2 * 12 = 28. An odd number of words would give a length that
    // is not a multiple of 4, which the decoder is expected to refuse.
    le16(0xFFFF);
    le16(static_cast<uint32_t>(4 + 2 * ws.size()));
    words16(ws);
  }
  // The filler differs from the 0xFF bytes of a marker, so a decoder that runs past the real end
  // finds no second one. If v is already longer than size, resize cuts it instead.
  void pad(size_t size) { v.resize(size, 0xAB); }
};

/* ------------------------------------------------------------------------ */
/* Format 3                                                                  */
/* ------------------------------------------------------------------------ */

TEST(TsrecvFormat3, CountsHitsSyncRecordsSamplesAndEvents) {
  // The first event holds 16 words, the second 12 and the third 10, so they take 36, 28 and 24
  // bytes. The first one's trace contains 0xFFFF as a sample, which must not be taken for a header
  // or marker.
  Bytes b;
  // ADC hit of the worked example, address pairs, with a 4-sample trace.
  b.event3({0x8004, 0x0104, 0x0000, 0x7FFF, 0xFFFF, 0x7FEF, 0x0004, 0x0123, 0x0104, 0x0456,
            0x0204, 0x6789, 0x0304, 0x2345, 0x0404, 0x0001});
  // The same with a group word, then scan positions (group 255).
  b.event3({0x4504, 0x0123, 0x0456, 0x6789, 0x2345, 0x0001, 0x45FF, 10, 20, 30, 40, 50});
  // Sync records of board 2: address pairs and group word, one event.
  b.event3({0x0081, 1, 0x0181, 2, 0x0281, 3, 0x4381, 1, 2, 3});
  // The decoder returns the offset just behind the 4-byte end marker, not the size of the buffer:
  // 36 + 28 + 24 + 4 = 92 here, although 512 bytes are passed in.
  size_t end = b.v.size() + 4;
  b.words16({0xFFFF, 0x0000});
  b.pad(512);
  TsCounts c;
  EXPECT_EQ(tsDecodeFormat3(b.v.data(), b.v.size(), &c), static_cast<int64_t>(end));
  EXPECT_EQ(c.events, 3);
  // One hit written as address pairs and one as a group word. The group 255 record adds to neither
  // the hits nor the special records.
  EXPECT_EQ(c.adc_hits, 2);
  EXPECT_EQ(c.sync_records, 2);
  EXPECT_EQ(c.samples, 4);
  EXPECT_EQ(c.special_records, 0);
}

TEST(TsrecvFormat3, MalformedDataIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // 16-bit words of the data area
  };
  // The second word is the event's byte length with its header: in "run of four items", 4 + 8
  // words * 2 = 20. Where the name blames the content, the length and the closing marker are in
  // order, so that the content has to cause the refusal.
  const Case cases[] = {
      {"no marker", {0xFFFF, 8, 0x4504, 1}},
      {"not a header", {0x1234, 8, 0xFFFF, 0}},
      {"length not in units", {0xFFFF, 6, 0x0001, 0xFFFF, 0}},
      {"length past the data", {0xFFFF, 400, 0, 0}},
      {"marker inside an event", {0xFFFF, 8, 0xFFFF, 0, 0xFFFF, 0}},
      {"run of four items", {0xFFFF, 20, 0x0004, 1, 0x0104, 2, 0x0204, 3, 0x0304, 4, 0xFFFF, 0}},
      {"items out of order", {0xFFFF, 12, 0x0004, 1, 0x0204, 2, 0xFFFF, 0}},
      {"group of four", {0xFFFF, 16, 0x4404, 1, 2, 3, 4, 0, 0xFFFF, 0}},
      {"trace past the event", {0xFFFF, 8, 0x8010, 0x0104, 0xFFFF, 0}},
  };
  for (const Case& tc : cases) {
    // Nothing is padded here, so the data end with the listed words and "no marker" runs out of
    // input after its single event.
    Bytes b;
    for (uint32_t w : tc.words) b.le16(w);
    TsCounts c;
    EXPECT_EQ(tsDecodeFormat3(b.v.data(), b.v.size(), &c), -1) << tc.name;
  }
}

/* ------------------------------------------------------------------------ */
/* Format 4                                                                  */
/* ------------------------------------------------------------------------ */

// The worked example's hit, a trace of 8 samples, a raw block of 1024
// values, an id-16 record and id-17/18 records, in the given word order.
Bytes format4Block(int order) {
  Bytes b;
  // An item is a pair of 32-bit words. Order 0 puts the type word first, any other order the
  // timestamp. Only items are swapped: the sample words below are all ones and read the same
  // either way.
  auto item = [&](uint32_t type, uint32_t stamp) {
    b.le32(order == 0 ? type : stamp);
    b.le32(order == 0 ? stamp : type);
  };
  item(0x81700012, 0x03456789);
  item(0x81D00005, 0x03456789);
  item(0xC0230123, 0x03456789);
  item(0xC0330456, 0x03456789);
  // The low bits give the number of samples. Two 16-bit samples share a 32-bit word, so 8 samples
  // need the 4 words of the next loop.
  item(0x40230008, 0x03456789);
  for (int i = 0; i < 4; ++i) b.le32(0xFFFFFFFF);  // packed samples may look like markers
  // The raw block packs two values to a word as well, so 1024 values take 512 words. A decoder
  // that didn't skip exactly that many would stop at a false marker inside them.
  item(0x40300000 + 1024, 0x03456789);           // raw block item
  for (int i = 0; i < 512; ++i) b.le32(0xFFFFFFFF);
  item(0x81400012, 0x0000FFFF);
  item(0x81D00006, 0x0000FFFF);
  item(0x81200012, 0x00000001);
  item(0x81D00007, 0x00000001);
  item(0x81300012, 0x00000002);
  item(0x81D00008, 0x00000002);
  // This item and the next are valid but change none of the counts the test checks. They prove
  // that the decoder steps over them.
  item(0x81C00002, 0x00000002);  // timestamp jump
  item(0x8180000A, 0x00000002);  // scan position
  return b;
}

TEST(TsrecvFormat4, CountsItemsInBothWordOrders) {
  for (int order : {0, 1}) {
    Bytes b = format4Block(order);
    // The 14 items take 112 bytes, the samples 16 and the raw block 2048, which makes 2176. With
    // the marker the decoder must return 2180.
    size_t end = b.v.size() + 4;
    b.le32(0xFFFFFFFF);
    b.pad(8192);
    TsCounts c;
    EXPECT_EQ(tsDecodeFormat4(b.v.data(), b.v.size(), order, &c), static_cast<int64_t>(end));
    EXPECT_EQ(c.adc_hits, 1);
    // One for each 0x81D0 item in the block, whatever kind of record it follows.
    EXPECT_EQ(c.events, 4);
    EXPECT_EQ(c.sync_records, 1);
    EXPECT_EQ(c.special_records, 2);
    // The 1024 raw values are not added here; they show up only as one raw block.
    EXPECT_EQ(c.samples, 8);
    EXPECT_EQ(c.raw_blocks, 1);
  }
}

TEST(TsrecvFormat4, MalformedDataIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
  };
  // Each entry but "no marker" and "half an item" ends in the marker word, so a missing end can't
  // explain the refusal. In "samples past the data" the item announces 0x10 = 16 samples, which
  // need 8 words, and only 3 words follow.
  const Case cases[] = {
      {"no marker", {0x81700012, 0x03456789}},
      {"timestamp with high bits", {0x81700012, 0x13456789, 0xFFFFFFFF}},
      {"kind 00", {0x01700012, 0x03456789, 0xFFFFFFFF}},
      {"unknown info code", {0x81500012, 0x03456789, 0xFFFFFFFF}},
      {"samples past the data", {0x40230010, 0x03456789, 0, 0, 0xFFFFFFFF}},
      {"half an item", {0x81700012}},
  };
  for (const Case& tc : cases) {
    Bytes b;
    for (uint32_t w : tc.words) b.le32(w);
    TsCounts c;
    EXPECT_EQ(tsDecodeFormat4(b.v.data(), b.v.size(), 0, &c), -1) << tc.name;
  }
  // In word order 1 the same words read as a timestamp with high bits.
  Bytes b = format4Block(0);
  b.le32(0xFFFFFFFF);
  TsCounts c;
  EXPECT_EQ(tsDecodeFormat4(b.v.data(), b.v.size(), 1, &c), -1);
}

/* ------------------------------------------------------------------------ */
/* Protocol checks                                                           */
/* ------------------------------------------------------------------------ */

Bytes openBlock(int mode, uint32_t blockSize) {
  Bytes b;
  // Both layouts fill exactly 12 bytes before the common fields. Mode 4 writes its first words
  // little-endian and carries the block size here too, at offset 4.
  if (mode == 4) {
    b.le32(1);
    b.le32(blockSize);
    b.le32(0);
  } else {
    b.be16(mode == 1 ? 0 : 2);
    b.be16(0);
    b.le16(1);
    b.le16(0);
    b.le32(0);
  }
  // This lands at offset 12 in either layout, and in big-endian order.
  b.be32(blockSize);
  b.be32(0xffffffff);
  // An open block is 1024 bytes long whatever block size it announces.
  b.v.resize(1024, 0);
  return b;
}

// A default-header block with one format-4 hit and the marker.
Bytes dataBlock(int mode, uint32_t blockSize, uint32_t sequence, int32_t lengthDelta = 0) {
  Bytes b;
  // The header is 32 bytes: flags and words in bytes 0 to 7, sequence at 8, block size at 12, data
  // length at 16, a zero field at 20 and the two magic numbers at 24 and 28.
  // HeaderFieldsAndLengthAreChecked changes bytes by these offsets.
  b.be16(mode == 1 ? 0 : 2);
  b.be16(1);
  b.le16(1);
  b.le16(0);
  b.be32(sequence);
  b.be32(blockSize);
  // Five items of 8 bytes and the 4-byte marker make 44. lengthDelta falsifies only this field and
  // leaves the data as they are.
  b.be32(static_cast<uint32_t>(5 * 8 + 4 + lengthDelta));
  b.be32(0);
  b.be32(0x19062002);
  b.be32(0x09592400);
  for (uint32_t w : {0x81700012u, 0x03456789u, 0x81D00005u, 0x03456789u, 0xC0230123u, 0x03456789u,
                     0xC0330456u, 0x03456789u, 0x81400012u, 0x03456789u, 0xFFFFFFFFu})
    b.le32(w);
  // blockSize must be at least 32 + 44 = 76, or this would cut off the data instead of filling up
  // the block.
  b.pad(blockSize);
  return b;
}

TEST(TsrecvStream, Mode1RepliesChecksSequenceAndKeepsTheData) {
  TsStream s(1, 4, 0);
  TsCounts c;
  // need() tells how many bytes the next feed() reads from its pointer. It changes from 1024 to
  // the announced block size once the open block has been fed.
  ASSERT_EQ(s.need(), 1024u);
  Bytes open = openBlock(1, 256);
  TsStream::Action a = s.feed(open.v.data(), &c);
  EXPECT_TRUE(a.reply);
  EXPECT_EQ(a.data, nullptr);
  ASSERT_EQ(s.need(), 256u);
  for (uint32_t seq : {0u, 1u, 3u, 4u}) {
    Bytes blk = dataBlock(1, 256, seq);
    a = s.feed(blk.v.data(), &c);
    EXPECT_TRUE(a.reply);
    EXPECT_EQ(a.dataBytes, 44u);
    // The data returned start behind the 32-byte header and end with the marker, so the padding is
    // left out.
    EXPECT_EQ(0, memcmp(a.data, blk.v.data() + 32, 44));
  }
  EXPECT_EQ(c.open_blocks, 1);
  EXPECT_EQ(c.blocks, 4);
  // After a gap the stream goes on from the number it received, so one lost block counts as one
  // error and not as an error for each later block.
  EXPECT_EQ(c.sequence_errors, 1);  // 3 where 2 was due; 4 follows 3
  EXPECT_EQ(c.header_errors, 0);
  EXPECT_EQ(c.format_errors, 0);
  EXPECT_EQ(c.adc_hits, 4);
  EXPECT_EQ(c.sync_records, 4);
  // Only the data through the marker count: headers, padding and the open block do not.
  EXPECT_EQ(c.bytes, 4 * 44);
}

TEST(TsrecvStream, HeaderFieldsAndLengthAreChecked) {
  struct Case {
    const char* name;
    size_t byte;      // byte of the data block to change (0: none)
    uint8_t value;
    int32_t lengthDelta;
    int64_t header, format;
  };
  // Each entry breaks one thing. Setting byte 14 to 9 turns the block size 256 into 0x0900 = 2304.
  // A length of 44 - 4 = 40 cuts off the marker, which is a format error, while 44 + 4000 can't
  // fit in 256 bytes and is already refused as a header error.
  const Case cases[] = {
      {"reply request", 1, 0, 0, 1, 0},      {"header word", 4, 2, 0, 1, 0},
      {"block size", 14, 9, 0, 1, 0},        {"zero field", 21, 1, 0, 1, 0},
      {"first magic", 24, 0x18, 0, 1, 0},    {"second magic", 31, 1, 0, 1, 0},
      {"length short of the marker", 0, 0, -4, 0, 1},
      {"length past the block", 0, 0, 4000, 1, 0},
  };
  for (const Case& tc : cases) {
    TsStream s(3, 4, 0);
    TsCounts c;
    Bytes open = openBlock(3, 256);
    s.feed(open.v.data(), &c);
    Bytes blk = dataBlock(3, 256, 0, tc.lengthDelta);
    // Offset 0 means no change, so the very first byte of the block can't be tested through this
    // table.
    if (tc.byte != 0) blk.v[tc.byte] = tc.value;
    s.feed(blk.v.data(), &c);
    EXPECT_EQ(c.header_errors, tc.header) << tc.name;
    EXPECT_EQ(c.format_errors, tc.format) << tc.name;
    // A bad header must not upset the sequence check: block 0 is still the one that was due.
    EXPECT_EQ(c.sequence_errors, 0) << tc.name;
  }
}

TEST(TsrecvStream, OpenBlockLayoutsAndUnusableSizes) {
  {
    TsStream s(4, 4, 0);
    TsCounts c;
    Bytes open = openBlock(4, 512);
    EXPECT_FALSE(s.feed(open.v.data(), &c).reply);
    EXPECT_EQ(c.header_errors, 0);
    EXPECT_EQ(s.need(), 512u);
    // Mode 4 data carry no header: the marker is found from the first byte.
    Bytes blk;
    blk.le32(0xFFFFFFFF);
    blk.pad(512);
    TsStream::Action a = s.feed(blk.v.data(), &c);
    EXPECT_EQ(a.dataBytes, 4u);
    EXPECT_EQ(c.format_errors, 0);
  }
  {
    TsStream s(3, 4, 0);
    TsCounts c;
    Bytes open = openBlock(4, 512);  // the mode-4 layout on a mode-3 stream
    s.feed(open.v.data(), &c);
    // Read as a mode-3 block, the first word is 0x0100 instead of 2 and the word at offset 4 is
    // 0x0200 instead of 1. Several wrong fields still make one error for the block.
    EXPECT_EQ(c.header_errors, 1);
  }
  // 16 is smaller than the 32-byte data header, and 0xFFFFFFF0 would be -16 if it were taken as
  // signed. The stream has to ask for a close in each case.
  for (uint32_t size : {0u, 16u, static_cast<uint32_t>(kTsMaxBlockSize) + 1, 0xFFFFFFF0u}) {
    TsStream s(3, 3, 0);
    TsCounts c;
    Bytes open = openBlock(3, size);
    EXPECT_TRUE(s.feed(open.v.data(), &c).close) << size;
    EXPECT_EQ(c.header_errors, 1);
  }
}

TEST(TsrecvStream, Mode6SizesFromTheFirstHeaderAndCountsFromOne) {
  TsStream s(6, 3, 0);
  TsCounts c;
  // Mode 6 has no open block, so the stream first asks for just a 32-byte header to learn the
  // block size from it.
  ASSERT_EQ(s.need(), 32u);
  auto block = [](uint32_t seq) {
    Bytes b;
    // The size stands in the upper half as a number of 32-bit words: 64 * 4 = 256 bytes.
    b.be32(64u << 16);  // 256 bytes
    b.be32(0xff00e00f);
    for (int i = 0; i < 4; ++i) b.be32(0);
    b.be32(0x01000017);
    b.be32(seq);
    // The event is 4 + 4 * 2 = 12 bytes long, and with the marker the data come to 16 bytes.
    b.words16({0xFFFF, 12, 0x4381, 1, 2, 3, 0xFFFF, 0});
    b.pad(256);
    return b;
  };
  Bytes first = block(1);
  TsStream::Action a = s.feed(first.v.data(), &c);
  // keep means that the 32 bytes were only looked at. The caller must hold on to them and feed the
  // whole block from its first byte, as the second feed() does.
  EXPECT_TRUE(a.keep);
  ASSERT_EQ(s.need(), 256u);
  a = s.feed(first.v.data(), &c);
  EXPECT_FALSE(a.keep);
  EXPECT_FALSE(a.reply);
  Bytes second = block(2);
  s.feed(second.v.data(), &c);
  Bytes skipped = block(4);
  s.feed(skipped.v.data(), &c);
  // The first block was fed twice but counts once. Numbers 1, 2 and 4 arrive, so the single
  // sequence error is the 4 where 3 was due.
  EXPECT_EQ(c.blocks, 3);
  EXPECT_EQ(c.open_blocks, 0);
  EXPECT_EQ(c.sync_records, 3);
  EXPECT_EQ(c.events, 3);
  EXPECT_EQ(c.sequence_errors, 1);
  EXPECT_EQ(c.header_errors, 0);
  EXPECT_EQ(c.bytes, 3 * 16);
}

/* ------------------------------------------------------------------------ */
/* Command line and summary                                                  */
/* ------------------------------------------------------------------------ */

bool parse(std::vector<std::string> args, TsrecvOptions* o, std::string* error) {
  // The pointers refer to the strings in args, the function's own copy, so they stay valid until
  // the parser returns. There is no closing null pointer; the parser gets the count.
  std::vector<char*> argv{const_cast<char*>("zivida-tsrecv")};
  for (auto& a : args) argv.push_back(a.data());
  return tsrecvParseArgs(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(TsrecvArgs, AcceptsTheOptionsAndRefusesBadValues) {
  TsrecvOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--host", "localhost", "--port", "2000", "--channels", "3", "--mode", "6",
                     "--format", "4", "--word-order", "1", "--out", "d", "--summary", "s.json",
                     "--reply-status", "5", "--close-after", "2", "--quiet"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, 2000);
  EXPECT_EQ(o.channels, 3);
  EXPECT_EQ(o.mode, 6);
  EXPECT_EQ(o.format, 4);
  EXPECT_EQ(o.wordOrder, 1);
  EXPECT_EQ(o.outDir, "d");
  EXPECT_EQ(o.summaryPath, "s.json");
  EXPECT_EQ(o.replyStatus, 5);
  EXPECT_EQ(o.closeAfter, 2);
  EXPECT_TRUE(o.quiet);

  // --opt=VALUE is the same as --opt VALUE, also for a value that begins
  // with a dash.
  TsrecvOptions eq;
  // Only the first equals sign separates name and value, so the directory is "dir=x".
  ASSERT_TRUE(parse({"--port=2001", "--channels=2", "--out=dir=x", "--host", "--odd"}, &eq, &error))
      << error;
  EXPECT_EQ(eq.port, 2001);
  EXPECT_EQ(eq.channels, 2);
  EXPECT_EQ(eq.outDir, "dir=x");
  EXPECT_EQ(eq.host, "--odd");

  // Besides values out of range, this covers trailing characters, a plus sign, empty values, a
  // missing value and a value given to a plain switch. Port 65535 is valid alone, but a second
  // channel would need port 65536.
  const std::vector<std::vector<std::string>> bad = {
      {"--mode", "7"},         {"--format", "5"},          {"--port", "0"},
      {"--port", "12x"},       {"--channels", "65"},       {"--word-order", "2"},
      {"--reply-status", "-1"}, {"--out"},                 {"--bogus"},
      {"--port", "65535", "--channels", "2"},
      {"--port", "+5"},        {"--port="},                {"--port=0x"},
      {"--summary="},          {"--quiet=1"},
  };
  for (const auto& args : bad) {
    TsrecvOptions fresh;
    EXPECT_FALSE(parse(args, &fresh, &error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(TsrecvSummary, TotalsFirstThenEveryChannel) {
  std::vector<TsCounts> channels(2);
  channels[0].blocks = 3;
  channels[0].adc_hits = 10;
  channels[1].blocks = 4;
  channels[1].format_errors = 1;
  // 5000 is the port of channel 1 and each further channel takes the next one, so channel 2
  // reports 5001. Channels are numbered from 1: channels[1] is channel 2.
  std::string json = tsSummaryJson(channels, 5000);
  EXPECT_EQ(summaryCount(json, "blocks"), 7);
  EXPECT_EQ(summaryCount(json, "adc_hits"), 10);
  EXPECT_EQ(summaryCount(json, "blocks", 2), 4);
  EXPECT_EQ(summaryCount(json, "port", 2), 5001);
  // The total is 1, so a 0 here shows that the value comes from channel 1's own entry.
  EXPECT_EQ(summaryCount(json, "format_errors", 1), 0);
  // summaryCount returns -1 for a missing key, so comparing with 0 also proves that the summary
  // writes counts that are zero.
  for (const char* key : {"connections", "open_blocks", "bytes", "events", "sync_records",
                          "special_records", "samples", "sequence_errors", "header_errors"})
    EXPECT_EQ(summaryCount(json, key), 0) << key;
}

/* ------------------------------------------------------------------------ */
/* The process                                                               */
/* ------------------------------------------------------------------------ */

class TsrecvProcessTest : public ZividaHomeTest {};

int connectTo(int port) {
  // The caller owns the descriptor returned and must close it; -1 means that the connect failed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendBytes(int fd, const Bytes& b) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(send(fd, b.v.data(), b.v.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.v.size()));
}

// Waits for the peer to close (recv returns 0 or fails), at most 3 s.
bool peerCloses(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 3000) <= 0) return false;
  uint8_t buf[64];
  // Data from the peer instead of a close give a positive count and so false. A reset makes recv
  // fail and counts as closed.
  return recv(fd, buf, sizeof(buf), 0) <= 0;
}

TEST_F(TsrecvProcessTest, SurvivesHostilePeersAndCountsTheGoodOne) {
  TsrecvProcess tsrecv;
  std::string out = home_ + "/out";
  ASSERT_TRUE(tsrecv.start({"--mode", "1", "--format", "4", "--reply-status", "9", "--out", out},
                           2, home_));
  {
    // A block size of 3 GB: refused, the connection closed, nothing allocated.
    int fd = connectTo(tsrecv.port());
    ASSERT_GE(fd, 0);
    sendBytes(fd, openBlock(1, 0xC0000000u));
    EXPECT_TRUE(peerCloses(fd));
    close(fd);
  }
  {
    // A peer that sends half an open block and goes away.
    int fd = connectTo(tsrecv.port() + 1);
    Bytes half = openBlock(1, 256);
    // The stream needs 1024 bytes before it can judge an open block. These 500 add a connection to
    // channel 2 but no header error.
    half.v.resize(500);
    sendBytes(fd, half);
    close(fd);
  }
  {
    int fd = connectTo(tsrecv.port() + 1);
    sendBytes(fd, openBlock(1, 256));
    uint8_t reply[32];
    // MSG_WAITALL collects the whole 32-byte reply even if TCP delivers it in pieces.
    ASSERT_EQ(recv(fd, reply, 32, MSG_WAITALL), 32);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(reply[3], 9);
    sendBytes(fd, dataBlock(1, 256, 0));
    // The reply to the data block shows that the program has taken it in, so the stop signal can't
    // overtake it.
    ASSERT_EQ(recv(fd, reply, 32, MSG_WAITALL), 32);
    close(fd);
  }
  std::string summary = tsrecv.stop();
  EXPECT_EQ(summaryCount(summary, "header_errors", 1), 1);
  EXPECT_EQ(summaryCount(summary, "connections", 2), 2);
  EXPECT_EQ(summaryCount(summary, "blocks", 2), 1);
  EXPECT_EQ(summaryCount(summary, "adc_hits", 2), 1);
  EXPECT_EQ(summaryCount(summary, "header_errors", 2), 0);
  // Only the channel files, and channel 2's holds the data through the marker.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives the entries in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"channel-1.dat", "channel-2.dat"}));
  Bytes blk = dataBlock(1, 256, 0);
  EXPECT_EQ(readFile(out + "/channel-2.dat"),
            std::string(reinterpret_cast<const char*>(blk.v.data() + 32), 44));
}

// Both stop signals end the run with the summary, also SIGINT when the
// program was started with it ignored (a background job of a script).
TEST_F(TsrecvProcessTest, StopSignalsWriteTheSummary) {
  for (bool interruptIgnored : {false, true}) {
    for (int signo : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(strsignal(signo)) + (interruptIgnored ? ", SIGINT ignored" : ""));
      // Without this, a run that wrote no summary could pass with the file left by the run before.
      std::filesystem::remove(home_ + "/summary.json");
      TsrecvProcess tsrecv;
      ASSERT_TRUE(tsrecv.start({"--mode", "3", "--format", "4"}, 2, home_, interruptIgnored));
      int fd = connectTo(tsrecv.port() + 1);
      // Mode 3 sends no reply, so the test can't tell when the block has been read. The count of 1
      // below requires the program to handle what arrived before the signal.
      sendBytes(fd, openBlock(3, 256));
      close(fd);
      std::string summary = tsrecv.stop(signo);
      EXPECT_EQ(summaryCount(summary, "open_blocks"), 1);
      EXPECT_EQ(summaryCount(summary, "header_errors"), 0);
    }
  }
}

TEST_F(TsrecvProcessTest, ConnectionsOfAChannelAreServedInOrder) {
  TsrecvProcess tsrecv;
  std::string out = home_ + "/out";
  ASSERT_TRUE(tsrecv.start({"--mode", "3", "--format", "3", "--out", out}, 1, home_));
  // The first connection's blocks are still unread when the second one
  // comes: the file keeps the first connection's data first.
  auto block = [](uint32_t seq, uint32_t value) {
    Bytes b;
    b.be16(2);
    b.be16(1);
    b.le16(1);
    b.le16(0);
    b.be32(seq);
    b.be32(256);
    b.be32(16);
    b.be32(0);
    b.be32(0x19062002);
    b.be32(0x09592400);
    b.words16({0xFFFF, 12, 0x4381, value, 2, 3, 0xFFFF, 0});
    b.pad(256);
    return b;
  };
  // a connects first but sends last. The file must follow the order of the connects, not the order
  // in which the data arrive.
  int a = connectTo(tsrecv.port());
  int b = connectTo(tsrecv.port());
  sendBytes(b, openBlock(3, 256));
  sendBytes(b, block(0, 2));
  close(b);
  sendBytes(a, openBlock(3, 256));
  sendBytes(a, block(0, 1));
  close(a);
  std::string summary = tsrecv.stop();
  EXPECT_EQ(summaryCount(summary, "blocks"), 2);
  EXPECT_EQ(summaryCount(summary, "sync_records"), 2);
  std::string data = readFile(out + "/channel-1.dat");
  // Each connection adds 16 bytes. The value word is the fourth 16-bit word of a block's data, so
  // its low byte is at offset 6 for the first connection and at 16 + 6 = 22 for the second.
  ASSERT_EQ(data.size(), 32u);
  EXPECT_EQ(data[6], 1);
  EXPECT_EQ(data[22], 2);
  EXPECT_EQ(summaryCount(summary, "format_errors"), 0);
}

}  // namespace
