// runcontrol/runrecord.cpp: the run number and the run record.
//
// Every start raises DACQ_RunNumber by one (the run control may set it
// between runs to choose the next number). While raw data storage has a
// file open, the record FILE.json beside it says how its blocks were taken:
// run number and start time, the boards with the trace length and readout
// width the start sequence read from them, the output format and every
// setting (services/settings.h) as the NetVar store holds it. It is written
// when the file is opened and again at every start while the file stays
// open, so it describes the run whose blocks the file holds last; a replay
// of the file (ZIVIDA_SIM replay=FILE) takes trace and width from it.
//
// Main thread only (the start and raw-storage actions).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boardcontrol/boardcontrol.h"
#include "formats/formats.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

struct RunRecord {
  std::string rawPath;   // the open raw data file, "" when none
  int32_t runNumber = 0; // of the last start, 0 before the first
  time_t startTime = 0;  // of the last start, 0 before the first
  bool started = false;  // a start happened since the program began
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

std::string recordText() {
  std::string j = "{\n";
  j += "  \"program\": " + jsonQuote(std::string("zivida-dacq ") + ZIVIDA_VERSION) + ",\n";
  j += "  \"raw_file\": " + jsonQuote(gRecord.rawPath) + ",\n";
  j += "  \"block_bytes\": " + std::to_string(kBlockBytes) + ",\n";
  j += "  \"written\": " + jsonQuote(isoTime(time(nullptr))) + ",\n";
  if (gRecord.started) {
    j += "  \"run_number\": " + std::to_string(gRecord.runNumber) + ",\n";
    j += "  \"start_time\": " + jsonQuote(isoTime(gRecord.startTime)) + ",\n";
  } else {
    j += "  \"run_number\": null,\n  \"start_time\": null,\n";
  }
  j += "  \"format\": " + std::to_string(readoutFormat()) + ",\n";
  j += "  \"boards\": [";
  bool first = true;
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (gBoards.DeviceHandleTable[b] == kInvalidDeviceHandle) continue;
    j += first ? "\n" : ",\n";
    first = false;
    j += "    {\"board\": " + std::to_string(b);
    // Trace length and width are what the last start read from the board.
    if (gRecord.started && !gBoards.BoardRefused[b]) {
      j += ", \"trace_length\": " + std::to_string(gBoards.TraceLength[b]) +
           ", \"readout_width\": " + std::to_string(gBoards.ReadoutWidth[b]) + "}";
    } else {
      j += ", \"trace_length\": null, \"readout_width\": null}";
    }
  }
  j += first ? "],\n" : "\n  ],\n";
  j += "  \"settings\": {";
  bool firstSetting = true;
  for (const NetVarRow& s : kNetVars) {
    if (!s.isSetting()) continue;
    j += firstSetting ? "\n" : ",\n";
    firstSetting = false;
    j += "    " + jsonQuote(s.name) + ": " + settingJson(s);
  }
  j += "\n  }\n}\n";
  return j;
}

// Writes the record beside the open raw file: to FILE.json.tmp, then
// renamed over FILE.json, so a reader never finds half a record.
void writeRecord() {
  if (gRecord.rawPath.empty()) return;
  std::string path = gRecord.rawPath + ".json";
  std::string temp = path + ".tmp";
  std::string text = recordText();
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && attempt == 0) unlink(temp.c_str());  // left by a crash
  }
  int failure = fd < 0 ? errno : 0;
  size_t done = 0;
  while (failure == 0 && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = n < 0 ? errno : ENOSPC;
    else done += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    if (fd >= 0) unlink(temp.c_str());
    errno = failure;
    char what[160];
    snprintf(what, sizeof what, "Run record %.120s", path.c_str());
    reportSystemError(what);
  }
}

}  // namespace

int32_t advanceRunNumber() {
  int current = 0;
  readNetInt("DACQ_RunNumber", 0, 1, &current);
  int32_t next = current >= 0 && current < INT32_MAX ? current + 1 : 1;
  assignNetInt("DACQ_RunNumber", 0, 1, next);
  return next;
}

void runRecordStarted(int32_t runNumber) {
  gRecord.runNumber = runNumber;
  gRecord.startTime = time(nullptr);
  gRecord.started = true;
  char message[96];
  snprintf(message, sizeof message, "%s run %d started", kProgramName, runNumber);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassInfo, 0, message);
  writeRecord();
}

void runRecordOpened(const char* rawPath) {
  gRecord.rawPath = rawPath ? rawPath : "";
  writeRecord();
}

void runRecordClosed() { gRecord.rawPath.clear(); }
