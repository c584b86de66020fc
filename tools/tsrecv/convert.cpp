// tools/tsrecv/convert.cpp: --convert, stored data into the run file
// layout.
//
// Two kinds of input:
//   - what --out wrote: channel-C.dat, the data areas of channel C's blocks
//     one after the other, each through its EndOfBlock marker; the blocks
//     are found with the receiver's own checks and decoded as recording
//     decodes them (board C; a file of another name is board 1, 2, ... in
//     the order given);
//   - a raw data storage file with its run record FILE.json beside it: the
//     board blocks as read. They are decoded by readout itself, as
//     zivida-dacq decodes them, from the simulated crate replaying the file
//     (sim replay=FILE) with the settings of the record: format, group
//     words and bases, time ordering, word order, trace suppression, data
//     option. The NetVars the board sequences read are set in a run
//     directory of the converter's own, made for the conversion and removed
//     after it; nothing is written beside the input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "services/services.h"
#include "services/settings.h"
#include "sim/sim.h"
#include "tools/tsrecv/record.h"

namespace {

bool readWhole(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The board of an --out file: C of channel-C.dat, else 0.
int boardOfName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  int c = 0;
  char tail[8] = {};
  if (sscanf(name.c_str(), "channel-%d.%4s", &c, tail) == 2 && std::string(tail) == "dat" &&
      c >= 1 && c <= kTsMaxChannels)
    return c;
  return 0;
}

// One input as decoded: the board it fills.
struct Input {
  std::string path;
  int board = 0;
  bool raw = false;
  JsonValue record;
};

// Decodes --out data: block after block through its marker.
bool convertOut(const RecordOptions& o, const std::string& data, const Input& in, Column* cols,
                BoardTotals* t, std::vector<uint64_t>* times) {
  RowDecoder decoder(o.format, o.wordOrder, o.groupBase);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    TsCounts c;
    int64_t end = o.format == 4 ? tsDecodeFormat4(p, left, o.wordOrder, &c) : tsDecodeFormat3(p, left, &c);
    if (end < 0) {
      fprintf(stderr, "zivida-tsrecv: %s: the data at byte %zu do not decode to an EndOfBlock marker\n",
              in.path.c_str(), data.size() - left);
      return false;
    }
    decoder.decode(p, static_cast<size_t>(end), cols, t, times);
    ++t->blocks;
    t->bytes += end;
    p += end;
    left -= static_cast<size_t>(end);
  }
  return true;
}

const JsonValue* member(const JsonValue& v, const char* name) { return v.find(name); }

// An integer member, otherwise when absent, null or not a whole number in
// the int32 range.
int64_t intMember(const JsonValue& v, const char* name, int64_t otherwise) {
  const JsonValue* m = member(v, name);
  if (m == nullptr || m->type != JsonValue::Type::Number || !m->integer) return otherwise;
  return m->whole >= INT32_MIN && m->whole <= INT32_MAX ? m->whole : otherwise;
}

