// sim/simgen.cpp: the ZIVIDA_SIM parser and the block maker of the
// simulated crate.
#include "sim/simgen.h"

#include "platform/json.h"
#include "platform/number.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simgen {

/* ------------------------------------------------------------------------ */
/* Configuration text                                                        */
/* ------------------------------------------------------------------------ */

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// A decimal or 0x hex number without sign, within [lo, hi].
bool parseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
  return parseUnsigned(text, lo, hi, out);
}

bool parseList(const std::string& text, uint64_t lo, uint64_t hi, bool ranges,
               std::vector<uint64_t>* out) {
  for (const std::string& item : split(text, ':')) {
    size_t dash = ranges ? item.find('-') : std::string::npos;
    uint64_t a, b;
    if (dash != std::string::npos) {
      if (!parseNumber(item.substr(0, dash), lo, hi, &a) ||
          !parseNumber(item.substr(dash + 1), lo, hi, &b) || b < a)
        return false;
      for (uint64_t v = a; v <= b; ++v) out->push_back(v);
    } else {
      if (!parseNumber(item, lo, hi, &a)) return false;
      out->push_back(a);
    }
  }
  return true;
}

// A number outside its range or not a number: the one error text of every
// number the tools read.
int badNumber(const std::string& key, const std::string& value, uint64_t lo, uint64_t hi) {
  fprintf(stderr, "ZIVIDA_SIM: %s: %s\n", key.c_str(), numberErrorUnsigned(value, lo, hi).c_str());
  return -1;
}

int badValue(const std::string& key, const std::string& value, const char* expected) {
  fprintf(stderr, "ZIVIDA_SIM: bad value '%s' for %s (expected %s)\n", value.c_str(),
          key.c_str(), expected);
  return -1;
}

// A decimal number within [lo, hi] (lo itself allowed when loOpen is false).
bool parseDecimal(const std::string& text, double lo, double hi, bool loOpen, double* out) {
  if (text.empty() || text.size() > 64) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v > hi || v < lo || (loOpen && v == lo))
    return false;
  *out = v;
  return true;
}

// peaks=MEAN:SIGMA[:WEIGHT]/...: up to kMaxLines Gaussian lines of the first
// trailer value (0 to 32767).
int applyPeaks(BoardConfig* c, const std::string& key, const std::string& value) {
  std::vector<std::string> lines = split(value, '/');
  if (lines.size() > static_cast<size_t>(kMaxLines))
    return badValue(key, value, "at most 16 lines MEAN:SIGMA:WEIGHT separated by '/'");
  int n = 0;
  for (const std::string& text : lines) {
    std::vector<std::string> f = split(text, ':');
    Line l;
    if ((f.size() != 2 && f.size() != 3) || !parseDecimal(f[0], 0, 32767, false, &l.mean) ||
        !parseDecimal(f[1], 0, 32767, true, &l.sigma) ||
        (f.size() == 3 && !parseDecimal(f[2], 0, 1e9, true, &l.weight)))
      return badValue(key, value,
                      "lines MEAN:SIGMA:WEIGHT separated by '/' (mean 0 to 32767, sigma and "
                      "weight above 0)");
    c->lines[n++] = l;
  }
  c->lineCount = n;
  return 0;
}

// The detector-like keys. 0, 1 when the key is not one of them, -1 bad value.
int applyDetectorKey(BoardConfig* c, const std::string& key, const std::string& value) {
  if (key == "peaks") return applyPeaks(c, key, value);
  if (key == "background") {
    std::vector<std::string> f = split(value, ':');
    double scale = 0;
    if (f.size() > 2 || !parseDecimal(f[0], 0, 1, false, &c->background) ||
        (f.size() == 2 && !parseDecimal(f[1], 0, 32767, true, &scale)))
      return badValue(key, value, "a fraction 0 to 1, optionally :MEAN in cells");
    c->backgroundScale = scale;
    return 0;
  }
  if (key == "pulse") {
    std::vector<std::string> f = split(value, ':');
    if (f.size() != 3 || !parseDecimal(f[0], 0, 4096, true, &c->rise) ||
        !parseDecimal(f[1], 0, 65536, true, &c->decay) ||
        !parseDecimal(f[2], 0, 256, false, &c->noise) || !(c->rise < c->decay))
      return badValue(key, value,
                      "RISE:DECAY:NOISE in samples, samples and ADC units, rise below decay");
    c->pulse = true;
    return 0;
  }
  if (key == "channel_weights") {
    std::vector<std::string> f = split(value, ':');
    double w[16] = {}, sum = 0;
    bool ok = f.size() <= 16;
    for (size_t i = 0; ok && i < f.size(); ++i) {
      ok = parseDecimal(f[i], 0, 1e9, false, &w[i]);
      sum += w[i];
    }
    if (!ok || !(sum > 0))
      return badValue(key, value, "up to 16 weights 0 or above separated by ':', not all 0");
    for (int i = 0; i < 16; ++i) c->channelWeights[i] = w[i];
    c->weighted = true;
    return 0;
  }
  return 1;
}

