// tools/tsrecv/record.h: zivida-tsrecv's recorder, every run in one HDF5
// file (the folder's own interface between the server, the recorder, the
// converter, the tests and the fuzz target).
//
// Data flow: a channel thread (server.cpp) checks a block and hands its
// data bytes to recorderBlock, which copies them into the channel's
// bounded queue and returns; the channel's writer thread takes them off
// the queue, decodes them into rows (RowDecoder) and appends the rows to
// the run file's datasets of that board (RunFile), a chunk at a time. The
// HDF5 library is called under one process-wide lock, only to extend
// datasets, place new chunks and flush (and, with --compress, to take each
// compressed chunk); the decoding, the chunk packing, the compression and
// the writes of uncompressed chunks into the file run in the writer
// threads, one per channel, so no single thread carries the write path.
//
// Runs: a connection joins the current run once its first unit (open
// block, or the first mode-6 header) has arrived; the run ends when every
// connection that joined it has closed (or at SIGINT/SIGTERM). A channel
// that joins again after it closed in the current run begins the next run.
#pragma once

#include <hdf5.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/tsrecv/tsrecv.h"

/* ------------------------------------------------------------------------ */
/* The file layout                                                           */
/* ------------------------------------------------------------------------ */

// The datasets of one board group, in the order the table lists them.
enum BoardColumn : int {
  kColTimestamp,     // uint64: 48-bit hit time, clock ticks
  kColChannel,       // uint8: 0 to 15
  kColTrailer1,      // uint16
  kColTrailer2,      // uint16
  kColEventCount,    // uint32: format 4 only, the 20-bit field
  kColSampleOffset,  // uint64: first sample of the hit in samples
  kColSampleCount,   // uint32
  kColSamples,       // uint16: every trace's samples, inversion undone
  kColSyncTimestamp, // uint64
  kColSyncKind,      // uint8: 16, 17 or 18
  kColJumpHit,       // uint64: row of the hit the jump item came before
  kColJumpStep,      // uint32: the jump item's 20-bit backward step
  kColScanHit,       // uint64: row of the hit the scan positions belong to
  kColScanPosition,  // uint32: five values per scan_hit row, as carried
  kBoardColumns
};

constexpr int kScanPositionsPerHit = 5;

enum CoincidenceColumn : int { kColEventIndex, kColHitBoard, kColHitIndex, kCoincidenceColumns };

struct ColumnRow {
  const char* name;
  hid_t (*type)();  // the native type (a function: HDF5's ids exist only once it is open)
  size_t bytes;
  bool format4Only;
  bool traces;      // removed at the end of a run that carried no samples
};
extern const ColumnRow kBoardColumnRows[kBoardColumns];
extern const ColumnRow kCoincidenceColumnRows[kCoincidenceColumns];

// The one place that names a board's group in the file: board_N, or with
// nodes (--node NAME=PORT) node_NAME/board_N, N counted from the node's
// first port. nodes is sorted by port, the first one's port firstPort; one
// name per channel.
std::string recordBoardGroup(int board);
std::vector<std::string> recordBoardGroups(int firstPort, int channels,
                                           const std::vector<std::pair<std::string, int>>& nodes);

/* ------------------------------------------------------------------------ */
/* Rows of one board                                                         */
/* ------------------------------------------------------------------------ */

class RunFile;

// One dataset's rows on their way into the file: a chunk's rows are packed
// here; publish() writes the rows not yet written and sets the extent, so
// that a reader sees them after the next flush.
//   Uncompressed, the rows go straight into the chunk's place in the file
//   (RunFile::placeChunk once per chunk, then RunFile::writeAt outside the
//   library lock) when the chunk is full or published; the extent is set
//   only at a new chunk and at publish().
//   With --compress the chunk is shuffled and deflated here when it is full
//   (or published) and handed to the library whole.
// Touched by one thread at a time (a board's writer, the coincidence
// builder, the converter).
class Column {
 public:
  void bind(RunFile* file, hid_t dataset, size_t elementBytes, uint64_t chunkRows);
  template <class T>
  void push(T value) {
    memcpy(chunk_.data() + fill_ * sizeof(T), &value, sizeof(T));
    if (++fill_ == chunkRows_) full();
  }
  void pushMany(const void* values, uint64_t count);
  uint64_t rows() const { return written_ + fill_; }
  // Writes the rows packed since the last publish; false on a write error.
  bool publish();
  bool failed() const { return failed_; }

