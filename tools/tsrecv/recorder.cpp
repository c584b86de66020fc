// tools/tsrecv/recorder.cpp: runs, their numbers and files, the bounded
// queues between the channels and their writers, and the coincidence index.
//
// Threads:
//   channel threads (server.cpp) call recorderJoin/Block/Leave; a block is
//     copied into the channel's queue, never written to disk there;
//   one writer per channel takes the queue's blocks, decodes them into the
//     board's columns of the block's run, publishes the partial chunks and
//     flushes its datasets every kPublishMs, and lets go of a run when its
//     channel has nothing more for it;
//   one housekeeper merges the boards' hits into the coincidence index and
//     ends the runs whose writers have all let go: totals, stop time,
//     complete = 1.
// A queue that stays full while its writer makes no progress for
// kStallMs (a disk that hangs) drops blocks, counted per board and said
// once per run, so the sender is never held longer than that.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "platform/json.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/tsrecv/record.h"

namespace {

constexpr int kPublishMs = 500;      // partial chunks written and flushed (at most this apart)
// A full queue whose writer made no progress for this long drops blocks:
// far below the program's send and reply deadlines (5 s by default), and
// long enough for a writer that waits its turn at the library behind seven
// others (250 ms lost blocks of 8 boards at full rate in the benchmark).
constexpr int kStallMs = 1000;
constexpr int kWriterWaitMs = 100;   // a writer's longest sleep on an empty queue
constexpr int kHousekeepingMs = 20;  // coincidence merge and run ends
constexpr int kSilentMs = 5000;      // a board with nothing queued for this long is not waited for
constexpr size_t kHoldHits = 1u << 20;  // per board: the merge goes on without the silent ones

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string isoNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm utc;
  gmtime_r(&ts.tv_sec, &utc);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[64];
  snprintf(full, sizeof full, "%s.%03ldZ", text, ts.tv_nsec / 1000000);
  return full;
}

/* ------------------------------------------------------------------------ */
/* Coincidence index                                                         */
/* ------------------------------------------------------------------------ */

// The hits of one board on their way into the merge. The writer appends a
// block's hit times to inbox under the lock; the merge moves them to its
// own queue. held counts both, so the writer can wait when a board is far
// ahead of a silent one.
struct MergeBoard {
  std::mutex mutex;
  std::condition_variable room;
  std::vector<uint64_t> inbox;
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> lastArrivalMs{0};  // ms of the steady clock
  std::atomic<bool> joined{false};        // a connection of the channel is in the run
  std::atomic<bool> finished{false};      // its writer let go: nothing more comes
  std::deque<uint64_t> queue;             // merge thread only
  uint64_t nextRow = 0;                   // merge thread only: row of queue.front()
};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

/* ------------------------------------------------------------------------ */
/* Runs                                                                      */
/* ------------------------------------------------------------------------ */

// Per board, written by the channel thread (blocks, bytes, errors, losses).
struct ChannelTally {
  std::atomic<int64_t> blocks{0}, bytes{0}, sequenceErrors{0}, headerErrors{0}, formatErrors{0},
      lostBlocks{0}, lostBytes{0};
};

struct Run {
  int number = 0;
  std::string path;          // "" when no file could be made
  std::unique_ptr<RunFile> file;
  std::vector<ChannelTally> tally;          // [board - 1]
  std::vector<BoardTotals> rows;            // [board - 1], its writer's
  std::vector<char> delivered;              // [board - 1], its writer's
  std::vector<char> channelLeft;            // [board - 1], under Recorder::mutex
  std::unique_ptr<MergeBoard[]> merge;      // [board - 1] with --coincidence
  int connections = 0;                      // under Recorder::mutex
  bool retired = false;                     // under Recorder::mutex: joins go to the next run
  std::atomic<bool> ended{false};           // no connection left: nothing more is queued
  std::atomic<int64_t> pending{0};          // entries queued, not yet taken by a writer
  std::atomic<int> holders{0};              // writers holding the run
  std::atomic<bool> lossSaid{false};
  // The merge's own (housekeeping thread).
  bool eventOpen = false;
  uint64_t eventFirst = 0;
  uint64_t emitted = 0;
  uint64_t watermark = 0;
  int64_t lateHits = 0;
  Clock::time_point lastCoincidencePublish = Clock::now();
};