// Everything of a board, one key at a time. 0, 1 when the key is not a
// board key, -1 for a bad value (message printed).
int applyBoardKey(BoardConfig* c, const std::string& key, const std::string& value) {
  uint64_t v = 0;
  struct Every {
    const char* name;
    uint32_t* field;
  };
  const Every everies[] = {
      {"short_every", &c->shortEvery},         {"fail_every", &c->failEvery},
      {"noheader_every", &c->noheaderEvery},   {"cut_every", &c->cutEvery},
      {"jump_small_every", &c->jumpEvery[1]},  {"jump_medium_every", &c->jumpEvery[2]},
      {"jump_large_every", &c->jumpEvery[3]},  {"badtrailer_every", &c->badTrailerEvery},
      {"id17_every", &c->id17Every},           {"id18_every", &c->id18Every},
  };
  for (const Every& e : everies) {
    if (key != e.name) continue;
    if (!parseNumber(value, 0, 0xFFFFFFFFu, &v)) return badNumber(key, value, 0, 0xFFFFFFFFu);
    *e.field = static_cast<uint32_t>(v);
    return 0;
  }
  if (key == "id") {
    if (!parseNumber(value, 0, 255, &v)) return badNumber(key, value, 0, 255);
    c->boardId = static_cast<uint32_t>(v);
  } else if (key == "trace") {
    if (!parseNumber(value, 0, 0xFFFF, &v)) return badNumber(key, value, 0, 0xFFFF);
    c->traceReg = static_cast<uint32_t>(v);
  } else if (key == "width") {
    if (!parseNumber(value, 0, 15, &v)) return badNumber(key, value, 0, 15);
    c->width = static_cast<uint32_t>(v);
  } else if (key == "channels") {
    if (!parseNumber(value, 0, 255, &v)) return badNumber(key, value, 0, 255);
    c->channels = static_cast<uint32_t>(v);
  } else if (key == "seed") {
    if (!parseNumber(value, 0, UINT64_MAX, &v)) return badNumber(key, value, 0, UINT64_MAX);
    c->seed = v;
  } else if (key == "hits") {
    if (!parseNumber(value, 0, UINT64_MAX - 1, &v)) return badNumber(key, value, 0, UINT64_MAX - 1);
    c->hits = v;
  } else if (key == "rate") {
    char* end = nullptr;
    errno = 0;
    double r = strtod(value.c_str(), &end);
    if (value.empty() || errno != 0 || *end != '\0' || !(r > 0) || !std::isfinite(r))
      return badValue(key, value, "hits per second above 0");
    c->rate = r;
  } else if (key == "tick") {
    if (!parseNumber(value, 1, 1000000, &v)) return badNumber(key, value, 1, 1000000);
    c->tick = static_cast<uint32_t>(v);
  } else if (key == "ts_start") {
    if (!parseNumber(value, 0, kTimestampLimit - 1, &v)) return badNumber(key, value, 0, kTimestampLimit - 1);
    c->tsStart = v;
  } else if (key == "badtrailer_mask") {
    if (!parseNumber(value, 1, 15, &v)) return badNumber(key, value, 1, 15);
    c->badTrailerMask = static_cast<uint32_t>(v);
  } else if (key == "stall_after") {
    if (!parseNumber(value, 0, UINT64_MAX - 1, &v)) return badNumber(key, value, 0, UINT64_MAX - 1);
    c->stallAfter = v;
  } else if (key == "echo_xor") {
    if (!parseNumber(value, 0, 0xFFFFFFFFu, &v)) return badNumber(key, value, 0, 0xFFFFFFFFu);
    c->echoXor = static_cast<uint32_t>(v);
  } else if (key == "fail_ctl") {
    std::vector<uint64_t> codes;
    if (!parseList(value, 0, 0xFFFFFFFFu, false, &codes))
      return badValue(key, value, "control codes separated by ':'");
    c->failControls.assign(codes.begin(), codes.end());
  } else if (key == "notready") {
    if (value == "fail") {
      c->notReady = kNotReadyFail;
    } else if (value == "zero") {
      c->notReady = kNotReadyZero;
    } else {
      return badValue(key, value, "fail or zero");
    }
  } else if (key == "replay") {
    if (value.empty()) return badValue(key, value, "a file name");
    c->replay = value;
  } else {
    return applyDetectorKey(c, key, value);
  }
  return 0;
}

struct Item {
  std::string key;
  int device;  // -1: all
  std::string value;
};

// A replayed board takes trace and width from the run record FILE.json that
// zivida-dacq wrote beside the raw file, for the keys the text did not give.
// No record: nothing changes. A record that cannot be read, or whose boards
// disagree, is refused: the blocks would be decoded with a wrong layout.
int applyReplayRecord(BoardConfig* c, bool wantTrace, bool wantWidth) {
  std::string path = c->replay + ".json";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? 0 : (fprintf(stderr, "ZIVIDA_SIM: run record %s: %s\n",
                                                     path.c_str(), strerror(errno)), -1);
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20);
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    ok = n == static_cast<ssize_t>(text.size());
  }
  close(fd);
  JsonValue record;
  std::string why = "not a regular file of at most 1 MiB";
  if (ok && !jsonParse(text, &record, &why)) ok = false;
  if (!ok) {
    fprintf(stderr, "ZIVIDA_SIM: run record %s cannot be read: %s\n", path.c_str(), why.c_str());
    return -1;
  }
  const JsonValue* boards = record.find("boards");
  int64_t trace = -1, width = -1;
  if (boards != nullptr && boards->type == JsonValue::Type::Array) {
    for (const JsonValue& b : boards->items) {
      const JsonValue* t = b.find("trace_length");
      const JsonValue* w = b.find("readout_width");
      if (t == nullptr || w == nullptr || !t->integer || !w->integer) continue;  // not in a run
      if (t->whole < 0 || t->whole > 0xFFFF || w->whole < 0 || w->whole > 15) {
        fprintf(stderr, "ZIVIDA_SIM: run record %s: trace length %lld or width %lld out of range\n",
                path.c_str(), static_cast<long long>(t->whole), static_cast<long long>(w->whole));
        return -1;
      }
      if ((trace >= 0 && trace != t->whole) || (width >= 0 && width != w->whole)) {
        fprintf(stderr,
                "ZIVIDA_SIM: run record %s: the boards differ in trace length or width; give "
                "trace= and width= for the board to replay\n",
                path.c_str());
        return -1;
      }
      trace = t->whole;
      width = w->whole;
    }
  }
  if (trace < 0) return 0;  // the record names no board of a run
  if (wantTrace) c->traceReg = static_cast<uint32_t>(trace);
  if (wantWidth) c->width = static_cast<uint32_t>(width);
  c->traceFromRecord = wantTrace;
  c->widthFromRecord = wantWidth;
  return 0;
}

}  // namespace

