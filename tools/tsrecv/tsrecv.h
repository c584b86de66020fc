// tools/tsrecv/tsrecv.h: zivida-tsrecv, the transport-stream server for
// tests, demos and benchmarks, and the lab's recorder (--record DIR: every
// run in one HDF5 file; --convert: stored data into that layout; the
// recorder's own interface is record.h).
//
// It listens on --port + c - 1 for channels c = 1 to --channels, takes on
// each connection the open block and the data blocks of the configured
// transfer mode (transfer/transfer.h has the table), answers every block
// with a 32-byte reply in mode 1, checks every header field and sequence
// number, finds each block's data end by its EndOfBlock marker, decodes
// the events of the configured format and counts what it saw. On SIGTERM or
// SIGINT it writes the counts as JSON and exits 0.
//
// What is counted, per channel:
//   connections, open_blocks, blocks (data blocks), bytes (data bytes
//   through the EndOfBlock marker, as the client's length field counts them)
//   events: format 3 EventHeaders; format 4 event-count items (one per
//     encoded hit or record)
//   adc_hits: format 3 value groups of five (address pairs or group word);
//     format 4 info items of code 7
//   sync_records: format 3 value groups of three; format 4 code 4
//   special_records: format 4 codes 2 and 3 (format 3 writes none)
//   samples: trace samples (format 3 trace words, format 4 trace sample
//     block counts)
//   sequence_errors, header_errors, format_errors: one per faulty block.
//
// Block sizes: the open block gives it (modes 1 to 5); in mode 6 the first
// header gives it in 32-bit words, so a mode-6 block size must be a multiple
// of 4 (the client's output blocks always are unless configured otherwise).
// Format 3 counts the sample words of each trace record (an odd trace is
// padded to an even count by the encoder); format 4 the count in the item.
//
// Robustness: a block size is accepted only up to kTsMaxBlockSize, at most
// kTsMaxPendingConnections connections wait per channel, and files are
// written only as DIR/channel-C.dat under --out; nothing the network sends
// changes a path or grows memory beyond these bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/protocol.h"

constexpr int kTsMaxChannels = 64;
constexpr size_t kTsNodeNameMax = 32;  // --node NAME
constexpr int32_t kTsMaxBlockSize = 1 << 20;
constexpr int kTsMaxPendingConnections = 16;
constexpr int kTsOpenBlockBytes = 1024;
constexpr int kTsHeaderBytes = 32;
constexpr int kTsReplyBytes = 32;

struct TsrecvOptions {
  std::string host = "127.0.0.1";
  int port = kDefaultTsPort;
  int channels = kBoardCount;
  int mode = 3;
  int format = 3;
  int wordOrder = 0;
  std::string outDir;       // empty: no data files
  std::string summaryPath;  // empty: the summary goes to stdout
  int replyStatus = 0;      // status of every mode-1 reply
  int closeAfter = 0;       // close a connection after this many data blocks (0: never)
  bool quiet = false;
  // Recording (tools/tsrecv/record.h).
  std::string recordDir;    // --record DIR: every run to DIR/run-NNNNNN.h5
  std::string home;         // --home RUNDIR: the run number and settings of a zivida-dacq
  bool compress = false;    // --compress: shuffle + deflate
  int64_t coincidenceTicks = -1;  // --coincidence TICKS (-1: none)
  int chunkRows = 0;        // --chunk-rows N (0: the default)
  int groupBase = 1;        // --group-base G: format 3's group of board 1 channel 0
  // --node NAME=PORT (any number, for --record): the channels from PORT up to
  // the next node's port are that DAQ computer's boards, recorded as
  // node_NAME/board_N. Sorted by port; the first one's port is --port.
  std::vector<std::pair<std::string, int>> nodes;
  // Conversion: --convert FILE... --to RUN.h5.
  std::vector<std::string> convertInputs;
  std::string convertTo;
};

// Parses the command line (argv[0] is the program). Returns true, or false
// with a one-line error text.
bool tsrecvParseArgs(int argc, char** argv, TsrecvOptions* options, std::string* error);
const char* tsrecvUsage();

struct TsCounts {
  int64_t connections = 0;
  int64_t open_blocks = 0;
  int64_t blocks = 0;
  int64_t bytes = 0;
  int64_t events = 0;
  int64_t adc_hits = 0;
  int64_t sync_records = 0;
  int64_t special_records = 0;
  int64_t samples = 0;
  int64_t raw_blocks = 0;
  int64_t sequence_errors = 0;
  int64_t header_errors = 0;
  int64_t format_errors = 0;
  // With --record: data blocks not recorded (a full queue, a file fault).
  int64_t unrecorded_blocks = 0;
  int64_t unrecorded_bytes = 0;
  void add(const TsCounts& other);
};

// Decoders of one block's data area (size bytes). They add what they find to
// counts and return the number of bytes through the EndOfBlock marker, or -1
// when the data are malformed or end without a marker (counts then hold what
// was decoded before the fault; the caller counts the format error).
int64_t tsDecodeFormat3(const uint8_t* data, size_t size, TsCounts* counts);
int64_t tsDecodeFormat4(const uint8_t* data, size_t size, int wordOrder, TsCounts* counts);

// The protocol checker of one connection, free of sockets: feed it the
// bytes it asks for and it checks and counts them.
class TsStream {
 public:
  TsStream(int mode, int format, int wordOrder);
  // Bytes that must be in the buffer before the next feed (the whole next
  // unit: open block, or block; in mode 6 first the 32-byte header).
  size_t need() const { return need_; }
  // What feed asks of the caller.
  struct Action {
    bool reply = false;  // send a 32-byte reply (mode 1)
    bool close = false;  // the stream cannot go on (unusable block size)
    bool keep = false;   // the unit stays: it begins the next, longer unit
    const uint8_t* data = nullptr;  // data bytes of a block, for the file
    size_t dataBytes = 0;
    bool decoded = false;  // the data decoded whole to their EndOfBlock marker
    bool first = false;    // this was the connection's first unit
  };
  // unit: need() bytes from the start of the caller's buffer. Unless the
  // action says keep, the caller empties its buffer afterwards.
  Action feed(const uint8_t* unit, TsCounts* counts);
  int32_t blockSize() const { return blockSize_; }
  int64_t dataBlocks() const { return dataBlocks_; }
  // Text of the last error found ("" if none); for the console.
  const std::string& lastError() const { return lastError_; }

 private:
  void openBlock(const uint8_t* unit, TsCounts* counts, Action* action);
  void dataBlock(const uint8_t* unit, TsCounts* counts, Action* action);
  bool acceptBlockSize(int64_t size, TsCounts* counts);
  void error(int64_t* counter, const std::string& text);

  int mode_;
  int format_;
  int wordOrder_;
  bool opened_ = false;      // open block seen (or not wanted: mode 6)
  bool mode6Sized_ = false;  // mode 6: block size known from a header
  int32_t blockSize_ = 0;
  uint32_t expectedSequence_ = 0;
  int64_t dataBlocks_ = 0;
  bool fedOnce_ = false;
  size_t need_ = 0;
  std::string lastError_;
};

// The JSON summary of the channels' counts (channel c at index c - 1) with
// their totals at the top.
std::string tsSummaryJson(const std::vector<TsCounts>& channels, int firstPort);

// Runs the server until SIGTERM or SIGINT; the exit code (0, or 1 when the
// ports cannot be bound or the out directory cannot be used). With
// convertInputs it converts instead (record.h).
int tsrecvRun(const TsrecvOptions& options);
