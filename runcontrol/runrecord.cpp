// runcontrol/runrecord.cpp: the run number, the end-of-run summary and the
// run record.
//
// Every start raises DACQ_RunNumber by one (the run control may set it
// between runs to choose the next number). Every stop of a run prints and
// logs one summary line ("ZIVIDA run N stopped after T s: H hits, B blocks
// sent, L lost").
//
// While raw data storage has a file open, the record FILE.json beside it
// lists every run whose blocks the file holds: number, start and stop time,
// the boards with the trace length and readout width the start sequence
// read from them, the output format and every setting (services/settings.h)
// as the NetVar store held it at the start, and at the stop the totals of
// each board (hits, blocks and bytes sent, blocks lost, failed controls).
// It is written when the file is opened and at every start and stop while
// the file stays open. The top-level "boards" are those of the last run
// started: a replay of the file (ZIVIDA_SIM replay=FILE) takes trace and
// width from them.
//
// The record is written into the directory raw data storage created the
// file in (its descriptor, readout.h), as a new temporary file renamed over
// FILE.json: a reader never finds half a record, and no link or planted
// name makes the program write anywhere else.
//
// Main thread only (the start, stop, reset and raw-storage actions).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boardcontrol/boardcontrol.h"
#include "formats/formats.h"
#include "output/output.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

// One run of the open raw data file.
struct RecordedRun {
  int32_t number = 0;
  time_t start = 0;
  time_t stop = 0;           // 0 while it goes
  bool openedDuring = false; // the file was opened while the run went
  std::string layout;        // "format" and "boards" of its start, as JSON members
  std::string settings;      // the settings at its start, a JSON object
  std::string totals;        // at its stop, a JSON object; "" before
};

// The program's run (whatever the raw data storage).
struct ProgramRun {
  int32_t number = 0;
  int64_t startNs = 0;
  time_t start = 0;
  time_t stop = 0;     // when the run state left 2 (stop or reset); 0 while going
  bool going = false;  // started, its totals not yet taken
  int32_t controlFailures[kMaxBoards + 1] = {};  // boardControlFailures at the start
  int64_t stopNs = 0;
};

struct RunRecord {
  std::string rawPath;             // the open raw data file, "" when none
  std::vector<RecordedRun> runs;   // of the open file, oldest first
  std::string lastLayout;          // of the last start, for the top level
  ProgramRun run;
  int32_t failuresBeforeStart[kMaxBoards + 1] = {};  // boardControlFailures before a start
};
RunRecord gRecord;

std::string isoTime(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A setting's value as JSON; null when the store does not hold it (never
// created here: reading a missing NetVar would create it).
std::string settingJson(const NetVarRow& s) {
  NetVarInfo info;
  if (!netvarFind(s.name, &info) || info.kind != s.kind) return "null";
  if (s.kind == NetKind::Int) return std::to_string(netGet(getNetIntMem(s.name)));
  char text[kNetStringSize];
  if (readNetString(s.name, 0, 1, text, sizeof text) != 0) text[0] = '\0';
  return jsonQuote(text);
}

std::string settingsJson(const char* indent) {
  std::string j = "{";
  bool first = true;
  for (const NetVarRow& s : kNetVars) {
    if (!s.isSetting()) continue;
    j += first ? "\n" : ",\n";
    first = false;
    j += std::string(indent) + "  " + jsonQuote(s.name) + ": " + settingJson(s);
  }
  return j + "\n" + indent + "}";
}

bool present(int b) { return gBoards.DeviceHandleTable[b] != kInvalidDeviceHandle; }

// "format" and "boards" as the last start read them; started false: the
// boards without layout (no start yet).
std::string layoutJson(bool started, const char* indent) {
  std::string in = indent;
  std::string j = in + "\"format\": " + std::to_string(readoutFormat()) + ",\n";
  j += in + "\"boards\": [";
  bool first = true;
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (!present(b)) continue;
    j += first ? "\n" : ",\n";
    first = false;
    j += in + "  {\"board\": " + std::to_string(b);
    // Trace length and width are what the last start read from the board.
    if (started && !gBoards.BoardRefused[b]) {
      j += ", \"trace_length\": " + std::to_string(gBoards.TraceLength[b]) +
           ", \"readout_width\": " + std::to_string(gBoards.ReadoutWidth[b]) + "}";
    } else {
      j += ", \"trace_length\": null, \"readout_width\": null}";
    }
  }
  j += first ? "]" : "\n" + in + "]";
  return j;
}

