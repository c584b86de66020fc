// tests/tsrecv_test.cpp: zivida-tsrecv's decoders, protocol checks, command
// line and summary, and the process against hostile peers.
#include "tools/tsrecv/tsrecv.h"

#include <algorithm>
#include "formats/formats.h"
#include "tools/tsrecv/record.h"
#include <cstring>
#include <filesystem>

#include "tests/testsupport.h"
#include "tests/transfer_test_support.h"

namespace {

/* ------------------------------------------------------------------------ */
/* Byte builders                                                             */
/* ------------------------------------------------------------------------ */

struct Bytes {
  // Fields are appended in the order they travel, so the order of calls is the layout. The helpers
  // take 32-bit values and keep only the low bits they need: le16(0x12345678) appends 78 56.
  std::vector<uint8_t> v;
  void le16(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  }
  void le32(uint32_t x) {
    le16(x & 0xFFFF);
    le16(x >> 16);
  }
  void be16(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
  }
  // The high half goes first and each half is itself big-endian, so be32(0x19062002) appends 19 06
  // 20 02. The block headers mix both byte orders, which is why the two families of helpers stand
  // side by side.
  void be32(uint32_t x) {
    be16(x >> 16);
    be16(x & 0xFFFF);
  }
  void words16(std::initializer_list<uint32_t> ws) {
    for (uint32_t w : ws) le16(w);
  }
  // A format-3 event: header then the words (an even number).
  void event3(std::initializer_list<uint32_t> ws) {
    le16(0xFFFF);
    // The length counts bytes and includes the four bytes of the header itself: 16 words give 4 +
    // 32 = 36. An odd number of words would give a length that is not a multiple of 4, which the
    // decoder refuses.
    le16(static_cast<uint32_t>(4 + 2 * ws.size()));
    words16(ws);
  }
  // Fills up to size with a byte that is not zero, so a decoder that reads on past the end marker
  // meets junk, not harmless zeros. A size below the present length cuts the data off.
  void pad(size_t size) { v.resize(size, 0xAB); }
};

/* ------------------------------------------------------------------------ */
/* Format 3                                                                  */
/* ------------------------------------------------------------------------ */

TEST(TsrecvFormat3, CountsHitsSyncRecordsSamplesAndEvents) {
  Bytes b;
  // ADC hit of the worked example, address pairs, with a 4-sample trace.
  b.event3({0x8004, 0x0104, 0x0000, 0x7FFF, 0xFFFF, 0x7FEF, 0x0004, 0x0123, 0x0104, 0x0456,
            0x0204, 0x6789, 0x0304, 0x2345, 0x0404, 0x0001});
  // The same with a group word, then scan positions (group 255).
  b.event3({0x4504, 0x0123, 0x0456, 0x6789, 0x2345, 0x0001, 0x45FF, 10, 20, 30, 40, 50});
  // Sync records of board 2: address pairs and group word, one event.
  b.event3({0x0081, 1, 0x0181, 2, 0x0281, 3, 0x4381, 1, 2, 3});
  // The decoder returns the number of bytes up to and including the four-byte marker, not the size
  // of the buffer. Here the three events take 36 + 28 + 24 = 88 bytes, so 92 is expected out of
  // 512.
  size_t end = b.v.size() + 4;
  b.words16({0xFFFF, 0x0000});
  b.pad(512);
  TsCounts c;
  EXPECT_EQ(tsDecodeFormat3(b.v.data(), b.v.size(), &c), static_cast<int64_t>(end));
  EXPECT_EQ(c.events, 3);
  EXPECT_EQ(c.adc_hits, 2);
  EXPECT_EQ(c.sync_records, 2);
  // Only the four trace words count as samples. One of them is 0xFFFF, the same value that opens
  // an event or the marker, so the trace has to be stepped over by its count and not searched.
  EXPECT_EQ(c.samples, 4);
  EXPECT_EQ(c.special_records, 0);
}

// Each case breaks one rule of the event structure, and the decoder has to answer -1 for the whole
// block. The case name is printed on failure, since the loop gives no other hint of which entry it
// was.
TEST(TsrecvFormat3, MalformedDataIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // 16-bit words of the data area
  };
  // The words are written out by hand because event3 would compute a correct length. In "run of
  // four items" the length 20 is right (4 + 8 words), so what is refused is the run itself: the
  // valid blocks above use five addressed items for a hit and three for a sync record. In "trace
  // past the event" 0x8010 announces 16 samples in an event with room for none.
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
  // The block is 14 items of 8 bytes, 16 bytes of trace and 2048 bytes of raw values, 2176 bytes
  // in all, without the end marker. Callers append the marker themselves, so that they can note
  // the length before it.
  Bytes b;
  // An item is two 32-bit words, and the word order only says which of them comes first. The trace
  // and raw words below are written outside this helper, because the order does not touch them.
  auto item = [&](uint32_t type, uint32_t stamp) {
    b.le32(order == 0 ? type : stamp);
    b.le32(order == 0 ? stamp : type);
  };
  item(0x81700012, 0x03456789);
  item(0x81D00005, 0x03456789);
  item(0xC0230123, 0x03456789);
  item(0xC0330456, 0x03456789);
  // The low bits of the type word give the number of samples, and two samples share a 32-bit word:
  // 8 samples are the 4 words that follow.
  item(0x40230008, 0x03456789);
  for (int i = 0; i < 4; ++i) b.le32(0xFFFFFFFF);  // packed samples may look like markers
  // 1024 raw values likewise fill 512 words. They are all ones like the end marker, so a decoder
  // that did not skip them by count would stop here and miss the records behind.
  item(0x40300000 + 1024, 0x03456789);           // raw block item
  for (int i = 0; i < 512; ++i) b.le32(0xFFFFFFFF);
  item(0x81400012, 0x0000FFFF);
  item(0x81D00006, 0x0000FFFF);
  item(0x81200012, 0x00000001);
  item(0x81D00007, 0x00000001);
  item(0x81300012, 0x00000002);
  item(0x81D00008, 0x00000002);
  item(0x81C00002, 0x00000002);  // timestamp jump
  item(0x8180000A, 0x00000002);  // scan position
  return b;
}