struct Entry {
  Run* run = nullptr;
  std::vector<uint8_t> data;
};

struct ChannelQueue {
  std::mutex mutex;
  std::condition_variable filled, drained;
  std::deque<Entry> entries;
  std::vector<std::vector<uint8_t>> spare;  // buffers to reuse
  size_t bytes = 0;                          // of the entries, the one being written included
  uint64_t taken = 0;                        // entries a writer has finished: its progress
};

}  // namespace

class Recorder {
 public:
  explicit Recorder(const RecordOptions& o)
      : o_(o), queues_(static_cast<size_t>(o.channels)), lost_(2 * static_cast<size_t>(o.channels)) {}
  int64_t lost(size_t i) const { return lost_[i].load(); }
  bool start();
  void* join(int channel);
  void block(void* token, int channel, const uint8_t* data, size_t bytes, const TsCounts& c);
  void leave(void* token, int channel);
  void stop();

 private:
  Run* beginRun();  // under mutex_
  int nextRunNumber();
  std::string settingsJson();
  void writerLoop(int channel);
  void processEntry(int channel, Entry& e);
  void publishBoard(Run* run, int channel, bool last);
  void housekeeperLoop();
  void mergeStep(Run* run, bool final);
  bool finishRun(Run* run);
  void sayLoss(Run* run, const std::string& why);
  void countLost(Run* run, int channel, size_t bytes);