 private:
  void full();
  // Uncompressed: rows [stored_, fill_) of the chunk being packed, written at
  // their place in the file (the chunk allocated first when it is new).
  bool store();
  RunFile* file_ = nullptr;
  hid_t dataset_ = -1;
  size_t bytes_ = 0;
  uint64_t chunkRows_ = 0;
  std::vector<uint8_t> chunk_;    // chunkRows_ rows, zero beyond fill_
  std::vector<uint8_t> scratch_;  // shuffle and deflate output
  uint64_t written_ = 0;          // rows in whole chunks written
  uint64_t fill_ = 0;             // rows of the chunk being packed
  uint64_t stored_ = 0;           // rows of that chunk already written to the file
  uint64_t extent_ = 0;           // rows the dataset's extent was set to
  uint64_t address_ = HADDR_UNDEF;  // file address of that chunk, once allocated
  bool failed_ = false;
};

// Totals of a board in a run (attributes of its group at the end).
struct BoardTotals {
  int64_t hits = 0, samples = 0, sync_records = 0, blocks = 0, bytes = 0;
  int64_t sequence_errors = 0, header_errors = 0, format_errors = 0;
  int64_t lost_blocks = 0, lost_bytes = 0;  // not recorded (queue or file fault)
};

// The rows a block decodes to, pushed into a board's columns. Decodes a
// block's data area as the receiver checked it (through its EndOfBlock
// marker). Hostile data cannot desynchronise the columns: every row of a
// hit is pushed together, and anything that does not belong to a hit or
// record is skipped.
class RowDecoder {
 public:
  RowDecoder(int format, int wordOrder, int groupBase) : format_(format), wordOrder_(wordOrder),
      groupBase_(groupBase) {}
  // Decodes one block; new hits' timestamps are appended to *hitTimes when
  // given. Returns false when the data end before the marker (nothing of a
  // partial item is pushed).
  bool decode(const uint8_t* data, size_t bytes, Column* columns, BoardTotals* totals,
              std::vector<uint64_t>* hitTimes);

 private:
  bool decode3(const uint8_t* data, size_t bytes, Column* c, BoardTotals* t,
               std::vector<uint64_t>* times);
  bool decode4(const uint8_t* data, size_t bytes, Column* c, BoardTotals* t,
               std::vector<uint64_t>* times);
  int format_, wordOrder_, groupBase_;
};

/* ------------------------------------------------------------------------ */
/* The run file                                                              */
/* ------------------------------------------------------------------------ */

struct RunInfo {
  int runNumber = 0;
  int format = 3;
  std::string startTime;     // ISO 8601 UTC
  std::string settingsJson;  // "" when none
  int channels = 1;
  bool compress = false;
  bool coincidence = false;
  int64_t coincidenceTicks = 0;
  uint64_t chunkRows = 0;    // rows per chunk of the hit tables
  // The group of channel c at c - 1 (recordBoardGroups); empty: board_C.
  // A node's board group carries its channel (the coincidence index's
  // hit_board) as attribute "channel".
  std::vector<std::string> groups;
};

// One HDF5 run file. Created exclusively (never over an existing file),
// its groups and datasets made for every channel, then switched to SWMR
// writing; finish() closes it, reopens it to write the totals and
// complete = 1, and removes the groups of boards that sent nothing.
//
// Uncompressed datasets get their chunks' file space when their extent
// reaches them (early allocation, no fill), no chunk cache, and their
// metadata held in the library's cache until their explicit flush (flushes
// disabled for the object): a column asks the library under the lock for a
// new chunk's address, then writes the chunk's bytes there itself with the
// file's own descriptor, in parallel with the other boards' writers. The
// library never writes those chunks, and a reader sees new rows only when
// flush() has written the extent, after the rows' bytes.
class RunFile {
 public:
  ~RunFile();
  // 0; -1 when the file exists already (try the next name); -2 another
  // failure, with *error saying it.
  int create(const std::string& path, const RunInfo& info, std::string* error);
  Column* boardColumns(int board) { return boards_[static_cast<size_t>(board - 1)].data(); }
  Column* coincidenceColumns() { return coincidence_; }
  // The appends of a Column. writeChunk (compressed: a whole filtered
  // chunk), placeChunk (uncompressed: the extent set to rows, which
  // allocates the chunk of chunkBytes at row chunkRow; *address its place)
  // and extend (the extent set to rows) run under the library lock;
  // writeAt writes bytes at an address placeChunk gave, without the lock.
  // False on an error (said by writeError).
  bool writeChunk(hid_t dataset, uint64_t firstRow, uint64_t rows, const void* data, size_t bytes);
  bool placeChunk(hid_t dataset, uint64_t rows, uint64_t chunkRow, size_t chunkBytes,
                  uint64_t* address);
  bool extend(hid_t dataset, uint64_t rows);
  bool writeAt(uint64_t address, const void* data, size_t bytes);
  bool flush(int board);  // H5Dflush of a board's datasets (0: the coincidence group)
  // The end of the run; false when the file could not be completed.
  bool finish(const std::string& stopTime, const std::vector<BoardTotals>& totals,
              const std::vector<bool>& delivered, int64_t lateHits, std::string* error);
  const std::string& path() const { return path_; }
  bool compress() const { return info_.compress; }
  // The first write error's text ("" none); set once.
  std::string writeError();