TEST(TsrecvFormat4, CountsItemsInBothWordOrders) {
  for (int order : {0, 1}) {
    Bytes b = format4Block(order);
    // The format-4 marker is one 32-bit word, so the expected result is 2176 + 4 = 2180 in both
    // word orders.
    size_t end = b.v.size() + 4;
    b.le32(0xFFFFFFFF);
    b.pad(8192);
    TsCounts c;
    EXPECT_EQ(tsDecodeFormat4(b.v.data(), b.v.size(), order, &c), static_cast<int64_t>(end));
    EXPECT_EQ(c.adc_hits, 1);
    // Four items of the 0x81D kind are in the block, one each for the hit, the sync record and the
    // two special records. The jump and the scan position raise none of the counts checked here.
    EXPECT_EQ(c.events, 4);
    EXPECT_EQ(c.sync_records, 1);
    EXPECT_EQ(c.special_records, 2);
    // The raw block's 1024 values are not samples: they show up only as one raw block.
    EXPECT_EQ(c.samples, 8);
    EXPECT_EQ(c.raw_blocks, 1);
  }
}

TEST(TsrecvFormat4, MalformedDataIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
  };
  // Each entry differs from a valid block in one respect. The stamp 0x13456789 has a bit set above
  // the low 28, the type 0x01700012 has its top two bits clear, and 0x40230010 announces 16
  // samples, which need 8 words where only 3 are left.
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
  // Both layouts spend 12 bytes before the shared tail, so the big-endian block size is at byte 12
  // in either. Mode 4 has the size a second time, little-endian at byte 4.
  if (mode == 4) {
    b.le32(1);
    b.le32(blockSize);
    b.le32(0);
  } else {
    // The first field says whether the sender wants a reply: 0 in mode 1, which is answered, and 2
    // in the other modes.
    b.be16(mode == 1 ? 0 : 2);
    b.be16(0);
    b.le16(1);
    b.le16(0);
    b.le32(0);
  }
  b.be32(blockSize);
  b.be32(0xffffffff);
  // An open block is 1024 bytes whatever size it announces for the data blocks that follow.
  b.v.resize(1024, 0);
  return b;
}

// A default-header block with one format-4 hit and the marker.
Bytes dataBlock(int mode, uint32_t blockSize, uint32_t sequence, int32_t lengthDelta = 0) {
  // The header is 32 bytes: sequence at 8, block size at 12, data length at 16, a zero field at 20
  // and two fixed words at 24 and 28. Tests that change single bytes or compare the data from byte
  // 32 depend on these offsets.
  Bytes b;
  b.be16(mode == 1 ? 0 : 2);
  b.be16(1);
  b.le16(1);
  b.le16(0);
  b.be32(sequence);
  b.be32(blockSize);
  // The length is five items of 8 bytes and the 4-byte marker, 44 in all. lengthDelta makes this
  // field disagree with where the marker really is, while the data stay the same.
  b.be32(static_cast<uint32_t>(5 * 8 + 4 + lengthDelta));
  b.be32(0);
  b.be32(0x19062002);
  b.be32(0x09592400);
  for (uint32_t w : {0x81700012u, 0x03456789u, 0x81D00005u, 0x03456789u, 0xC0230123u, 0x03456789u,
                     0xC0330456u, 0x03456789u, 0x81400012u, 0x03456789u, 0xFFFFFFFFu})
    b.le32(w);
  b.pad(blockSize);
  return b;
}

// Feeds one open block and four data blocks. The caller has to ask need() before each feed,
// because the stream first wants the 1024 bytes of the open block and then blocks of the size
// which that one announced.
TEST(TsrecvStream, Mode1RepliesChecksSequenceAndKeepsTheData) {
  TsStream s(1, 4, 0);
  TsCounts c;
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
    // The data handed out begin behind the 32-byte header and end with the marker. The padding up
    // to 256 bytes is not part of them.
    EXPECT_EQ(0, memcmp(a.data, blk.v.data() + 32, 44));
  }
  EXPECT_EQ(c.open_blocks, 1);
  EXPECT_EQ(c.blocks, 4);
  // After a gap the stream goes on from the number it received, so one lost block costs one error
  // and not one for each block after it.
  EXPECT_EQ(c.sequence_errors, 1);  // 3 where 2 was due; 4 follows 3
  EXPECT_EQ(c.header_errors, 0);
  EXPECT_EQ(c.format_errors, 0);
  EXPECT_EQ(c.adc_hits, 4);
  EXPECT_EQ(c.sync_records, 4);
  EXPECT_EQ(c.bytes, 4 * 44);
}