  RecordOptions o_;
  std::vector<ChannelQueue> queues_;
  std::vector<std::atomic<int64_t>> lost_;  // per channel: blocks, bytes not recorded
  std::mutex mutex_;                       // runs_, current_ and the runs' joins
  std::list<std::unique_ptr<Run>> runs_;   // not yet ended and written
  Run* current_ = nullptr;
  int lastNumber_ = 0;                     // of the own counter
  bool homeProblemSaid_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

/* ------------------------------------------------------------------------ */
/* Numbers and names                                                         */
/* ------------------------------------------------------------------------ */

namespace {

constexpr const char* kCounterFile = "run-counter";

// The counter file of DIR: the last run number it gave, as text.
int readCounter(const std::string& dir) {
  int fd = open((dir + "/" + kCounterFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  long v = strtol(text, nullptr, 10);
  return v > 0 && v < 999999 ? static_cast<int>(v) : 0;
}

void writeCounter(const std::string& dir, int number) {
  std::string temp = dir + "/" + kCounterFile + ".tmp";
  std::string text = std::to_string(number) + "\n";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), (dir + "/" + kCounterFile).c_str()) == 0;
  if (!ok) {
    fprintf(stderr, "zivida-tsrecv: cannot keep the run counter in %s/%s: %s\n", dir.c_str(),
            kCounterFile, strerror(errno));
    unlink(temp.c_str());
  }
}

std::string runFileName(int number, int attempt) {
  char name[48];
  if (attempt == 0) snprintf(name, sizeof name, "run-%06d.h5", number);
  else snprintf(name, sizeof name, "run-%06d-%d.h5", number, attempt + 1);
  return name;
}

}  // namespace

int Recorder::nextRunNumber() {
  if (!o_.home.empty()) {
    NetVarInfo info;
    if (netvarOpenExisting() == 0 && netvarFind("DACQ_RunNumber", &info) &&
        info.kind == NetKind::Int) {
      return netGet(getNetIntMem("DACQ_RunNumber"));
    }
    if (!homeProblemSaid_) {
      fprintf(stderr,
              "zivida-tsrecv: no run number in the run directory %s; the runs are numbered by the "
              "counter in %s\n",
              o_.home.c_str(), o_.dir.c_str());
      homeProblemSaid_ = true;
    }
  }
  int stored = readCounter(o_.dir);
  int number = std::max(stored, lastNumber_) + 1;
  lastNumber_ = number;
  writeCounter(o_.dir, number);
  return number;
}

// The settings the run directory's store holds, as one JSON object; a
// NetVar that is not there is null (it is never created by reading it).
std::string Recorder::settingsJson() {
  if (o_.home.empty() || netvarOpenExisting() != 0) return "";
  std::string j = "{";
  bool first = true;
  for (const NetVarRow& s : kNetVars) {
    if (!s.isSetting()) continue;
    j += first ? "\n  " : ",\n  ";
    first = false;
    j += jsonQuote(s.name) + ": ";
    NetVarInfo info;
    if (!netvarFind(s.name, &info) || info.kind != s.kind) {
      j += "null";
    } else if (s.kind == NetKind::Int) {
      j += std::to_string(netGet(getNetIntMem(s.name)));
    } else {
      char text[kNetStringSize];
      if (readNetString(s.name, 0, 1, text, sizeof text) != 0) text[0] = '\0';
      j += jsonQuote(text);
    }
  }
  return j + "\n}";
}

/* ------------------------------------------------------------------------ */
/* Joining, blocks, leaving                                                  */
/* ------------------------------------------------------------------------ */

bool Recorder::start() {
  // DIR and its missing parents are made, as mkdir -p makes them.
  std::error_code error;
  std::filesystem::create_directories(o_.dir, error);
  if (error) {
    fprintf(stderr,
            "zivida-tsrecv: cannot create the record directory %s: %s; runs are not recorded "
            "until it can be\n",
            o_.dir.c_str(), error.message().c_str());
  }
  if (!o_.home.empty()) platformSetHome(o_.home);
  if (o_.chunkRows == 0) o_.chunkRows = kRecordChunkRows;
  if (o_.queueBytes == 0) o_.queueBytes = kRecordQueueBytes;
  for (int c = 1; c <= o_.channels; ++c) threads_.emplace_back([this, c] { writerLoop(c); });
  threads_.emplace_back([this] { housekeeperLoop(); });
  return true;
}

Run* Recorder::beginRun() {
  auto run = std::make_unique<Run>();
  const size_t n = static_cast<size_t>(o_.channels);
  run->number = nextRunNumber();
  run->tally = std::vector<ChannelTally>(n);
  run->rows.assign(n, BoardTotals{});
  run->delivered.assign(n, 0);
  run->channelLeft.assign(n, 0);
  if (o_.coincidenceTicks >= 0) run->merge.reset(new MergeBoard[n]);
  RunInfo info;
  info.runNumber = run->number;
  info.format = o_.format;
  info.startTime = isoNow();
  info.settingsJson = settingsJson();
  info.channels = o_.channels;
  info.compress = o_.compress;
  info.coincidence = o_.coincidenceTicks >= 0;
  info.coincidenceTicks = o_.coincidenceTicks;
  info.chunkRows = o_.chunkRows;
  info.groups = o_.groups;
  std::string error;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = o_.dir + "/" + runFileName(run->number, attempt);
    auto file = std::make_unique<RunFile>();
    int rc = file->create(path, info, &error);
    if (rc == 0) {
      if (attempt > 0)
        printf("run %d: %s exists already; recording to %s instead\n", run->number,
               runFileName(run->number, 0).c_str(), path.c_str());
      run->path = path;
      run->file = std::move(file);
      break;
    }
    if (rc == -2) break;
    error = "every name for run " + std::to_string(run->number) + " is taken";
  }
  if (run->file) {
    printf("run %d: recording to %s\n", run->number, run->path.c_str());
  } else {
    fprintf(stderr, "zivida-tsrecv: run %d is not recorded: %s\n", run->number, error.c_str());
    run->lossSaid = true;  // said here; the lost blocks are counted
  }
  fflush(stdout);
  Run* raw = run.get();
  runs_.push_back(std::move(run));
  return raw;
}