 private:
  void closeAll();
  void fail(const std::string& text);  // under the library lock
  std::string group(int board) const;
  std::string path_;
  RunInfo info_;
  hid_t file_ = -1;
  int fd_ = -1;                      // the file opened a second time, for writeAt
  std::vector<std::vector<hid_t>> datasets_;  // [board - 1][column]
  std::vector<hid_t> coincidenceSets_;
  std::vector<std::vector<Column>> boards_;
  Column coincidence_[kCoincidenceColumns];
  std::atomic<bool> failed_{false};
  std::atomic<bool> reserve_{true};  // the file system reserves blocks (fallocate)
  std::string writeError_;
};

// The HDF5 error stack's innermost message, for the console.
std::string recordLibraryError();

/* ------------------------------------------------------------------------ */
/* The recorder                                                              */
/* ------------------------------------------------------------------------ */

struct RecordOptions {
  std::string dir;
  std::string home;            // --home RUNDIR: run number and settings from it
  bool compress = false;
  int64_t coincidenceTicks = -1;  // -1: no coincidence index
  int format = 3;
  int wordOrder = 0;
  int groupBase = 1;
  int channels = 1;
  std::vector<std::string> groups;  // RunInfo::groups
  uint64_t chunkRows = 0;      // 0: the default
  size_t queueBytes = 0;       // 0: the default, per channel
  bool quiet = false;
};

// The recorder's and converter's options of a command line.
RecordOptions recordOptions(const TsrecvOptions& options);

// Rows a chunk of the hit tables (samples: 8 times as many). Measured with
// bench/run_record_bench, 8 boards at full rate: 65536 and 131072 rows
// recorded at about 1.5 times the rate of 16384 (fewer calls under the
// library lock and fewer, larger writes into the one file); 65536 keeps a
// reader's smallest read at 512 KiB of timestamps.
constexpr uint64_t kRecordChunkRows = 65536;
constexpr size_t kRecordQueueBytes = 32u << 20;

class Recorder;

// Starts the recorder (its threads wait for runs): nullptr and a message
// on stderr when DIR cannot be used.
Recorder* recorderStart(const RecordOptions& options);
// A connection of channel c (1-based) has delivered its first unit: it
// joins the current run (or begins one). Returns its run token.
void* recorderJoin(Recorder* r, int channel);
// One checked block of the connection: data bytes (through the marker) when
// the block decoded whole, else null; counts holds what the block added to
// the channel's counts (its errors). Never waits on the disk: when the
// channel's queue stays full while its writer makes no progress, the block
// is counted as lost.
void recorderBlock(Recorder* r, void* token, int channel, const uint8_t* data, size_t bytes,
                   const TsCounts& blockCounts);
// The connection closed.
void recorderLeave(Recorder* r, void* token, int channel);
// Ends every run in an orderly way, waits for the files, stops the threads
// and frees r. *lost gets, for channel c at 2(c - 1) and 2(c - 1) + 1, the
// blocks and bytes of all runs that were not recorded.
void recorderStop(Recorder* r, std::vector<int64_t>* lost);

/* ------------------------------------------------------------------------ */
/* Conversion                                                                */
/* ------------------------------------------------------------------------ */

struct ConvertOptions {
  std::vector<std::string> inputs;  // channel-C.dat of --out, or raw storage files
  std::string to;
  RecordOptions record;             // format, word order, group base, compress, chunks
};

// --convert: exit code 0, 1 (a file could not be read or written, message
// on stderr) or 2 (bad input).
int recordConvert(const ConvertOptions& options);