// Each case damages one field of an otherwise good data block and tells apart the two kinds of
// error: header_errors for a field that is wrong by itself, format_errors for a length that does
// not agree with the decoded data.
TEST(TsrecvStream, HeaderFieldsAndLengthAreChecked) {
  struct Case {
    const char* name;
    size_t byte;      // byte of the data block to change (0: none)
    uint8_t value;
    int32_t lengthDelta;
    int64_t header, format;
  };
  // The byte offsets are those of dataBlock. Byte 14 set to 9 turns the size 256 into 2304. A
  // delta of -4 gives length 40, which fits the block but leaves out the marker, hence a format
  // error. A delta of 4000 gives 4044, more than the block holds, hence a header error and no
  // format error on top.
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
    // Byte 0 stands for "change nothing", so a case cannot alter the first byte of the block.
    if (tc.byte != 0) blk.v[tc.byte] = tc.value;
    s.feed(blk.v.data(), &c);
    EXPECT_EQ(c.header_errors, tc.header) << tc.name;
    EXPECT_EQ(c.format_errors, tc.format) << tc.name;
    EXPECT_EQ(c.sequence_errors, 0) << tc.name;
  }
}

// Covers the two open block layouts, a layout that does not belong to the stream's mode, and block
// sizes the stream cannot work with.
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
    // Several fields of the wrong layout differ from what mode 3 expects, yet the block counts as
    // one header error: errors are counted by block, not by field.
    EXPECT_EQ(c.header_errors, 1);
  }
  // Sizes 0 and 16 cannot even hold the 32-byte data header, and the other two are above the
  // limit. All of them must ask for the connection to be closed, since without a usable size the
  // stream cannot tell where the next block starts.
  for (uint32_t size : {0u, 16u, static_cast<uint32_t>(kTsMaxBlockSize) + 1, 0xFFFFFFF0u}) {
    TsStream s(3, 3, 0);
    TsCounts c;
    Bytes open = openBlock(3, size);
    EXPECT_TRUE(s.feed(open.v.data(), &c).close) << size;
    EXPECT_EQ(c.header_errors, 1);
  }
}

// This mode has no open block. The stream first asks for 32 bytes, learns the block size from that
// header, and then wants the whole block, header included.
TEST(TsrecvStream, Mode6SizesFromTheFirstHeaderAndCountsFromOne) {
  TsStream s(6, 3, 0);
  TsCounts c;
  ASSERT_EQ(s.need(), 32u);
  auto block = [](uint32_t seq) {
    Bytes b;
    // The upper half of the first word is the block size in 32-bit words: 64 words are 256 bytes.
    b.be32(64u << 16);  // 256 bytes
    b.be32(0xff00e00f);
    for (int i = 0; i < 4; ++i) b.be32(0);
    b.be32(0x01000017);
    b.be32(seq);
    b.words16({0xFFFF, 12, 0x4381, 1, 2, 3, 0xFFFF, 0});
    b.pad(256);
    return b;
  };
  Bytes first = block(1);
  TsStream::Action a = s.feed(first.v.data(), &c);
  // keep tells the caller to hold on to the 32 bytes it has read and to present them again at the
  // front of the full block. That is why the same block is fed twice but counted once below.
  EXPECT_TRUE(a.keep);
  ASSERT_EQ(s.need(), 256u);
  a = s.feed(first.v.data(), &c);
  EXPECT_FALSE(a.keep);
  EXPECT_FALSE(a.reply);
  Bytes second = block(2);
  s.feed(second.v.data(), &c);
  Bytes skipped = block(4);
  s.feed(skipped.v.data(), &c);
  EXPECT_EQ(c.blocks, 3);
  EXPECT_EQ(c.open_blocks, 0);
  EXPECT_EQ(c.sync_records, 3);
  EXPECT_EQ(c.events, 3);
  // The sequence starts at 1 here, so block 1 is no error. Block 4 where 3 was due is the single
  // one.
  EXPECT_EQ(c.sequence_errors, 1);
  EXPECT_EQ(c.header_errors, 0);
  // Each block carries a 12-byte event and the 4-byte marker, 16 bytes without header and padding.
  EXPECT_EQ(c.bytes, 3 * 16);
}

/* ------------------------------------------------------------------------ */
/* Command line and summary                                                  */
/* ------------------------------------------------------------------------ */