void* Recorder::join(int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A channel that joins again after it closed in this run begins the next
  // run: its data of the two runs are never mixed.
  if (current_ != nullptr && current_->channelLeft[static_cast<size_t>(channel - 1)]) {
    current_->retired = true;
    current_ = nullptr;
  }
  if (current_ == nullptr) current_ = beginRun();
  Run* run = current_;
  run->connections++;
  if (run->merge) {
    MergeBoard& m = run->merge[channel - 1];
    m.lastArrivalMs.store(steadyMs(), std::memory_order_relaxed);
    m.joined.store(true, std::memory_order_release);
  }
  return run;
}

void Recorder::leave(void* token, int channel) {
  Run* run = static_cast<Run*>(token);
  std::lock_guard<std::mutex> lock(mutex_);
  run->channelLeft[static_cast<size_t>(channel - 1)] = 1;
  if (--run->connections == 0) {
    run->ended.store(true, std::memory_order_release);
    if (current_ == run) current_ = nullptr;
  }
}

void Recorder::sayLoss(Run* run, const std::string& why) {
  if (run->lossSaid.exchange(true)) return;
  fprintf(stderr, "zivida-tsrecv: run %d: %s; what cannot be recorded is counted as lost\n",
          run->number, why.c_str());
}

void Recorder::countLost(Run* run, int channel, size_t bytes) {
  const size_t b = static_cast<size_t>(channel - 1);
  ChannelTally& t = run->tally[b];
  t.lostBlocks.fetch_add(1, std::memory_order_relaxed);
  t.lostBytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  lost_[2 * b].fetch_add(1, std::memory_order_relaxed);
  lost_[2 * b + 1].fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

void Recorder::block(void* token, int channel, const uint8_t* data, size_t bytes,
                     const TsCounts& c) {
  Run* run = static_cast<Run*>(token);
  ChannelTally& t = run->tally[static_cast<size_t>(channel - 1)];
  t.blocks.fetch_add(1, std::memory_order_relaxed);
  t.bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  t.sequenceErrors.fetch_add(c.sequence_errors, std::memory_order_relaxed);
  t.headerErrors.fetch_add(c.header_errors, std::memory_order_relaxed);
  t.formatErrors.fetch_add(c.format_errors, std::memory_order_relaxed);
  if (data == nullptr || bytes == 0) return;  // nothing decodable: not recorded
  if (!run->file) {
    countLost(run, channel, bytes);
    return;
  }
  ChannelQueue& q = queues_[static_cast<size_t>(channel - 1)];
  std::unique_lock<std::mutex> lock(q.mutex);
  // Wait for room only while the writer makes progress.
  uint64_t progress = q.taken;
  Clock::time_point since = Clock::now();
  while (q.bytes + bytes > o_.queueBytes && q.bytes > 0) {
    if (q.taken != progress) {
      progress = q.taken;
      since = Clock::now();
    } else if (msSince(since) >= kStallMs) {
      lock.unlock();
      countLost(run, channel, bytes);
      sayLoss(run, "the writer of channel " + std::to_string(channel) +
                       " fell behind (the disk does not keep up)");
      return;
    }
    q.drained.wait_for(lock, std::chrono::milliseconds(10));
  }
  Entry e;
  e.run = run;
  if (!q.spare.empty()) {
    e.data = std::move(q.spare.back());
    q.spare.pop_back();
  }
  e.data.assign(data, data + bytes);
  q.bytes += bytes;
  run->pending.fetch_add(1, std::memory_order_relaxed);
  q.entries.push_back(std::move(e));
  lock.unlock();
  q.filled.notify_one();
}

/* ------------------------------------------------------------------------ */
/* Writers                                                                   */
/* ------------------------------------------------------------------------ */

void Recorder::publishBoard(Run* run, int channel, bool last) {
  if (!run->file) return;
  Column* cols = run->file->boardColumns(channel);
  bool ok = true;
  for (int col = 0; col < kBoardColumns; ++col)
    if (!(kBoardColumnRows[col].format4Only && o_.format != 4)) ok = cols[col].publish() && ok;
  ok = run->file->flush(channel) && ok;
  if (!ok) sayLoss(run, "writing " + run->path + " failed: " + run->file->writeError());
  (void)last;
}

void Recorder::processEntry(int channel, Entry& e) {
  Run* run = e.run;
  const size_t b = static_cast<size_t>(channel - 1);
  Column* cols = run->file->boardColumns(channel);
  if (cols[kColTimestamp].failed()) {
    countLost(run, channel, e.data.size());
    return;
  }
  thread_local std::vector<uint64_t> times;
  times.clear();
  RowDecoder decoder(o_.format, o_.wordOrder, o_.groupBase);
  BoardTotals& t = run->rows[b];
  ++t.blocks;
  decoder.decode(e.data.data(), e.data.size(), cols, &t, run->merge ? &times : nullptr);
  run->delivered[b] = 1;
  if (run->merge && !times.empty()) {
    MergeBoard& m = run->merge[b];
    std::unique_lock<std::mutex> lock(m.mutex);
    // A board far ahead of a silent one waits here; the merge goes on
    // without the silent board once kHoldHits are held, so this ends.
    while (m.held.load(std::memory_order_relaxed) > static_cast<int64_t>(2 * kHoldHits) &&
           !stopping_.load(std::memory_order_relaxed))
      m.room.wait_for(lock, std::chrono::milliseconds(50));
    m.inbox.insert(m.inbox.end(), times.begin(), times.end());
    m.held.fetch_add(static_cast<int64_t>(times.size()), std::memory_order_relaxed);
    m.lastArrivalMs.store(steadyMs(), std::memory_order_relaxed);
  }
}

void Recorder::writerLoop(int channel) {
  ChannelQueue& q = queues_[static_cast<size_t>(channel - 1)];
  Run* held = nullptr;  // the run this writer holds (its board's columns)
  Clock::time_point lastPublish = Clock::now();
  auto letGo = [&] {
    if (held == nullptr) return;
    publishBoard(held, channel, true);
    if (held->merge) held->merge[channel - 1].finished.store(true, std::memory_order_release);
    held->holders.fetch_sub(1, std::memory_order_acq_rel);
    held = nullptr;
  };
  for (;;) {
    Entry e;
    bool got = false;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      if (q.entries.empty())
        q.filled.wait_for(lock, std::chrono::milliseconds(kWriterWaitMs));
      if (!q.entries.empty()) {
        e = std::move(q.entries.front());
        q.entries.pop_front();
        got = true;
      } else if (stopping_.load(std::memory_order_acquire) && held == nullptr) {
        return;
      }
    }
    if (got) {
      if (e.run != held) {
        letGo();  // the channel's blocks of that run are all written
        held = e.run;
        held->holders.fetch_add(1, std::memory_order_acq_rel);
      }
      if (held->file) processEntry(channel, e);
      held->pending.fetch_sub(1, std::memory_order_acq_rel);
      std::lock_guard<std::mutex> lock(q.mutex);
      q.bytes -= e.data.size();
      ++q.taken;
      if (q.spare.size() < 8) q.spare.push_back(std::move(e.data));
      q.drained.notify_all();
    } else if (held != nullptr && held->ended.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(q.mutex);
      bool empty = q.entries.empty();
      lock.unlock();
      if (empty) letGo();
    }
    if (held != nullptr && msSince(lastPublish) >= kPublishMs) {
      publishBoard(held, channel, false);
      lastPublish = Clock::now();
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Coincidences and the end of a run                                         */
/* ------------------------------------------------------------------------ */

// Emits merged hits while the order is known: the earliest waiting hit of
// all boards goes next when every board still in the run has a hit waiting.
// A board that has had nothing for kSilentMs is not waited for, and when a
// board holds kHoldHits the merge goes on without the empty ones; hits
// that come later than hits already emitted are late (counted) and go in
// as they come. final: nothing more comes, everything goes.
void Recorder::mergeStep(Run* run, bool final) {
  const int n = o_.channels;
  Column* out = run->file->coincidenceColumns();
  bool forced = final;
  for (int b = 0; b < n; ++b) {
    MergeBoard& m = run->merge[b];
    std::lock_guard<std::mutex> lock(m.mutex);
    m.queue.insert(m.queue.end(), m.inbox.begin(), m.inbox.end());
    m.inbox.clear();
    if (m.queue.size() >= kHoldHits) forced = true;
  }
  const int64_t now = steadyMs();
  for (;;) {
    int best = -1;
    bool wait = false;
    for (int b = 0; b < n; ++b) {
      MergeBoard& m = run->merge[b];
      if (m.queue.empty()) {
        if (!forced && m.joined.load(std::memory_order_acquire) &&
            !m.finished.load(std::memory_order_acquire) &&
            now - m.lastArrivalMs.load(std::memory_order_relaxed) < kSilentMs) {
          wait = true;
        }
        continue;
      }
      if (best < 0 || m.queue.front() < run->merge[best].queue.front()) best = b;
    }
    if (best < 0 || wait) break;
    MergeBoard& m = run->merge[best];
    const uint64_t t = m.queue.front();
    if (!run->eventOpen || t < run->eventFirst ||
        t - run->eventFirst > static_cast<uint64_t>(o_.coincidenceTicks)) {
      out[kColEventIndex].push<uint64_t>(run->emitted);
      run->eventOpen = true;
      run->eventFirst = t;
    }
    if (t < run->watermark) ++run->lateHits;
    else run->watermark = t;
    out[kColHitBoard].push<uint8_t>(static_cast<uint8_t>(best + 1));
    out[kColHitIndex].push<uint64_t>(m.nextRow);
    ++m.nextRow;
    ++run->emitted;
    m.queue.pop_front();
    if (m.held.fetch_sub(1, std::memory_order_relaxed) == static_cast<int64_t>(2 * kHoldHits) + 1)
      m.room.notify_all();
  }
  for (int b = 0; b < n; ++b) run->merge[b].room.notify_all();
}

bool Recorder::finishRun(Run* run) {
  const size_t n = static_cast<size_t>(o_.channels);
  std::vector<BoardTotals> totals(n);
  std::vector<bool> delivered(n);
  int64_t lostBlocks = 0, lostBytes = 0, hits = 0;
  for (size_t b = 0; b < n; ++b) {
    BoardTotals t = run->rows[b];
    const ChannelTally& c = run->tally[b];
    t.blocks = c.blocks.load();
    t.bytes = c.bytes.load();
    t.sequence_errors = c.sequenceErrors.load();
    t.header_errors = c.headerErrors.load();
    t.format_errors = c.formatErrors.load();
    t.lost_blocks = c.lostBlocks.load();
    t.lost_bytes = c.lostBytes.load();
    totals[b] = t;
    delivered[b] = run->delivered[b] != 0 || t.blocks > 0;
    lostBlocks += t.lost_blocks;
    lostBytes += t.lost_bytes;
    hits += t.hits;
  }
  if (!run->file) {
    if (lostBlocks > 0)
      fprintf(stderr, "zivida-tsrecv: run %d: %lld blocks (%lld bytes) were not recorded\n",
              run->number, static_cast<long long>(lostBlocks), static_cast<long long>(lostBytes));
    return false;
  }
  if (run->merge) {
    mergeStep(run, true);
    Column* out = run->file->coincidenceColumns();
    for (int col = 0; col < kCoincidenceColumns; ++col) out[col].publish();
  }
  std::string error;
  bool ok = run->file->finish(isoNow(), totals, delivered, run->lateHits, &error);
  if (ok) {
    printf("run %d: recorded to %s: %lld hits\n", run->number, run->path.c_str(),
           static_cast<long long>(hits));
  } else {
    fprintf(stderr, "zivida-tsrecv: run %d: %s is incomplete: %s\n", run->number,
            run->path.c_str(), error.c_str());
  }
  if (lostBlocks > 0)
    fprintf(stderr, "zivida-tsrecv: run %d: %lld blocks (%lld bytes) were not recorded\n",
            run->number, static_cast<long long>(lostBlocks), static_cast<long long>(lostBytes));
  fflush(stdout);
  return ok;
}

void Recorder::housekeeperLoop() {
  for (;;) {
    std::vector<Run*> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& r : runs_) live.push_back(r.get());
    }
    bool allDone = live.empty();
    for (Run* run : live) {
      bool ended = run->ended.load(std::memory_order_acquire);
      bool free = ended && run->pending.load(std::memory_order_acquire) == 0 &&
                  run->holders.load(std::memory_order_acquire) == 0;
      if (run->merge && run->file && !free) {
        mergeStep(run, false);
        if (msSince(run->lastCoincidencePublish) >= kPublishMs) {
          Column* out = run->file->coincidenceColumns();
          for (int col = 0; col < kCoincidenceColumns; ++col) out[col].publish();
          run->file->flush(0);
          run->lastCoincidencePublish = Clock::now();
        }
      }
      if (!free) continue;
      finishRun(run);
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.remove_if([run](const std::unique_ptr<Run>& r) { return r.get() == run; });
    }
    if (allDone && stopping_.load(std::memory_order_acquire)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kHousekeepingMs));
  }
}