int parseConfig(const char* text, CrateConfig* out) {
  *out = CrateConfig();
  std::vector<Item> items;
  std::string all = text ? text : "";
  if (!trim(all).empty()) {
    for (const std::string& raw : split(all, ',')) {
      std::string item = trim(raw);
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
        fprintf(stderr, "ZIVIDA_SIM: item '%s' is not key=value\n", item.c_str());
        return -1;
      }
      Item it{trim(item.substr(0, eq)), -1, trim(item.substr(eq + 1))};
      size_t at = it.key.find('@');
      if (at != std::string::npos) {
        uint64_t dev;
        if (!parseNumber(it.key.substr(at + 1), 0, kSimMaxDevices - 1, &dev)) {
          fprintf(stderr, "ZIVIDA_SIM: bad device in '%s' (expected 0 to %d)\n", it.key.c_str(),
                  kSimMaxDevices - 1);
          return -1;
        }
        it.device = static_cast<int>(dev);
        it.key = it.key.substr(0, at);
      }
      items.push_back(it);
    }
  }

  // Crate keys first: they say which boards exist.
  std::vector<uint64_t> devices, ids;
  bool haveBoards = false, haveDevices = false;
  BoardConfig base;
  for (const Item& it : items) {
    bool crateKey = it.key == "boards" || it.key == "devices" || it.key == "ids" ||
                    it.key == "record";
    if (crateKey && it.device >= 0) {
      fprintf(stderr, "ZIVIDA_SIM: %s applies to the whole crate, not to one device\n",
              it.key.c_str());
      return -1;
    }
    uint64_t v;
    if (it.key == "boards") {
      if (!parseNumber(it.value, 0, kSimMaxDevices, &v))
        return badNumber(it.key, it.value, 0, kSimMaxDevices);
      devices.clear();
      for (uint64_t d = 0; d < v; ++d) devices.push_back(d);
      haveBoards = true;
    } else if (it.key == "devices") {
      devices.clear();
      if (!parseList(it.value, 0, kSimMaxDevices - 1, true, &devices))
        return badValue(it.key, it.value, "device numbers 0 to 127 separated by ':' or a-b");
      haveDevices = true;
    } else if (it.key == "ids") {
      ids.clear();
      if (!parseList(it.value, 0, 255, false, &ids))
        return badValue(it.key, it.value, "board ids 0 to 255 separated by ':'");
    } else if (it.key == "record") {
      if (!parseNumber(it.value, 0, 1u << 24, &v)) return badNumber(it.key, it.value, 0, 1u << 24);
      out->recordCap = static_cast<uint32_t>(v);
    } else if (it.device < 0) {
      int rc = applyBoardKey(&base, it.key, it.value);
      if (rc < 0) return -1;
      if (rc > 0) {
        fprintf(stderr, "ZIVIDA_SIM: unknown key '%s'\n", it.key.c_str());
        return -1;
      }
    }
  }
  if (haveBoards && haveDevices) {
    fprintf(stderr, "ZIVIDA_SIM: give either boards or devices, not both\n");
    return -1;
  }
  for (uint64_t d : devices) {
    if (out->present[d]) {
      fprintf(stderr, "ZIVIDA_SIM: device %d is listed twice\n", static_cast<int>(d));
      return -1;
    }
    out->present[d] = true;
    out->devices[out->deviceCount++] = static_cast<int>(d);
  }
  if (!ids.empty() && ids.size() != 1 && ids.size() != devices.size()) {
    fprintf(stderr, "ZIVIDA_SIM: ids lists %zu ids for %zu devices\n", ids.size(), devices.size());
    return -1;
  }
  for (int i = 0; i < out->deviceCount; ++i) {
    BoardConfig& c = out->board[out->devices[i]];
    c = base;
    if (!ids.empty()) c.boardId = static_cast<uint32_t>(ids.size() == 1 ? ids[0] : ids[i]);
  }
  for (const Item& it : items) {
    if (it.device < 0) continue;
    if (!out->present[it.device]) {
      fprintf(stderr, "ZIVIDA_SIM: %s@%d names a device that is not in the crate\n",
              it.key.c_str(), it.device);
      return -1;
    }
    int rc = applyBoardKey(&out->board[it.device], it.key, it.value);
    if (rc < 0) return -1;
    if (rc > 0) {
      fprintf(stderr, "ZIVIDA_SIM: unknown key '%s'\n", it.key.c_str());
      return -1;
    }
  }
  for (int i = 0; i < out->deviceCount; ++i) {
    const BoardConfig& c = out->board[out->devices[i]];
    if (!c.weighted) continue;
    uint32_t nch = c.channels == 0 || c.channels > 16 ? 16 : c.channels;
    double sum = 0;
    for (uint32_t ch = 0; ch < nch; ++ch) sum += c.channelWeights[ch];
    if (!(sum > 0)) {
      fprintf(stderr, "ZIVIDA_SIM: channel_weights gives no weight to the %u channels of device %d\n",
              nch, out->devices[i]);
      return -1;
    }
  }
  for (int i = 0; i < out->deviceCount; ++i) {
    int d = out->devices[i];
    if (out->board[d].replay.empty()) continue;
    bool traceGiven = false, widthGiven = false;
    for (const Item& it : items) {
      if (it.device >= 0 && it.device != d) continue;
      traceGiven = traceGiven || it.key == "trace";
      widthGiven = widthGiven || it.key == "width";
    }
    if ((!traceGiven || !widthGiven) &&
        applyReplayRecord(&out->board[d], !traceGiven, !widthGiven) != 0)
      return -1;
  }
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Block maker                                                               */
/* ------------------------------------------------------------------------ */

namespace {

constexpr uint16_t kWidth2HighHalf = 0xA5A5;

inline bool looksLikeHeader(uint16_t v) {
  uint16_t m = v & 0xFFF;
  return m == kMarkerAdc || m == kMarkerSpecial;
}

inline uint16_t w1(uint64_t ts) { return static_cast<uint16_t>(ts); }
inline uint16_t w2(uint64_t ts) { return static_cast<uint16_t>(ts >> 16); }
inline uint16_t w3(uint64_t ts) { return static_cast<uint16_t>(ts >> 32); }

// First clock value at or after ts whose timestamp words none looks like a
// header.
uint64_t unambiguous(uint64_t ts) {
  for (;;) {
    if (looksLikeHeader(w3(ts))) {
      ts = (ts | 0xFFFFFFFFull) + 1;
    } else if (looksLikeHeader(w2(ts))) {
      ts = (ts | 0xFFFFull) + 1;
    } else if (looksLikeHeader(w1(ts))) {
      ++ts;
    } else {
      return ts;
    }
  }
}

}  // namespace