bool parse(std::vector<std::string> args, TsrecvOptions* o, std::string* error) {
  // The argument strings are taken by value because argv needs writable characters, and they have
  // to stay alive until the parser returns. The array has no closing null pointer, so the parser
  // must go by the count.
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
  // Only the first equals sign separates the option from its value, so "--out=dir=x" gives
  // "dir=x". A separate value is taken as it comes, even one that looks like an option.
  ASSERT_TRUE(parse({"--port=2001", "--channels=2", "--out=dir=x", "--host", "--odd"}, &eq, &error))
      << error;
  EXPECT_EQ(eq.port, 2001);
  EXPECT_EQ(eq.channels, 2);
  EXPECT_EQ(eq.outDir, "dir=x");
  EXPECT_EQ(eq.host, "--odd");

  // Besides values out of range, the list has numbers with a sign or trailing letters, empty
  // values, and a value given to a switch that takes none. Port 65535 is valid alone but not with
  // two channels, because the second would need port 65536.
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

// --node NAME=PORT: sorted by port; a name that is not one plain word of a
// group path, a taken name or port, ports outside the channels, a first
// node above --port and nodes without --record are refused.
TEST(TsrecvArgs, NodesNameTheirFirstPorts) {
  TsrecvOptions o;
  std::string error;
  // Six channels from port 100 take ports 100 to 105. The nodes are given in the wrong order on
  // purpose, to show that the result is sorted by port and not by position on the command line.
  ASSERT_TRUE(parse({"--record", "d", "--port", "100", "--channels", "6", "--node", "b=104",
                     "--node=a-1_X=100"}, &o, &error)) << error;
  EXPECT_EQ(o.nodes, (std::vector<std::pair<std::string, int>>{{"a-1_X", 100}, {"b", 104}}));
  // With the same six channels, "a=101" leaves port 100 without a node and "b=106" is one past the
  // last port. The name of 33 letters is over the length limit.
  const std::vector<std::vector<std::string>> bad = {
      {"--node", "a/b=100"},   {"--node", "../x=100"},  {"--node", "a.b=100"},
      {"--node", "=100"},      {"--node", "a"},         {"--node", "a=x"},
      {"--node", std::string(33, 'n') + "=100"},
      {"--node", "a=100", "--node", "a=101"},  {"--node", "a=100", "--node", "b=100"},
      {"--node", "a=101"},     {"--node", "a=100", "--node", "b=106"},
      {"--node"},
  };
  for (auto args : bad) {
    // The valid options go in front so that the node arguments are the only reason left to refuse
    // the line.
    args.insert(args.begin(), {"--record", "d", "--port", "100", "--channels", "6"});
    TsrecvOptions fresh;
    EXPECT_FALSE(parse(args, &fresh, &error)) << args[6];
    EXPECT_FALSE(error.empty());
  }
  TsrecvOptions plain;
  EXPECT_FALSE(parse({"--port", "100", "--node", "a=100"}, &plain, &error));
  EXPECT_EQ(error, "--node is for --record");
}

TEST(TsrecvSummary, TotalsFirstThenEveryChannel) {
  std::vector<TsCounts> channels(2);
  channels[0].blocks = 3;
  channels[0].adc_hits = 10;
  channels[1].blocks = 4;
  channels[1].format_errors = 1;
  // 5000 is the port of the first channel and the others follow one by one, so channel 2 reports
  // 5001. Without a channel number summaryCount reads the totals, which come first in the text.
  std::string json = tsSummaryJson(channels, 5000);
  EXPECT_EQ(summaryCount(json, "blocks"), 7);
  EXPECT_EQ(summaryCount(json, "adc_hits"), 10);
  EXPECT_EQ(summaryCount(json, "blocks", 2), 4);
  EXPECT_EQ(summaryCount(json, "port", 2), 5001);
  EXPECT_EQ(summaryCount(json, "format_errors", 1), 0);
  for (const char* key : {"connections", "open_blocks", "bytes", "events", "sync_records",
                          "special_records", "samples", "sequence_errors", "header_errors"})
    EXPECT_EQ(summaryCount(json, key), 0) << key;
}

/* ------------------------------------------------------------------------ */
/* The process                                                               */
/* ------------------------------------------------------------------------ */

class TsrecvProcessTest : public ZividaHomeTest {};

// Returns a connected loopback socket that the caller must close, or -1.
int connectTo(int port) {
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
  // MSG_NOSIGNAL turns a write to a connection the receiver has closed into an error, where
  // SIGPIPE would end the whole test program. A failed assertion here leaves only this helper: the
  // calling test goes on.
  ASSERT_EQ(send(fd, b.v.data(), b.v.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.v.size()));
}

// Waits for the peer to close (recv returns 0 or fails), at most 3 s.
bool peerCloses(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as "not closed", and so does a peer that sends data first, because one recv
  // decides. A failing recv counts as closed, since a connection that was reset ends that way.
  if (poll(&p, 1, 3000) <= 0) return false;
  uint8_t buf[64];
  return recv(fd, buf, sizeof(buf), 0) <= 0;
}

// The bad peers come first and the good one last, the second bad one on the good one's own
// channel, to show that neither the process nor the channel is spoiled by them.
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
    // 500 of the 1024 bytes: the receiver sees the end of the connection in the middle of the
    // block. The connection is counted, but the block is not and it is no header error.
    half.v.resize(500);
    sendBytes(fd, half);
    close(fd);
  }
  {
    int fd = connectTo(tsrecv.port() + 1);
    sendBytes(fd, openBlock(1, 256));
    uint8_t reply[32];
    // MSG_WAITALL collects the full 32-byte reply even if it arrives in pieces. The status given
    // by --reply-status is big-endian in bytes 2 and 3.
    ASSERT_EQ(recv(fd, reply, 32, MSG_WAITALL), 32);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(reply[3], 9);
    sendBytes(fd, dataBlock(1, 256, 0));
    // Waiting for the second reply makes sure the receiver has taken the data block before the
    // connection is closed.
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
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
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
      // A summary left by an earlier pass of the loop could otherwise be read as the result of
      // this one.
      std::filesystem::remove(home_ + "/summary.json");
      TsrecvProcess tsrecv;
      ASSERT_TRUE(tsrecv.start({"--mode", "3", "--format", "4"}, 2, home_, interruptIgnored));
      int fd = connectTo(tsrecv.port() + 1);
      sendBytes(fd, openBlock(3, 256));
      close(fd);
      std::string summary = tsrecv.stop(signo);
      // Nothing here waits for the receiver to read the open block before it is stopped, so a
      // count of 1 also needs it to take what had already arrived.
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
  // The order of the two connects decides. The second connection then sends everything and closes
  // before the first sends a byte, so a receiver that served whichever had data would write value
  // 2 first.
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
  ASSERT_EQ(data.size(), 32u);
  // Each block leaves 16 bytes in the file: a 12-byte event and the marker. The value is the
  // fourth word of the event, at byte 6 of the first block and at 16 + 6 = 22 of the second.
  EXPECT_EQ(data[6], 1);
  EXPECT_EQ(data[22], 2);
  EXPECT_EQ(summaryCount(summary, "format_errors"), 0);
}