std::string runJson(const RecordedRun& r) {
  std::string j = "    {\n";
  j += "      \"run_number\": " + std::to_string(r.number) + ",\n";
  j += "      \"start_time\": " + jsonQuote(isoTime(r.start)) + ",\n";
  j += "      \"stop_time\": " + (r.stop != 0 ? jsonQuote(isoTime(r.stop)) : "null") + ",\n";
  j += "      \"file_opened_during_run\": " + std::string(r.openedDuring ? "true" : "false") + ",\n";
  j += r.layout + ",\n";
  j += "      \"settings\": " + r.settings + ",\n";
  j += "      \"totals\": " + (r.totals.empty() ? "null" : r.totals) + "\n";
  return j + "    }";
}

std::string recordText() {
  const ProgramRun& run = gRecord.run;
  std::string j = "{\n";
  j += "  \"program\": " + jsonQuote(std::string("zivida-dacq ") + ZIVIDA_VERSION) + ",\n";
  j += "  \"raw_file\": " + jsonQuote(gRecord.rawPath) + ",\n";
  j += "  \"block_bytes\": " + std::to_string(kBlockBytes) + ",\n";
  j += "  \"written\": " + jsonQuote(isoTime(time(nullptr))) + ",\n";
  if (!gRecord.runs.empty()) {
    j += "  \"run_number\": " + std::to_string(gRecord.runs.back().number) + ",\n";
    j += "  \"start_time\": " + jsonQuote(isoTime(gRecord.runs.back().start)) + ",\n";
  } else {
    j += "  \"run_number\": null,\n  \"start_time\": null,\n";
  }
  j += (gRecord.lastLayout.empty() ? layoutJson(run.number != 0, "  ") : gRecord.lastLayout) +
       ",\n";
  j += "  \"settings\": " + settingsJson("  ") + ",\n";
  j += "  \"runs\": [";
  for (size_t i = 0; i < gRecord.runs.size(); ++i)
    j += (i == 0 ? "\n" : ",\n") + runJson(gRecord.runs[i]);
  j += gRecord.runs.empty() ? "]\n" : "\n  ]\n";
  return j + "}\n";
}

// Writes the whole text to fd; 0, or the errno of the failure.
int writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes the record beside the open raw file, in its directory: to
// FILE.json.tmp (a new file, no link followed), then renamed over FILE.json.
void writeRecord() {
  int dir = rawStorageDirectory();
  if (gRecord.rawPath.empty() || dir < 0) return;
  std::string leaf = std::string(rawStorageLeaf()) + ".json";
  std::string temp = leaf + ".tmp";
  std::string text = recordText();
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && attempt == 0) unlinkat(dir, temp.c_str(), 0);  // a crash's
  }
  int failure = fd < 0 ? errno : writeAll(fd, text);
  if (fd >= 0 && close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) failure = errno;
  if (failure != 0) {
    if (fd >= 0) unlinkat(dir, temp.c_str(), 0);
    errno = failure;
    char what[160];
    snprintf(what, sizeof what, "Run record %.120s.json", gRecord.rawPath.c_str());
    reportSystemError(what);
  }
}

// The record entry of a run of the open file.
RecordedRun entryOfRun(bool openedDuring) {
  RecordedRun r;
  r.number = gRecord.run.number;
  r.start = gRecord.run.start;
  r.openedDuring = openedDuring;
  r.layout = layoutJson(true, "      ");
  r.settings = settingsJson("      ");
  return r;
}

}  // namespace

int32_t advanceRunNumber() {
  int current = 0;
  readNetInt(netName("DACQ_RunNumber"), 0, 1, &current);
  int32_t next = current >= 0 && current < INT32_MAX ? current + 1 : 1;
  assignNetInt(netName("DACQ_RunNumber"), 0, 1, next);
  return next;
}