// A private run directory for the board sequences' NetVars.
struct TempHome {
  std::string dir;
  ~TempHome() {
    if (dir.empty()) return;
    netvarClose();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Decodes a raw data storage file through readout, on the replaying crate.
bool convertRaw(const RecordOptions& o, const Input& in, Column* cols, BoardTotals* t,
                std::vector<uint64_t>* times, int* format) {
  const JsonValue* settingsValue = member(in.record, "settings");
  const JsonValue* settings =
      settingsValue != nullptr && settingsValue->type == JsonValue::Type::Object ? settingsValue : nullptr;
  *format = static_cast<int>(intMember(in.record, "format", o.format));
  if (*format != 3 && *format != 4) {
    fprintf(stderr, "zivida-tsrecv: %s.json: format %d is neither 3 nor 4\n", in.path.c_str(), *format);
    return false;
  }
  TempHome home;
  char pattern[] = "/tmp/zivida-convert-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    fprintf(stderr, "zivida-tsrecv: cannot make a run directory for the conversion: %s\n",
            strerror(errno));
    return false;
  }
  home.dir = pattern;
  platformSetHome(home.dir);
  // Only the record's integer settings that are rows of the NetVar table
  // (a hostile record names nothing else into the store).
  if (settings != nullptr && settings->type == JsonValue::Type::Object) {
    for (const NetVarRow& row : kNetVars) {
      if (!row.isSetting() || row.kind != NetKind::Int) continue;
      const JsonValue* v = settings->find(row.name);
      if (v != nullptr && v->type == JsonValue::Type::Number && v->integer &&
          v->whole >= INT32_MIN && v->whole <= INT32_MAX)
        assignNetInt(row.name, 0, 1, static_cast<int>(v->whole));
    }
  }
  const std::string sim = "boards=1,replay=" + in.path;
  if (simConfigure(sim.c_str()) != 0) return false;
  deviceSetPort(simPort());
  // The board sequences print their register traces: not for this console.
  fflush(stdout);
  int saved = dup(1);
  FILE* devnull = fopen("/dev/null", "w");
  if (devnull != nullptr) dup2(fileno(devnull), 1);
  settingsUseLocalCells();  // the live NetVars the sequences touch: cells of this process
  readoutReset();
  setupBoards();
  ReadoutSettings r = readoutSettings();
  r.format = *format;
  r.useGroup = settings ? static_cast<int32_t>(intMember(*settings, "DACQ_UseGroup", 0)) : 0;
  r.groupBase = boardSettings().groupBase;
  r.syncGroupBase = boardSettings().syncGroupBase;
  readoutSetSettings(r);
  goBoards();
  readoutTakeRunSettings(1);
  bool ok = boardInRun(1);
  if (ok) {
    readoutBeginRun(1);
    armBoard(1);
  }
  RowDecoder decoder(*format, boardSettings().korveWordOrder, r.groupBase == 0 ? 1 : r.groupBase);
  std::vector<uint8_t> batch;
  auto decodeBatch = [&] {
    if (batch.empty()) return;
    uint8_t marker[4];
    putLE32(marker, *format == 4 ? format4::kEndOfBlock : format3::kEndOfBlock);
    batch.insert(batch.end(), marker, marker + 4);
    decoder.decode(batch.data(), batch.size(), cols, t, times);
    ++t->blocks;
    t->bytes += static_cast<int64_t>(batch.size());
    batch.clear();
  };
  for (int idle = 0; ok && idle < 200;) {
    readoutBeginEvent(1);
    if (!pollBoard(1)) {
      ++idle;
      continue;
    }
    idle = 0;
    dacq_readout(1);
    const int32_t units = readoutFinishEvent(1);
    if (units == 0) continue;
    readoutCountEvent(1);
    const uint8_t* e = eventUnit(1, 0);
    if (*format == 3) {
      uint8_t head[4];
      putLE32(head, format3::eventHeader(static_cast<uint32_t>(units)));
      batch.insert(batch.end(), head, head + 4);
    }
    batch.insert(batch.end(), e, e + 4 * static_cast<size_t>(units));
    if (batch.size() > 60000) decodeBatch();
  }
  decodeBatch();
  stopBoards();
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (devnull != nullptr) fclose(devnull);
  deviceSetPort(nullptr);
  if (!ok) fprintf(stderr, "zivida-tsrecv: %s: the replayed board did not start\n", in.path.c_str());
  return ok;
}

}  // namespace