/* ------------------------------------------------------------------------ */
/* Recording                                                                 */
/* ------------------------------------------------------------------------ */

// A dataset of a run file as 64-bit values ({} when it is absent).
std::vector<uint64_t> readColumn(const std::string& path, const std::string& name) {
  std::vector<uint64_t> out;
  hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) return out;
  // H5Lexists fails when a group on the way to the name is missing, so the first group is looked
  // up before the full path. Only a result above zero means the link exists, because errors are
  // negative.
  if (H5Lexists(f, name.substr(0, name.find('/')).c_str(), H5P_DEFAULT) > 0 &&
      H5Lexists(f, name.c_str(), H5P_DEFAULT) > 0) {
    hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
    hid_t space = H5Dget_space(d);
    hsize_t n = 0;
    // One length is read, so this works for one-dimensional datasets only. HDF5 converts the
    // stored integers to 64 bits during the read. An empty dataset and an absent one both come
    // back as an empty vector.
    H5Sget_simple_extent_dims(space, &n, nullptr);
    out.resize(n);
    if (n > 0) H5Dread(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
    H5Sclose(space);
    H5Dclose(d);
  }
  H5Fclose(f);
  return out;
}

// Gives -1 when the file, the object or the attribute is missing. Tests use that to show that a
// group is not there, so it suits only attributes that are never negative.
int64_t readAttribute(const std::string& path, const char* object, const char* name) {
  int64_t v = -1;
  hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) return v;
  hid_t a = H5Aopen_by_name(f, object, name, H5P_DEFAULT, H5P_DEFAULT);
  if (a >= 0) {
    H5Aread(a, H5T_NATIVE_INT64, &v);
    H5Aclose(a);
  }
  H5Fclose(f);
  return v;
}

class TsrecvRecordTest : public ZividaHomeTest {
 protected:
  // Decodes data as board 1 of a run file of format f (chunks of 1024 rows,
  // so that the hits cross chunks) and completes the file.
  std::string decode(int format, int order, const std::vector<std::vector<uint8_t>>& blocks,
                     bool compress = false) {
    // The counter gives each call its own file, so a test may decode several times within one home
    // directory.
    const std::string path = home_ + "/t" + std::to_string(++files_) + ".h5";
    RunFile file;
    RunInfo info;
    info.format = format;
    info.chunkRows = 1024;
    info.compress = compress;
    std::string error;
    EXPECT_EQ(file.create(path, info, &error), 0) << error;
    // One decoder and one set of totals serve all the blocks, so state and row numbers run on from
    // block to block. The helper returns a value and so can use only the EXPECT checks, which do
    // not stop it.
    RowDecoder decoder(format, order, 1);
    std::vector<BoardTotals> totals(1);
    for (const auto& b : blocks)
      EXPECT_TRUE(decoder.decode(b.data(), b.size(), file.boardColumns(1), &totals[0], nullptr));
    // Rows are handed over by publishing each column before finish. The columns that exist only in
    // format 4 are left alone for format 3.
    for (int col = 0; col < kBoardColumns; ++col)
      if (!(kBoardColumnRows[col].format4Only && format != 4)) file.boardColumns(1)[col].publish();
    EXPECT_TRUE(file.finish("now", totals, {true}, 0, &error)) << error;
    return path;
  }
  int files_ = 0;
};