void runRecordStarting() {
  for (int b = 1; b <= kMaxBoards; ++b) gRecord.failuresBeforeStart[b] = boardControlFailures(b);
}

void runRecordStarted(int32_t runNumber) {
  ProgramRun& run = gRecord.run;
  run = ProgramRun{};
  run.number = runNumber;
  run.start = time(nullptr);
  run.startNs = platformNowNs();
  run.going = true;
  for (int b = 1; b <= kMaxBoards; ++b) run.controlFailures[b] = gRecord.failuresBeforeStart[b];
  char message[96];
  snprintf(message, sizeof message, "%s run %d started", kProgramName, runNumber);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassInfo, 0, message);
  gRecord.lastLayout = layoutJson(true, "  ");
  assignNetString(netName("DACQ_SpectraFile"), "");  // an export names the file of this run
  if (!gRecord.rawPath.empty()) {
    gRecord.runs.push_back(entryOfRun(false));
    writeRecord();
  }
}

void runRecordEnding() {
  ProgramRun& run = gRecord.run;
  if (!run.going || run.stop != 0) return;
  run.stop = time(nullptr);
  run.stopNs = platformNowNs();
}

bool runRecordStopped(char* summary, size_t size) {
  ProgramRun& run = gRecord.run;
  if (!run.going) return false;
  runRecordEnding();
  run.going = false;
  uint64_t hits = 0, sent = 0, lost = 0;
  std::string boards;
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (!present(b)) continue;
    const uint64_t h = readoutBoardHits(b);
    const OutputTotals t = outputTotals(b);
    const int32_t failed = boardControlFailures(b) - run.controlFailures[b];
    hits += h;
    sent += t.blocksSent;
    lost += t.blocksLost;
    boards += boards.empty() ? "\n" : ",\n";
    boards += "          {\"board\": " + std::to_string(b) + ", \"hits\": " + std::to_string(h) +
              ", \"blocks_sent\": " + std::to_string(t.blocksSent) +
              ", \"bytes_sent\": " + std::to_string(t.bytesSent) +
              ", \"blocks_lost\": " + std::to_string(t.blocksLost) +
              ", \"failed_controls\": " + std::to_string(failed) + "}";
  }
  const double seconds = static_cast<double>(run.stopNs - run.startNs) / 1e9;
  boundedFormat(summary, size,
                "%s run %d stopped after %.1f s: %" PRIu64 " hits, %" PRIu64 " blocks sent, %" PRIu64
                " lost",
                kProgramName, run.number, seconds, hits, sent, lost);
  printf("%s\n", summary);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassInfo, 0, summary);
  if (!gRecord.runs.empty() && gRecord.runs.back().number == run.number &&
      gRecord.runs.back().totals.empty()) {
    RecordedRun& r = gRecord.runs.back();
    r.stop = run.stop;
    char secondsText[32];
    snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
    // The spectra exported for this run by its stop (zivida-ctl spectrum
    // export --h5 names the file in DACQ_SpectraFile), or null.
    char spectra[kNetStringSize] = "";
    if (readNetString(netName("DACQ_SpectraFile"), 0, 1, spectra, sizeof spectra) != 0) spectra[0] = '\0';
    r.totals = "{\n        \"seconds\": " + std::string(secondsText) + ",\n        \"spectra_file\": " +
               (spectra[0] ? jsonQuote(spectra) : std::string("null")) + ",\n        \"hits\": " +
               std::to_string(hits) + ",\n        \"blocks_sent\": " + std::to_string(sent) +
               ",\n        \"blocks_lost\": " + std::to_string(lost) +
               ",\n        \"boards\": [" + boards + (boards.empty() ? "]" : "\n        ]") +
               "\n      }";
    writeRecord();
  }
  return true;
}

void runRecordOpened(const char* rawPath) {
  gRecord.rawPath = rawPath ? rawPath : "";
  gRecord.runs.clear();
  // Opened while a run goes: the file holds the rest of that run.
  if (gRecord.run.going && gRecord.run.stop == 0) gRecord.runs.push_back(entryOfRun(true));
  writeRecord();
}

void runRecordClosed() {
  gRecord.rawPath.clear();
  gRecord.runs.clear();
}