int recordConvert(const ConvertOptions& c) {
  const RecordOptions& o = c.record;
  std::vector<Input> inputs;
  int next = 1;
  for (const std::string& path : c.inputs) {
    Input in;
    in.path = path;
    std::string text;
    if (readWhole(path + ".json", &text)) {
      std::string error;
      if (!jsonParse(text, &in.record, &error)) {
        fprintf(stderr, "zivida-tsrecv: %s.json is not a run record: %s\n", path.c_str(), error.c_str());
        return 2;
      }
      const JsonValue* boards = member(in.record, "boards");
      if (boards == nullptr || boards->type != JsonValue::Type::Array || boards->items.size() != 1) {
        fprintf(stderr,
                "zivida-tsrecv: %s holds the blocks of several boards interleaved (or none); "
                "record one board alone to convert it\n",
                path.c_str());
        return 2;
      }
      in.raw = true;
      in.board = static_cast<int>(intMember(boards->items[0], "board", next));
    } else {
      in.board = boardOfName(path);
      if (in.board == 0) in.board = next;
    }
    if (in.board < 1 || in.board > kTsMaxChannels) {
      fprintf(stderr, "zivida-tsrecv: %s: board %d is out of range\n", path.c_str(), in.board);
      return 2;
    }
    for (const Input& other : inputs) {
      if (other.board == in.board) {
        fprintf(stderr, "zivida-tsrecv: %s and %s are both board %d\n", other.path.c_str(),
                path.c_str(), in.board);
        return 2;
      }
    }
    next = in.board + 1;
    inputs.push_back(std::move(in));
  }
  int format = o.format;
  for (const Input& in : inputs)
    if (in.raw) format = static_cast<int>(intMember(in.record, "format", format));
  int channels = 1;
  for (const Input& in : inputs) channels = std::max(channels, in.board);

  RunInfo info;
  info.format = format;
  info.channels = channels;
  info.compress = o.compress;
  info.coincidence = false;
  info.chunkRows = o.chunkRows != 0 ? o.chunkRows : kRecordChunkRows;
  for (const Input& in : inputs) {
    if (!in.raw) continue;
    info.runNumber = static_cast<int>(intMember(in.record, "run_number", 0));
    const JsonValue* start = member(in.record, "start_time");
    if (start != nullptr && start->type == JsonValue::Type::String) info.startTime = start->text;
  }
  RunFile file;
  std::string error;
  int rc = file.create(c.to, info, &error);
  if (rc == -1) {
    fprintf(stderr, "zivida-tsrecv: %s exists already; it is not overwritten\n", c.to.c_str());
    return 1;
  }
  if (rc != 0) {
    fprintf(stderr, "zivida-tsrecv: %s\n", error.c_str());
    return 1;
  }
  std::vector<BoardTotals> totals(static_cast<size_t>(channels));
  std::vector<bool> delivered(static_cast<size_t>(channels), false);
  bool ok = true;
  for (const Input& in : inputs) {
    Column* cols = file.boardColumns(in.board);
    BoardTotals* t = &totals[static_cast<size_t>(in.board - 1)];
    if (in.raw) {
      int f = format;
      ok = convertRaw(o, in, cols, t, nullptr, &f) && ok;
    } else {
      std::string data;
      if (!readWhole(in.path, &data)) {
        fprintf(stderr, "zivida-tsrecv: cannot read %s: %s\n", in.path.c_str(), strerror(errno));
        return 1;
      }
      ok = convertOut(o, data, in, cols, t, nullptr) && ok;
    }
    delivered[static_cast<size_t>(in.board - 1)] = true;
    for (int col = 0; col < kBoardColumns; ++col)
      if (!(kBoardColumnRows[col].format4Only && format != 4)) cols[col].publish();
  }
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stop[32];
  strftime(stop, sizeof stop, "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (!ok) {
    // Nothing half converted stays behind under the name asked for.
    file.finish(stop, totals, delivered, 0, &error);
    unlink(c.to.c_str());
    return 2;
  }
  if (!file.finish(stop, totals, delivered, 0, &error)) {
    fprintf(stderr, "zivida-tsrecv: %s\n", error.c_str());
    return 1;
  }
  int64_t hits = 0;
  for (const BoardTotals& t : totals) hits += t.hits;
  printf("converted %zu file%s to %s: %lld hits\n", inputs.size(), inputs.size() == 1 ? "" : "s",
         c.to.c_str(), static_cast<long long>(hits));
  return 0;
}
