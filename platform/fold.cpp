// platform/fold.cpp: folding of repeated reports (see platform.h).
//
// A fixed table of recent reporting places, each keyed by its place and
// text. A place is "open" while its report comes at most kFoldBurst times
// in a one-second window: every occurrence is shown. The next one in the
// same window starts folding: from then on occurrences are only counted,
// and every kFoldIntervalMs the count goes out as one summary line. An
// interval without any occurrence ends the folding.
//
// Cost: one lock and a scan of kFoldPlaces entries per report admitted; the
// reports that reach here are failures, not the data path. foldFlush
// without anything folding is one relaxed load.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr int kFoldPlaces = 64;
constexpr size_t kFoldText = 160;  // text kept for matching and the summary
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kBurstWindowNs = 1000 * kNsPerMs;

struct FoldEntry {
  bool used;
  bool folding;
  uint64_t hash;
  FoldPlace place;
  char text[kFoldText];
  int64_t windowStartNs;  // open: the one-second window; folding: the interval
  int64_t lastNs;         // last occurrence (for replacing the oldest entry)
  int32_t count;          // occurrences in the open window
  int64_t suppressed;     // occurrences counted in the current interval
};

// A summary line to write once the lock is released.
struct Summary {
  FoldPlace place;
  char text[kFoldText];
  int64_t count;
  int64_t seconds;
};

std::mutex gFoldMutex;
FoldEntry gFold[kFoldPlaces];             // guarded by gFoldMutex
std::atomic<int32_t> gFoldingPlaces{0};   // entries with folding set

uint64_t hashOf(const FoldPlace& p, const char* text) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(static_cast<uint64_t>(p.consoleFd));
  mix(static_cast<uint64_t>(static_cast<int64_t>(p.channel)));
  mix(static_cast<uint64_t>(static_cast<int64_t>(p.tag)));
  mix(static_cast<uint64_t>(p.source));
  mix(static_cast<uint64_t>(p.messageClass));
  for (size_t i = 0; i < kFoldText - 1 && text[i]; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 1099511628211ull;
  }
  return h;
}

bool samePlace(const FoldEntry& e, uint64_t hash, const FoldPlace& p, const char* text) {
  return e.used && e.hash == hash && e.place.consoleFd == p.consoleFd &&
         e.place.channel == p.channel && e.place.tag == p.tag && e.place.source == p.source &&
         e.place.messageClass == p.messageClass && strncmp(e.text, text, kFoldText - 1) == 0;
}

// Queues the summary of e's current interval (if anything was counted) and
// starts the next interval at now.
void closeInterval(FoldEntry& e, int64_t now, Summary* out, int* n) {
  if (e.suppressed > 0 && *n < kFoldPlaces) {
    Summary& s = out[(*n)++];
    s.place = e.place;
    memcpy(s.text, e.text, kFoldText);
    s.count = e.suppressed;
    int64_t seconds = (now - e.windowStartNs + 500 * kNsPerMs) / (1000 * kNsPerMs);
    s.seconds = seconds < 1 ? 1 : seconds;
  }
  e.suppressed = 0;
  e.windowStartNs = now;
}

void stopFolding(FoldEntry& e, int64_t now) {
  e.folding = false;
  e.count = 0;
  e.windowStartNs = now;
  gFoldingPlaces.fetch_sub(1, std::memory_order_relaxed);
}

// Summaries due at now (every pending one with all). Lock held.
void collectDue(int64_t now, bool all, Summary* out, int* n) {
  for (FoldEntry& e : gFold) {
    if (!e.used || !e.folding) continue;
    bool due = now - e.windowStartNs >= kFoldIntervalMs * kNsPerMs;
    if (e.suppressed > 0 && (due || all)) {
      closeInterval(e, now, out, n);
    } else if (e.suppressed == 0 && due) {
      stopFolding(e, now);
    }
  }
}

// An entry for a new place: a free one, else the one seen longest ago
// (its pending count is summarised first). Lock held.
FoldEntry& takeEntry(int64_t now, Summary* out, int* n) {
  FoldEntry* oldest = &gFold[0];
  for (FoldEntry& e : gFold) {
    if (!e.used) return e;
    if (e.lastNs < oldest->lastNs) oldest = &e;
  }
  if (oldest->folding) {
    closeInterval(*oldest, now, out, n);
    gFoldingPlaces.fetch_sub(1, std::memory_order_relaxed);
  }
  return *oldest;
}

// Text without its trailing line ends and blanks, for the summary.
void trimmed(const char* text, char* out, size_t size) {
  size_t len = strnlen(text, size - 1);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' '))
    --len;
  memcpy(out, text, len);
  out[len] = '\0';
}

void writeSummaries(const Summary* s, int n) {
  for (int i = 0; i < n; ++i) {
    char text[kFoldText];
    trimmed(s[i].text, text, sizeof text);
    char line[kFoldText + 64];
    boundedFormat(line, sizeof line, "%s ... repeated %lld times in the last %lld s", text,
                  static_cast<long long>(s[i].count), static_cast<long long>(s[i].seconds));
    FILE* stream = s[i].place.consoleFd == 2 ? stderr : stdout;
    if (s[i].place.channel >= 0)
      fprintf(stream, "%d: %s\n", s[i].place.channel, line);
    else
      fprintf(stream, "%s\n", line);
    if (s[i].place.log) s[i].place.log(s[i].place.source, s[i].place.messageClass, line);
  }
}

}  // namespace

bool foldAdmit(const FoldPlace& place, const char* text) {
  if (text == nullptr) return true;
  const int64_t now = platformNowNs();
  const uint64_t hash = hashOf(place, text);
  Summary due[kFoldPlaces];
  int n = 0;
  bool show = true;
  {
    std::lock_guard<std::mutex> lock(gFoldMutex);
    collectDue(now, false, due, &n);
    FoldEntry* e = nullptr;
    for (FoldEntry& x : gFold) {
      if (samePlace(x, hash, place, text)) {
        e = &x;
        break;
      }
    }
    if (e == nullptr) {
      e = &takeEntry(now, due, &n);
      *e = FoldEntry{};
      e->used = true;
      e->hash = hash;
      e->place = place;
      strncpy(e->text, text, kFoldText - 1);
      e->text[kFoldText - 1] = '\0';
      e->windowStartNs = now;
      e->count = 1;
    } else if (e->folding) {
      e->suppressed += 1;
      show = false;
    } else {
      if (now - e->windowStartNs >= kBurstWindowNs) {
        e->windowStartNs = now;
        e->count = 0;
      }
      if (++e->count > kFoldBurst) {
        e->folding = true;
        e->windowStartNs = now;
        e->suppressed = 1;
        gFoldingPlaces.fetch_add(1, std::memory_order_relaxed);
        show = false;
      }
    }
    e->lastNs = now;
  }
  writeSummaries(due, n);
  return show;
}

void foldFlush(bool all) {
  if (gFoldingPlaces.load(std::memory_order_relaxed) == 0) return;
  Summary due[kFoldPlaces];
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(gFoldMutex);
    collectDue(platformNowNs(), all, due, &n);
  }
  writeSummaries(due, n);
}

void foldResetForTest() {
  std::lock_guard<std::mutex> lock(gFoldMutex);
  for (FoldEntry& e : gFold) e = FoldEntry{};
  gFoldingPlaces.store(0, std::memory_order_relaxed);
}