// Format 4 in both word orders: a hit with an odd trace (the padding half
// dropped, the inversion undone), scan positions, a jump before the second
// hit, a raw block item (skipped) and the three record kinds.
TEST_F(TsrecvRecordTest, Format4ItemsBecomeRows) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "normal");
    using namespace format4;
    const uint64_t T = 0x123456789ABull;
    FormatWriter w;
    w.item(reversed, infoItem(kInfoAdcTime, 1, timestampHigh(T)), timestampWord(T));
    w.item(reversed, infoItem(kInfoEventCount, 1, 77), timestampWord(T));
    w.item(reversed, adcItem(1, 9, 0, 1111), timestampWord(T));
    w.item(reversed, adcItem(1, 9, 1, 2222), timestampWord(T));
    w.item(reversed, traceItem(1, 9, 3), timestampWord(T));
    // Three samples take two packed words, and the second half of the last word repeats 30 as
    // padding. The samples column must hold 10, 20, 30 and not a second 30.
    w.word32(packPair(invertSample(10), invertSample(20)));
    w.word32(packPair(invertSample(30), invertSample(30)));
    for (int j = 0; j < 5; ++j)
      w.item(reversed, infoItem(kInfoScanPosition, 1, scanPositionField(100 + j, j)), timestampWord(T));
    // The jump comes before the items of the second hit, whose time is 5 lower. jump_hit therefore
    // names row 1, the hit that follows, while scan_hit names row 0, the hit that the positions
    // came after.
    w.item(reversed, infoItem(kInfoJump, 1, 5), timestampWord(T - 5));
    w.item(reversed, infoItem(kInfoAdcTime, 1, timestampHigh(T - 5)), timestampWord(T - 5));
    w.item(reversed, infoItem(kInfoEventCount, 1, 78), timestampWord(T - 5));
    w.item(reversed, adcItem(1, 2, 0, 3), timestampWord(T - 5));
    w.item(reversed, adcItem(1, 2, 1, 4), timestampWord(T - 5));
    w.item(reversed, rawBlockItem(1, 4), 0);
    w.word32(0x11112222).word32(0x33334444);
    w.item(reversed, infoItem(kInfoSync, 1, timestampHigh(0x10000)), timestampWord(0x10000));
    // Count 79 belongs to the sync record. The event_count column has one entry for each hit, so
    // it must end at 78.
    w.item(reversed, infoItem(kInfoEventCount, 1, 79), timestampWord(0x10000));
    w.item(reversed, infoItem(kInfoSpecial17, 1, 0), 17);
    w.item(reversed, infoItem(kInfoSpecial18, 1, 0), 18);
    w.word32(kEndOfBlock);
    const std::string f = decode(4, reversed ? 1 : 0, {w.bytes()});
    EXPECT_EQ(readColumn(f, "board_1/timestamp"), (std::vector<uint64_t>{T, T - 5}));
    EXPECT_EQ(readColumn(f, "board_1/channel"), (std::vector<uint64_t>{9, 2}));
    EXPECT_EQ(readColumn(f, "board_1/trailer1"), (std::vector<uint64_t>{1111, 3}));
    EXPECT_EQ(readColumn(f, "board_1/trailer2"), (std::vector<uint64_t>{2222, 4}));
    EXPECT_EQ(readColumn(f, "board_1/event_count"), (std::vector<uint64_t>{77, 78}));
    EXPECT_EQ(readColumn(f, "board_1/samples"), (std::vector<uint64_t>{10, 20, 30}));
    // The offset is the number of samples stored before the hit, so the second hit has offset 3
    // although its own count is 0.
    EXPECT_EQ(readColumn(f, "board_1/sample_offset"), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(readColumn(f, "board_1/sample_count"), (std::vector<uint64_t>{3, 0}));
    EXPECT_EQ(readColumn(f, "board_1/scan_hit"), (std::vector<uint64_t>{0}));
    // Each position keeps its index in the upper half: index 1 with value 101 (0x65) is stored as
    // 0x10065.
    EXPECT_EQ(readColumn(f, "board_1/scan_position"),
              (std::vector<uint64_t>{100, 0x10065, 0x20066, 0x30067, 0x40068}));
    EXPECT_EQ(readColumn(f, "board_1/jump_hit"), (std::vector<uint64_t>{1}));
    EXPECT_EQ(readColumn(f, "board_1/jump_step"), (std::vector<uint64_t>{5}));
    EXPECT_EQ(readColumn(f, "board_1/sync_timestamp"), (std::vector<uint64_t>{0x10000, 17, 18}));
    EXPECT_EQ(readColumn(f, "board_1/sync_kind"), (std::vector<uint64_t>{16, 17, 18}));
    EXPECT_EQ(readAttribute(f, "board_1", "hits"), 2);
    EXPECT_EQ(readAttribute(f, "board_1", "samples"), 3);
    EXPECT_EQ(readAttribute(f, "/", "complete"), 1);
  }
}