BlockMaker::~BlockMaker() {
  if (replayFd_ >= 0) close(replayFd_);
}

int BlockMaker::init(const BoardConfig& config, int device) {
  cfg_ = config;
  twoPerWord_ = cfg_.width == 4 || cfg_.width == 0;
  stride_ = twoPerWord_ ? 2 : 4;
  values_ = twoPerWord_ ? kSimBlockBytes / 2 : kSimBlockBytes / 4;
  L_ = (cfg_.traceReg & 0xFFF) * (twoPerWord_ ? 2 : 1);
  slots_ = (L_ >= 8 && L_ <= values_) ? values_ / L_ : 0;
  nch_ = cfg_.channels == 0 ? 16 : (cfg_.channels < 16 ? cfg_.channels : 16);
  plain_ = cfg_.jumpEvery[1] == 0 && cfg_.jumpEvery[2] == 0 && cfg_.jumpEvery[3] == 0 &&
           cfg_.badTrailerEvery == 0 && cfg_.id17Every == 0 && cfg_.id18Every == 0;
  rng_ = cfg_.seed ^ (static_cast<uint64_t>(device) * 0xD1B54A32D192ED03ull);
  drawn_ = 0;
  if (cfg_.detector()) {
    candidates_.assign(kDetectorCandidates, Entry{});
    candMask_ = kDetectorCandidates - 1;
    buildDetectorCandidates();
  } else {
    candidates_.assign(kCandidates, Entry{});
    candMask_ = kCandidates - 1;
    buildCandidates();
  }
  buildPulses();
  for (bool& d : dirty_) d = true;
  next_ = 0;
  adcMade_ = 0;
  blocksMade_ = 0;
  pending17_ = pending18_ = false;
  for (bool& p : pendingJump_) p = false;
  haveCandidate_ = false;
  carry_.assign(L_ > values_ ? L_ : values_, 0);
  ended_ = false;
  resetClock();
  carryFrom_ = L_;  // nothing carried
  if (!cfg_.replay.empty()) {
    // O_NONBLOCK: a FIFO is refused below instead of holding the open.
    replayFd_ = open(cfg_.replay.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (replayFd_ < 0) {
      fprintf(stderr, "ZIVIDA_SIM: replay file %s: %s\n", cfg_.replay.c_str(), strerror(errno));
      return -1;
    }
    struct stat st;
    if (fstat(replayFd_, &st) == 0 && !S_ISREG(st.st_mode)) {
      fprintf(stderr, "ZIVIDA_SIM: replay file %s is not a regular file (%s); refused\n",
              cfg_.replay.c_str(),
              S_ISDIR(st.st_mode) ? "a directory" : S_ISFIFO(st.st_mode) ? "a FIFO" : "a device or socket");
      close(replayFd_);
      replayFd_ = -1;
      return -1;
    }
    fcntl(replayFd_, F_SETFL, fcntl(replayFd_, F_GETFL) & ~O_NONBLOCK);
    if (fstat(replayFd_, &st) != 0 || st.st_size < static_cast<off_t>(kSimBlockBytes)) {
      fprintf(stderr, "ZIVIDA_SIM: replay file %s holds no whole block\n", cfg_.replay.c_str());
      return -1;
    }
    if (st.st_size % kSimBlockBytes != 0) {
      fprintf(stderr, "ZIVIDA_SIM: replay file %s: the last %lld bytes are not a whole block and are not served\n",
              cfg_.replay.c_str(), static_cast<long long>(st.st_size % kSimBlockBytes));
    }
  }
  return 0;
}

void BlockMaker::resetClock() {
  clock_ = cfg_.tsStart;
  nextSync_ = (cfg_.tsStart / kSyncPeriod + 1) * kSyncPeriod;
  reference_ = 0;
  haveReference_ = false;
  haveCandidate_ = false;
}

namespace {

// One draw per candidate ADC hit: a 64-bit linear congruential step; the
// fields are taken from its better (higher) bits. One multiply, so that
// making a block stays far cheaper than decoding it.
inline uint64_t draw(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state;
}

// The fields of a candidate ADC hit from one draw.
struct Candidate {
  uint64_t ts;
  uint16_t channel, t1, t2;
};

inline Candidate candidateOf(uint64_t r, uint64_t clock, uint64_t span, uint32_t nch) {
  Candidate c;
  c.ts = clock + 1 + (((r >> 32) * span) >> 32);
  c.channel = static_cast<uint16_t>((((r >> 24) & 0xFF) * nch) >> 8);
  c.t1 = static_cast<uint16_t>((r >> 9) & 0x7FFF);
  c.t2 = static_cast<uint16_t>((r >> 41) & 0x7FFF);
  return c;
}

inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The eight values of a record that change from trace to trace, at p (the
// header) and p + tail (the first trailer value). With two values per word
// and an even L they are two 64-bit words.
template <bool kTwoPerWord>
inline void putRecord(uint8_t* p, size_t tail, uint64_t header, uint64_t ts, uint64_t trailer) {
  if (kTwoPerWord) {
    store64(p, header | (ts & (kTimestampLimit - 1)) << 16);
    store64(p + tail, trailer | (ts & 0xFFFFFFFFull) << 32);
  } else {
    const uint32_t high = static_cast<uint32_t>(kWidth2HighHalf) << 16;
    store32(p, high | static_cast<uint32_t>(header));
    store32(p + 4, high | static_cast<uint16_t>(ts));
    store32(p + 8, high | static_cast<uint16_t>(ts >> 16));
    store32(p + 12, high | static_cast<uint16_t>(ts >> 32));
    store32(p + tail, high | static_cast<uint16_t>(trailer));
    store32(p + tail + 4, high | static_cast<uint16_t>(trailer >> 16));
    store32(p + tail + 8, high | static_cast<uint16_t>(ts));
    store32(p + tail + 12, high | static_cast<uint16_t>(ts >> 16));
  }
}

}  // namespace

void BlockMaker::buildCandidates() {
  uint64_t rng = rng_;
  const uint64_t span = 2ull * cfg_.tick - 1;
  for (Entry& e : candidates_) {
    Candidate c = candidateOf(draw(&rng), 0, span, nch_);
    e.header = kMarkerAdc | static_cast<uint64_t>(c.channel) << 12;
    e.inc = static_cast<uint32_t>(c.ts);  // the step from a clock of 0
    e.trailer = c.t1 | static_cast<uint32_t>(c.t2) << 16;
  }
}

// A uniform number in (0, 1] from one draw.
inline double unit(uint64_t* rng) {
  return (static_cast<double>(draw(rng) >> 11) + 1.0) * (1.0 / 9007199254740992.0);
}

// A standard normal number (Box-Muller, two draws).
inline double normal(uint64_t* rng) {
  double u1 = unit(rng), u2 = unit(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// The candidates of a board with detector-like content: the timestamp step
// and the second trailer value as in the uniform draw, the channel by the
// channel weights, the first trailer value from the lines or the continuum.
// Many more candidates than the uniform table, drawn once at configuration.
void BlockMaker::buildDetectorCandidates() {
  uint64_t rng = rng_ ^ 0x5DEECE66Dull;
  const uint64_t span = 2ull * cfg_.tick - 1;
  double channelCum[16], lineCum[kMaxLines];
  double total = 0;
  for (uint32_t ch = 0; ch < nch_; ++ch) {
    total += cfg_.weighted ? cfg_.channelWeights[ch] : 1.0;
    channelCum[ch] = total;
  }
  double lines = 0, top = 0;
  for (int i = 0; i < cfg_.lineCount; ++i) {
    lines += cfg_.lines[i].weight;
    lineCum[i] = lines;
    top = std::max(top, cfg_.lines[i].mean);
  }
  const double scale = cfg_.backgroundScale > 0 ? cfg_.backgroundScale
                       : top > 0                ? top / 3.0
                                                : 1000.0;
  for (Entry& e : candidates_) {
    Candidate c = candidateOf(draw(&rng), 0, span, nch_);
    uint32_t channel = c.channel;
    if (cfg_.weighted) {
      double u = unit(&rng) * total;
      channel = 0;
      while (channel + 1 < nch_ && u > channelCum[channel]) ++channel;
    }
    double t1 = c.t1;
    if (cfg_.background > 0 && unit(&rng) <= cfg_.background) {
      t1 = -scale * std::log(unit(&rng));
      while (t1 > 32767.0) t1 = -scale * std::log(unit(&rng));  // the tail beyond the range
    } else if (cfg_.lineCount > 0) {
      double u = unit(&rng) * lines;
      int i = 0;
      while (i + 1 < cfg_.lineCount && u > lineCum[i]) ++i;
      t1 = std::floor(cfg_.lines[i].mean + cfg_.lines[i].sigma * normal(&rng) + 0.5);
    }
    t1 = std::clamp(std::floor(t1), 0.0, 32767.0);
    e.header = kMarkerAdc | static_cast<uint64_t>(channel) << 12;
    e.inc = static_cast<uint32_t>(c.ts);
    e.trailer = static_cast<uint32_t>(t1) | static_cast<uint32_t>(c.t2) << 16;
  }
}

// The pulse rows: for each height level and noise variant the L - 8 trace
// samples as placed in a block, a pulse (difference of two exponentials,
// rise and decay in samples) on a baseline with Gaussian noise, starting a
// fifth into the trace. The tallest level uses the room below 0x800 that
// the noise leaves; the first trailer value that maps to it is the highest
// of the lines (mean + 4 sigma) or of the continuum. Row 0 of the variants
// past the levels is the quiet baseline of the id-16 to 18 records.
void BlockMaker::buildPulses() {
  pulses_.clear();
  rowBytes_ = 0;
  if (!cfg_.pulse || slots_ == 0) return;
  const uint32_t n = L_ - 8;
  rowBytes_ = static_cast<size_t>(n) * stride_;
  pulseVariants_ = kPulseVariants;
  while (pulseVariants_ > 1 && kPulseLevels * pulseVariants_ * rowBytes_ > kPulseTableBytes)
    pulseVariants_ /= 2;
  double top = 0;
  for (int i = 0; i < cfg_.lineCount; ++i)
    top = std::max(top, cfg_.lines[i].mean + 4 * cfg_.lines[i].sigma);
  if (cfg_.background > 0) top = std::max(top, 4 * (cfg_.backgroundScale > 0 ? cfg_.backgroundScale : top / 3));
  if (!(top >= 1) || top > 32767) top = 32767;
  pulseScale_ = static_cast<uint64_t>(kPulseLevels / top * 4294967296.0);
  const double room = std::max(16.0, 0x7FF - kPulseBaseline - 5 * cfg_.noise);
  const double r = cfg_.rise, d = cfg_.decay;
  const double peakAt = std::log(d / r) * r * d / (d - r);
  const double norm = std::exp(-peakAt / d) - std::exp(-peakAt / r);
  const double start = n / 5.0;
  uint64_t rng = rng_ ^ 0x9E3779B97F4A7C15ull;
  const uint32_t rows = kPulseLevels * pulseVariants_ + 1;
  pulses_.assign(rows * rowBytes_, 0);
  for (uint32_t row = 0; row < rows; ++row) {
    const bool quiet = row == rows - 1;
    const double height = quiet ? 0 : room * ((row / pulseVariants_) + 0.5) / kPulseLevels;
    uint8_t* out = pulses_.data() + row * rowBytes_;
    for (uint32_t j = 0; j < n; ++j) {
      double t = j - start, v = kPulseBaseline;
      if (t > 0) v += height * (std::exp(-t / d) - std::exp(-t / r)) / norm;
      if (!quiet) v += cfg_.noise * normal(&rng);
      uint16_t s = static_cast<uint16_t>(std::clamp(std::floor(v + 0.5), 0.0, 2047.0));
      out[j * stride_] = static_cast<uint8_t>(s);
      out[j * stride_ + 1] = static_cast<uint8_t>(s >> 8);
      if (stride_ == 4) {
        out[j * 4 + 2] = static_cast<uint8_t>(kWidth2HighHalf);
        out[j * 4 + 3] = static_cast<uint8_t>(kWidth2HighHalf >> 8);
      }
    }
  }
}

void BlockMaker::nextCandidate() {
  const Entry& e = candidates_[drawn_++ & candMask_];
  candTs_ = clock_ + e.inc;
  candChannel_ = static_cast<uint16_t>((e.header >> 12) & 0xF);
  candT1_ = static_cast<uint16_t>(e.trailer & 0x7FFF);
  candT2_ = static_cast<uint16_t>(e.trailer >> 16);
  haveCandidate_ = true;
}

// The usual block of a board without per-hit faults: the records of
// nextRecord, written as whole words. With two values per word and an even
// L, the header and the three timestamp words are one 64-bit word and the
// four trailer values another. The state lives in locals for the loop, so
// the stores into the block cannot make the compiler reload it; the next
// candidate is drawn as soon as one is taken. About twenty instructions a
// trace. Returns the traces written (fewer than slots when the last hit was
// made). Expects adcMade_ below hits.
template <bool kTwoPerWord, bool kPulse>
__attribute__((noinline)) void BlockMaker::fillPlain(uint8_t* b, Tally* tally) {
  if (!haveCandidate_) nextCandidate();
  const Entry* table = candidates_.data();
  const uint64_t mask = candMask_;
  // A pulse board also copies the samples of each trace from its row.
  const size_t samplesAt = 4 * (kTwoPerWord ? 2 : 4);
  auto samples = [&](uint8_t* at, uint64_t trailer, uint64_t stamp) {
    if constexpr (kPulse) memcpy(at + samplesAt, pulseRow(static_cast<uint32_t>(trailer), stamp), rowBytes_);
  };
  const uint32_t stride = kTwoPerWord ? 2 : 4;
  const size_t step = static_cast<size_t>(stride) * L_, tail = stride * (L_ - 4);
  uint8_t* const end = b + step * slots_;
  uint64_t drawn = drawn_, nextSync = nextSync_;
  // The pending candidate: its timestamp, the increment that made it and
  // its header and trailer words.
  uint64_t ts = candTs_, inc = candTs_ - clock_;
  uint64_t header = kMarkerAdc | static_cast<uint64_t>(candChannel_) << 12;
  uint64_t trailer = candT1_ | static_cast<uint64_t>(candT2_) << 16;
  uint32_t sync = 0;
  uint8_t* p = b;
  // Two traces at a time while both come before the next id-16 record
  // (timestamps increase, so the second one decides).
  if (slots_ >= 2) {
    uint8_t* const pairEnd = end - step;
    while (p < pairEnd) {
      const Entry& e = table[drawn & mask];
      uint64_t second = ts + e.inc;
      if (__builtin_expect(second >= nextSync, 0)) break;
      putRecord<kTwoPerWord>(p, tail, header, ts, trailer);
      putRecord<kTwoPerWord>(p + step, tail, e.header, second, e.trailer);
      samples(p, trailer, ts);
      samples(p + step, e.trailer, second);
      const Entry& f = table[(drawn + 1) & mask];
      drawn += 2;
      inc = f.inc;
      ts = second + inc;
      header = f.header;
      trailer = f.trailer;
      p += 2 * step;
    }
  }
  for (; p != end; p += step) {
    if (__builtin_expect(ts >= nextSync, 0)) {
      putRecord<kTwoPerWord>(p, tail, kMarkerSpecial, nextSync, 0);
      if constexpr (kPulse) memcpy(p + samplesAt, quietRow(), rowBytes_);
      nextSync += kSyncPeriod;
      ++sync;
      continue;
    }
    putRecord<kTwoPerWord>(p, tail, header, ts, trailer);
    samples(p, trailer, ts);
    const Entry& e = table[drawn++ & mask];
    inc = e.inc;
    ts += inc;
    header = e.header;
    trailer = e.trailer;
  }
  uint32_t adc = slots_ - sync;
  tally->adc += adc;
  tally->sync16 += sync;
  drawn_ = drawn;
  clock_ = ts - inc;
  nextSync_ = nextSync;
  adcMade_ += adc;
  candTs_ = ts;
  candChannel_ = static_cast<uint16_t>((header >> 12) & 0xF);
  candT1_ = static_cast<uint16_t>(trailer);
  candT2_ = static_cast<uint16_t>(trailer >> 16);
  if (adcMade_ != 0) {
    reference_ = clock_;  // as nextRecord keeps it
    haveReference_ = true;
  }
}

// The next record of the board's stream. False when the board has made its
// last ADC hit.
bool BlockMaker::nextRecord(Trace* t, Tally* tally) {
  if (adcMade_ >= cfg_.hits) return false;
  t->jump = 0;
  t->bad = 0;
  if (pending17_ || pending18_) {
    bool is17 = pending17_;
    (is17 ? pending17_ : pending18_) = false;
    t->header = static_cast<uint16_t>(kMarkerSpecial | (is17 ? 1u : 2u) << 12);
    t->ts = clock_;
    t->trailer[0] = t->trailer[1] = 0;
    t->trailer[2] = w1(t->ts);
    t->trailer[3] = w2(t->ts);
    ++(is17 ? tally->special17 : tally->special18);
    return true;
  }
  if (!haveCandidate_) nextCandidate();
  if (candTs_ >= nextSync_) {
    t->header = kMarkerSpecial;
    t->ts = nextSync_;
    t->trailer[0] = t->trailer[1] = 0;
    t->trailer[2] = w1(t->ts);
    t->trailer[3] = w2(t->ts);
    nextSync_ += kSyncPeriod;
    ++tally->sync16;
    return true;
  }
  haveCandidate_ = false;
  ++adcMade_;
  ++tally->adc;
  t->header = static_cast<uint16_t>(kMarkerAdc | candChannel_ << 12);
  t->ts = candTs_;
  t->trailer[0] = candT1_;
  t->trailer[1] = candT2_;

  // Backward timestamps: below the decoder's reference, the clock unmoved.
  for (int k = 1; k <= 3; ++k) {
    if (cfg_.jumpEvery[k] != 0 && adcMade_ % cfg_.jumpEvery[k] == 0) pendingJump_[k] = true;
  }
  for (int k = 3; k >= 1; --k) {
    if (!pendingJump_[k]) continue;
    uint64_t r = candTs_ ^ (candTs_ >> 7);
    uint64_t d = k == 1 ? 1 + r % 7 : k == 2 ? 8 + r % (16384 - 8 + 1) : 16385 + r % 0x10000;
    if (!haveReference_ || reference_ < d) continue;
    pendingJump_[k] = false;
    t->ts = reference_ - d;
    t->jump = static_cast<uint8_t>(k);
    ++tally->jumps[k];
    break;
  }
  if (t->jump == 0) clock_ = candTs_;
  // The decoder holds a small step at its reference; larger ones replace it.
  if (t->jump != 1) {
    reference_ = t->ts;
    haveReference_ = true;
  }
  t->trailer[2] = w1(t->ts);
  t->trailer[3] = w2(t->ts);
  if (cfg_.badTrailerEvery != 0 && adcMade_ % cfg_.badTrailerEvery == 0) {
    uint32_t m = cfg_.badTrailerMask;
    if (m & 1) t->trailer[0] |= 0x8000;
    if (m & 2) t->trailer[1] |= 0x8000;
    if (m & 4) t->trailer[2] ^= 0x0001;
    if (m & 8) t->trailer[3] ^= 0x0001;
    t->bad = static_cast<uint8_t>(m);
    ++tally->badTrailers;
  }
  if (cfg_.id17Every != 0 && adcMade_ % cfg_.id17Every == 0) pending17_ = true;
  if (cfg_.id18Every != 0 && adcMade_ % cfg_.id18Every == 0) pending18_ = true;
  return true;
}

// An ADC trace to cut at the block end: the next candidate hit, without
// faults, with values that never look like a header, so that a decoder
// skipping its rest in the next block cannot take one for a trace. It is
// not a hit: it does not count towards `hits`.
void BlockMaker::cutTrace(Trace* t) {
  if (!haveCandidate_) nextCandidate();
  haveCandidate_ = false;
  clock_ = candTs_ > clock_ ? candTs_ : clock_;
  t->header = static_cast<uint16_t>(kMarkerAdc | candChannel_ << 12);
  t->ts = unambiguous(candTs_);
  t->jump = 0;
  t->bad = 0;
  t->trailer[0] = looksLikeHeader(candT1_) ? candT1_ ^ 0x100 : candT1_;
  t->trailer[1] = looksLikeHeader(candT2_) ? candT2_ ^ 0x100 : candT2_;
  t->trailer[2] = w1(t->ts);
  t->trailer[3] = w2(t->ts);
}

uint16_t BlockMaker::sample(int k, uint32_t slot, uint32_t j) const {
  return static_cast<uint16_t>((k * 0x9Eu + slot * 0x35u + j * 0x0Bu) & 0x7FF);
}

void BlockMaker::putValue(uint8_t* b, uint32_t i, uint16_t v) const {
  uint8_t* p = b + static_cast<size_t>(i) * stride_;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A value of a trace: with one value per word the high half carries a
// pattern that the decoder must ignore.
void BlockMaker::putTraceValue(uint8_t* b, uint32_t i, uint16_t v) const {
  putValue(b, i, v);
  if (!twoPerWord_) {
    uint8_t* p = b + static_cast<size_t>(i) * 4;
    p[2] = static_cast<uint8_t>(kWidth2HighHalf);
    p[3] = static_cast<uint8_t>(kWidth2HighHalf >> 8);
  }
}

void BlockMaker::zeroValues(uint8_t* b, uint32_t from, uint32_t to) const {
  if (to > from) memset(b + static_cast<size_t>(from) * stride_, 0, (to - from) * stride_);
}

void BlockMaker::traceValues(uint16_t* v, const Trace& t, int k, uint32_t slot) const {
  v[0] = t.header;
  v[1] = w1(t.ts);
  v[2] = w2(t.ts);
  v[3] = w3(t.ts);
  if (pulseRows()) {
    const uint8_t* row = pulseSamples(t);
    for (uint32_t j = 4; j + 4 < L_; ++j) v[j] = static_cast<uint16_t>(row[(j - 4) * stride_] | row[(j - 4) * stride_ + 1] << 8);
  } else {
    for (uint32_t j = 4; j + 4 < L_; ++j) v[j] = sample(k, slot, j);
  }
  for (int j = 0; j < 4; ++j) v[L_ - 4 + j] = t.trailer[j];
}

// The eight values that differ from trace to trace; the samples are in the
// buffer already.
void BlockMaker::patch(uint8_t* b, uint32_t pos, const Trace& t) const {
  if (pulseRows()) memcpy(b + static_cast<size_t>(pos + 4) * stride_, pulseSamples(t), rowBytes_);
  putValue(b, pos, t.header);
  putValue(b, pos + 1, w1(t.ts));
  putValue(b, pos + 2, w2(t.ts));
  putValue(b, pos + 3, w3(t.ts));
  putValue(b, pos + L_ - 4, t.trailer[0]);
  putValue(b, pos + L_ - 3, t.trailer[1]);
  putValue(b, pos + L_ - 2, t.trailer[2]);
  putValue(b, pos + L_ - 1, t.trailer[3]);
}

void BlockMaker::writeTrace(uint8_t* b, uint32_t pos, const Trace& t, int k, uint32_t slot) const {
  putTraceValue(b, pos, t.header);
  putTraceValue(b, pos + 1, w1(t.ts));
  putTraceValue(b, pos + 2, w2(t.ts));
  putTraceValue(b, pos + 3, w3(t.ts));
  // The samples: one tight loop per layout.
  const uint32_t first = pos + 4, count = L_ - 8;
  if (pulseRows()) {
    memcpy(b + static_cast<size_t>(first) * stride_, pulseSamples(t), rowBytes_);
  } else if (twoPerWord_) {
    uint8_t* p = b + 2 * static_cast<size_t>(first);
    for (uint32_t j = 0; j < count; ++j) {
      uint16_t v = sample(k, slot, j + 4);
      p[2 * j] = static_cast<uint8_t>(v);
      p[2 * j + 1] = static_cast<uint8_t>(v >> 8);
    }
  } else {
    uint8_t* p = b + 4 * static_cast<size_t>(first);
    for (uint32_t j = 0; j < count; ++j) {
      store32(p + 4 * j, static_cast<uint32_t>(kWidth2HighHalf) << 16 | sample(k, slot, j + 4));
    }
  }
  for (uint32_t j = 0; j < 4; ++j) putTraceValue(b, pos + L_ - 4 + j, t.trailer[j]);
}

// Buffer k in the usual layout: samples in every slot, zeros elsewhere.
void BlockMaker::rebuild(int k) {
  uint8_t* b = buf_[k];
  memset(b, 0, kSimBlockBytes);
  Trace blank{};
  for (uint32_t s = 0; s < slots_; ++s) writeTrace(b, s * L_, blank, k, s);
  dirty_[k] = false;
}

void BlockMaker::note(std::vector<SimHit>* hits, uint32_t block, uint32_t pos, const Trace& t,
                      bool cut) const {
  if (hits == nullptr) return;
  SimHit h{};
  h.block = block;
  h.offset = pos;
  h.header = t.header;
  uint32_t field = t.header >> 12;
  if ((t.header & 0xFFF) == kMarkerAdc) {
    h.id = static_cast<int32_t>(field);
  } else {
    h.id = field <= 2 ? static_cast<int32_t>(16 + field) : 16;
  }
  h.timestamp = t.ts & (kTimestampLimit - 1);
  for (int j = 0; j < 4; ++j) h.trailer[j] = t.trailer[j];
  h.cut = cut ? 1 : 0;
  h.jump = t.jump;
  h.badTrailer = t.bad;
  hits->push_back(h);
}

const uint8_t* BlockMaker::makeReplay(Tally* tally) {
  int k = next_;
  next_ = (next_ + 1) % kBuffers;
  uint8_t* b = buf_[k];
  dirty_[k] = true;
  off_t at = static_cast<off_t>(blocksMade_) * kSimBlockBytes;
  size_t got = 0;
  while (got < kSimBlockBytes) {
    ssize_t n = pread(replayFd_, b + got, kSimBlockBytes - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < kSimBlockBytes) {
    ended_ = true;
    return nullptr;
  }
  ++blocksMade_;
  (void)tally;
  return b;
}

const uint8_t* BlockMaker::make(Tally* tally, std::vector<SimHit>* hits, uint32_t blockIndex) {
  *tally = Tally();
  if (ended_ || blocksMade_ >= cfg_.stallAfter) return nullptr;
  if (replayFd_ >= 0) return makeReplay(tally);
  bool carrying = carryFrom_ < L_ && slots_ != 0;
  if (adcMade_ >= cfg_.hits) {
    ended_ = true;
    return nullptr;
  }
  uint64_t number = blocksMade_ + 1;  // faults count blocks from 1
  ++blocksMade_;
  int k = next_;
  next_ = (next_ + 1) % kBuffers;
  uint8_t* b = buf_[k];

  if (slots_ == 0) {  // a trace length the board cannot make
    memset(b, 0, kSimBlockBytes);
    dirty_[k] = true;
    return b;
  }
  if (cfg_.noheaderEvery != 0 && number % cfg_.noheaderEvery == 0) {
    for (uint32_t i = 0; i < values_; ++i) putValue(b, i, static_cast<uint16_t>((i * 7) & 0x7FF));
    if (!twoPerWord_) {
      for (uint32_t i = 0; i < values_; ++i) b[4 * i + 2] = b[4 * i + 3] = 0;
    }
    carryFrom_ = L_;  // the rest of a cut trace is lost with the block
    dirty_[k] = true;
    tally->noheader = 1;
    return b;
  }
  bool cut = cfg_.cutEvery != 0 && number % cfg_.cutEvery == 0;

  if (!carrying && !cut) {
    // The usual layout: patch the traces into a buffer that holds the samples.
    if (dirty_[k]) rebuild(k);
    // The last block (fewer hits left than traces fit) takes the general way.
    if (plain_ && hits == nullptr && cfg_.hits - adcMade_ >= slots_) {
      if (twoPerWord_) {
        pulseRows() ? fillPlain<true, true>(b, tally) : fillPlain<true, false>(b, tally);
      } else {
        pulseRows() ? fillPlain<false, true>(b, tally) : fillPlain<false, false>(b, tally);
      }
      return b;
    }
    Trace t;
    for (uint32_t s = 0; s < slots_; ++s) {
      if (!nextRecord(&t, tally)) {
        zeroValues(b, s * L_, values_);
        dirty_[k] = true;
        break;
      }
      patch(b, s * L_, t);
      note(hits, blockIndex, s * L_, t, false);
    }
    return b;
  }

  // Value by value: the rest of a cut trace first, a cut trace last.
  dirty_[k] = true;
  uint32_t pos = 0;
  if (carrying) {
    for (uint32_t j = carryFrom_; j < L_; ++j) putTraceValue(b, pos++, carry_[j]);
    carryFrom_ = L_;
  }
  uint32_t part = L_ / 2;
  uint32_t limit = cut ? values_ - part : values_;
  uint32_t slot = 0;
  bool more = true;
  Trace t;
  while (pos + L_ <= limit) {
    if (!nextRecord(&t, tally)) {
      more = false;
      break;
    }
    writeTrace(b, pos, t, k, slot);
    note(hits, blockIndex, pos, t, false);
    pos += L_;
    ++slot;
  }
  if (cut && more && adcMade_ < cfg_.hits) {
    zeroValues(b, pos, limit);
    cutTrace(&t);
    traceValues(carry_.data(), t, k, slot);
    for (uint32_t j = 0; j < part; ++j) putTraceValue(b, limit + j, carry_[j]);
    carryFrom_ = part;
    note(hits, blockIndex, limit, t, true);
    tally->cut = 1;
  } else {
    zeroValues(b, pos, values_);
  }
  return b;
}

}  // namespace simgen