void Recorder::stop() {
  {
    // Every run ends: its connections count as closed.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : runs_) {
      r->connections = 0;
      r->ended.store(true, std::memory_order_release);
    }
    current_ = nullptr;
  }
  stopping_.store(true, std::memory_order_release);
  for (ChannelQueue& q : queues_) q.filled.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

/* ------------------------------------------------------------------------ */
/* Interface                                                                 */
/* ------------------------------------------------------------------------ */

RecordOptions recordOptions(const TsrecvOptions& o) {
  RecordOptions r;
  r.dir = o.recordDir;
  r.home = o.home;
  r.compress = o.compress;
  r.coincidenceTicks = o.coincidenceTicks;
  r.format = o.format;
  r.wordOrder = o.wordOrder;
  r.groupBase = o.groupBase;
  r.channels = o.channels;
  if (!o.nodes.empty()) r.groups = recordBoardGroups(o.port, o.channels, o.nodes);
  r.chunkRows = static_cast<uint64_t>(o.chunkRows);
  r.quiet = o.quiet;
  return r;
}

Recorder* recorderStart(const RecordOptions& options) {
  auto* r = new Recorder(options);
  if (!r->start()) {
    delete r;
    return nullptr;
  }
  return r;
}

void* recorderJoin(Recorder* r, int channel) { return r->join(channel); }

void recorderBlock(Recorder* r, void* token, int channel, const uint8_t* data, size_t bytes,
                   const TsCounts& blockCounts) {
  r->block(token, channel, data, bytes, blockCounts);
}

void recorderLeave(Recorder* r, void* token, int channel) { r->leave(token, channel); }

void recorderStop(Recorder* r, std::vector<int64_t>* lost) {
  r->stop();
  for (size_t i = 0; i < lost->size(); ++i) (*lost)[i] = r->lost(i);
  delete r;
}