// Format 3: address pairs and group words, a trace before its hit, scan
// positions after it, sync records; the channel from the group (base 1).
TEST_F(TsrecvRecordTest, Format3WordsBecomeRows) {
  Bytes b;
  // The hit's items are the two trailers and then the time, lowest word first: 3, 2, 1 give
  // 0x000100020003. The addresses 0x12 and 0x04 belong to groups 2 and 4, which become channels 1
  // and 3 with base 1. Both hits land in board_1, because the caller's columns choose the board
  // and not the address.
  b.event3({0x8002, 0x0112, invertSample(5), invertSample(6), 0x0012, 0x0111, 0x0112, 0x0222,
            0x0212, 0x0003, 0x0312, 0x0002, 0x0412, 0x0001, 0x45FF, 1, 2, 3, 4, 5});
  b.event3({0x4504, 9, 8, 0x7, 0, 0, 0x0081, 1, 0x0181, 2, 0x0281, 3, 0x4381, 4, 5, 6});
  b.words16({0xFFFF, 0x0000});
  const std::string f = decode(3, 0, {b.v});
  EXPECT_EQ(readColumn(f, "board_1/timestamp"), (std::vector<uint64_t>{0x000100020003ull, 7}));
  EXPECT_EQ(readColumn(f, "board_1/channel"), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(readColumn(f, "board_1/trailer1"), (std::vector<uint64_t>{0x111, 9}));
  EXPECT_EQ(readColumn(f, "board_1/trailer2"), (std::vector<uint64_t>{0x222, 8}));
  EXPECT_EQ(readColumn(f, "board_1/samples"), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(readColumn(f, "board_1/sample_count"), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(readColumn(f, "board_1/scan_hit"), (std::vector<uint64_t>{0}));
  EXPECT_EQ(readColumn(f, "board_1/scan_position"), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(readColumn(f, "board_1/sync_timestamp"),
            (std::vector<uint64_t>{0x000300020001ull, 0x000600050004ull}));
  EXPECT_TRUE(readColumn(f, "board_1/event_count").empty()) << "format 3 has none";
}

// Many hits across chunks, with and without --compress: the directly
// written chunks (shuffled and deflated by the recorder) read back whole.
TEST_F(TsrecvRecordTest, ChunksReadBackWithAndWithoutCompression) {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint64_t> times;
  for (int b = 0; b < 5; ++b) {
    FormatWriter w;
    for (int i = 0; i < 1000; ++i) {
      // The factor spreads the times so that the last one, 4999 × 1000003, no longer fits in 32
      // bits and both parts of the timestamp matter.
      const uint64_t T = 1000003ull * static_cast<uint64_t>(b * 1000 + i);
      times.push_back(T);
      w.item(false, format4::infoItem(format4::kInfoAdcTime, 1, format4::timestampHigh(T)),
             format4::timestampWord(T));
      // The stamp word is 0 here on purpose or not, the row's time comes from the item before it,
      // which carries both parts.
      w.item(false, format4::adcItem(1, static_cast<uint32_t>(i % 16), 0, static_cast<uint32_t>(i)), 0);
    }
    w.word32(format4::kEndOfBlock);
    blocks.push_back(w.bytes());
  }
  for (bool compress : {false, true}) {
    const std::string f = decode(4, 0, blocks, compress);
    EXPECT_EQ(readColumn(f, "board_1/timestamp"), times) << (compress ? "compressed" : "plain");
    // 5000 rows with chunks of 1024 make four full chunks and a last one of 904 rows, so both full
    // and partly filled chunks are read back.
    EXPECT_EQ(readColumn(f, "board_1/trailer1").size(), 5000u);
  }
}

// Several nodes' channels: node_NAME/board_N by each node's first port,
// the channel (the coincidence index's hit_board) on each group, and a node
// that sent nothing leaves no group.
TEST_F(TsrecvRecordTest, NodesGroupTheirBoards) {
  const std::vector<std::pair<std::string, int>> nodes = {{"daq-1", 5000}, {"trig_2", 5002}};
  // Ports 5000 and 5001 belong to the first node, 5002 and 5003 to the second, whose boards are
  // numbered from 1 again.
  const std::vector<std::string> groups = recordBoardGroups(5000, 4, nodes);
  EXPECT_EQ(groups, (std::vector<std::string>{"node_daq-1/board_1", "node_daq-1/board_2",
                                              "node_trig_2/board_1", "node_trig_2/board_2"}));
  for (bool secondSends : {true, false}) {
    SCOPED_TRACE(secondSends ? "both nodes send" : "trig_2 sends nothing");
    const std::string path = home_ + "/nodes" + std::to_string(secondSends) + ".h5";
    RunFile file;
    RunInfo info;
    info.format = 4;
    info.chunkRows = 1024;
    info.channels = 4;
    info.groups = groups;
    std::string error;
    ASSERT_EQ(file.create(path, info, &error), 0) << error;
    RowDecoder decoder(4, 0, 1);
    std::vector<BoardTotals> totals(4);
    // Indexed by channel less one. Channels 1 and 4 never deliver and channel 3 does so only in
    // the first pass, so one node is left once with a board and once with none.
    std::vector<bool> delivered = {false, true, secondSends, false};
    for (int c : {2, 3}) {
      if (!delivered[static_cast<size_t>(c - 1)]) continue;
      FormatWriter w;
      const uint64_t T = 1000u * static_cast<uint64_t>(c);
      w.item(false, format4::infoItem(format4::kInfoAdcTime, 1, format4::timestampHigh(T)),
             format4::timestampWord(T));
      w.item(false, format4::adcItem(1, 3, 0, 7), 0);
      w.word32(format4::kEndOfBlock);
      const std::vector<uint8_t> block = w.bytes();
      ASSERT_TRUE(decoder.decode(block.data(), block.size(), file.boardColumns(c),
                                 &totals[static_cast<size_t>(c - 1)], nullptr));
      for (int col = 0; col < kBoardColumns; ++col) file.boardColumns(c)[col].publish();
    }
    ASSERT_TRUE(file.finish("now", totals, delivered, 0, &error)) << error;
    EXPECT_EQ(readColumn(path, "node_daq-1/board_2/timestamp"), (std::vector<uint64_t>{2000}));
    // The channel attribute counts through the whole receiver: board_1 of the second node is
    // channel 3.
    EXPECT_EQ(readAttribute(path, "node_daq-1/board_2", "channel"), 2);
    EXPECT_EQ(readAttribute(path, "node_daq-1/board_2", "hits"), 1);
    EXPECT_EQ(readAttribute(path, "node_daq-1/board_1", "hits"), -1) << "sent nothing: removed";
    EXPECT_EQ(readColumn(path, "board_2/timestamp"), std::vector<uint64_t>{});
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    EXPECT_EQ(H5Lexists(f, "node_trig_2", H5P_DEFAULT) > 0, secondSends);
    H5Fclose(f);
    if (secondSends) {
      EXPECT_EQ(readColumn(path, "node_trig_2/board_1/timestamp"), (std::vector<uint64_t>{3000}));
      EXPECT_EQ(readAttribute(path, "node_trig_2/board_1", "channel"), 3);
    }
  }
}

// A recording receiver fed a good block, one whose length field disagrees
// with its marker, one after a sequence gap, and random bytes: it goes on,
// the good blocks' hits are in the file, the bad one's are not, and the
// errors are in the board's totals.
TEST_F(TsrecvProcessTest, RecordingSurvivesHostileBlocks) {
  TsrecvProcess tsrecv;
  const std::string dir = home_ + "/runs";
  ASSERT_TRUE(tsrecv.start({"--mode", "1", "--format", "4", "--record", dir}, 1, home_));
  int fd = connectTo(tsrecv.port());
  ASSERT_GE(fd, 0);
  uint8_t reply[32];
  sendBytes(fd, openBlock(1, 256));
  ASSERT_EQ(recv(fd, reply, 32, MSG_WAITALL), 32);
  // The second block claims 52 bytes of data while its marker ends at 44, and the third has
  // sequence 5 where 2 is due. Each is still answered, and the reply is awaited so that the blocks
  // are taken one by one.
  for (const Bytes& b : {dataBlock(1, 256, 0), dataBlock(1, 256, 1, 8), dataBlock(1, 256, 5)}) {
    sendBytes(fd, b);
    ASSERT_EQ(recv(fd, reply, 32, MSG_WAITALL), 32);
  }
  Bytes noise;
  // The noise comes from a formula, so each run sends the same bytes. It is exactly one block long
  // and therefore counts as the fourth block.
  for (int i = 0; i < 256; ++i) noise.v.push_back(static_cast<uint8_t>(i * 37 + 11));
  sendBytes(fd, noise);
  close(fd);
  std::string summary = tsrecv.stop();
  EXPECT_EQ(summaryCount(summary, "blocks"), 4);
  const std::string f = dir + "/run-000001.h5";
  EXPECT_EQ(readAttribute(f, "/", "complete"), 1);
  // Both hits have the same time because dataBlock always writes the same items: 0x12 from the
  // type word above the 28 bits 0x3456789 gives 0x123456789.
  EXPECT_EQ(readColumn(f, "board_1/timestamp"), (std::vector<uint64_t>{0x123456789ull, 0x123456789ull}));
  EXPECT_EQ(readAttribute(f, "board_1", "blocks"), 4);
  // One error is the gap before sequence 5, the other comes from the noise, whose sequence field
  // is not 6.
  EXPECT_EQ(readAttribute(f, "board_1", "sequence_errors"), 2);
  EXPECT_GE(readAttribute(f, "board_1", "format_errors"), 1);
}

}  // namespace

namespace {

// The console says why a connection ended: the peer closed it, or what
// the receiver took as an error.
TEST_F(TsrecvProcessTest, SaysWhetherThePeerClosedOrAnErrorDid) {
  ChildProcess tsrecv;
  int port = 0;
  // The port is found by listening on it and letting it go, so another program may take it before
  // the receiver does. If the receiver does not report that it listens, its exit is awaited and
  // port 0 sends the loop round again, up to five times.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int fd = listenOnFreeLoopbackPort(&port);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(tsrecv.start("bin/zivida-tsrecv",
                             {"--port", std::to_string(port), "--channels", "1", "--mode", "3",
                              "--format", "4", "--summary", home_ + "/s.json"},
                             {}, home_ + "/tsrecv.out"));
    if (!tsrecv.waitForOutput("listening on", 5000)) {
      tsrecv.waitExit(2000);
      port = 0;
    }
  }
  ASSERT_NE(port, 0);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  close(fd);
  // The message is awaited before the next connection is made, so it can only come from the
  // connection that closed without sending anything.
  EXPECT_TRUE(tsrecv.waitForOutput("closed (by the peer)", 5000)) << tsrecv.output();
  fd = connectTo(port);
  ASSERT_GE(fd, 0);
  sendBytes(fd, openBlock(1, 0xC0000000u));
  EXPECT_TRUE(peerCloses(fd));
  close(fd);
  EXPECT_TRUE(tsrecv.waitForOutput("closed (after a block it cannot take)", 5000))
      << tsrecv.output();
  tsrecv.signal(SIGTERM);
  EXPECT_EQ(tsrecv.waitExit(10000), 0) << tsrecv.output();
}

}  // namespace
