// tools/ctl/ctl_spectrum.cpp: spectrum create, list, show and delete, and
// the text histogram of a spectrum.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

#ifdef ZIVIDA_CTL_PNG
#include "tools/ctl/plot.h"
#endif

namespace {

constexpr int kDefaultWidth = 80;
constexpr int kMinBar = 10;  // a bar keeps this many columns on a narrow terminal

int digits(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

struct Row {
  size_t first;  // first cell of the row
  size_t last;   // last cell of the row
  uint64_t sum;  // sum of its cells
};

// Appends one chart row: label, value, bar scaled against the largest row.
void appendRow(std::string* out, const std::string& label, int labelW, uint64_t value, int valueW,
               uint64_t largest, int barW) {
  char head[96];
  snprintf(head, sizeof head, "%*s %*llu |", labelW, label.c_str(), valueW,
           static_cast<unsigned long long>(value));
  *out += head;
  size_t marks = 0;
  if (value > 0 && largest > 0) {
    marks = static_cast<size_t>(static_cast<long double>(value) * barW / largest);
    if (marks == 0) marks = 1;  // a non-zero row is never drawn empty
  }
  out->append(marks, '#');
  *out += '\n';
}

}  // namespace

int ctlTerminalWidth() {
  const char* columns = getenv("COLUMNS");
  if (columns != nullptr) {
    char* end = nullptr;
    long n = strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && n > 0 && n <= 10000) return static_cast<int>(n);
  }
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

std::string ctlFormatSpectrum(const char* name, const uint32_t* cells, size_t count, int width,
                              int maxRows) {
  if (maxRows < 1) maxRows = 1;
  size_t nonZero = 0, first = 0, last = 0, peakCell = 0;
  uint64_t sum = 0;
  uint32_t peak = 0;
  for (size_t k = 0; k < count; ++k) {
    if (cells[k] == 0) continue;
    if (nonZero == 0) first = k;
    last = k;
    ++nonZero;
    sum += cells[k];
    if (cells[k] > peak) {
      peak = cells[k];
      peakCell = k;
    }
  }
  char line[256];
  std::string out;
  if (nonZero == 0) {
    snprintf(line, sizeof line, "Spectrum %s: %zu cells, all 0\n", name, count);
    return line;
  }
  snprintf(line, sizeof line,
           "Spectrum %s: %zu cells, %zu non-zero, sum %llu, largest %u at cell %zu\n", name, count,
           nonZero, static_cast<unsigned long long>(sum), peak, peakCell);
  out += line;

  // The rows: every non-zero cell, or equal ranges from first to last.
  std::vector<Row> rows;
  bool ranges = nonZero > static_cast<size_t>(maxRows);
  if (!ranges) {
    for (size_t k = first; k <= last; ++k) {
      if (cells[k] != 0) rows.push_back({k, k, cells[k]});
    }
  } else {
    size_t span = last - first + 1;
    size_t per = (span + maxRows - 1) / maxRows;
    for (size_t k = first; k <= last; k += per) {
      Row row{k, k + per - 1 < last ? k + per - 1 : last, 0};
      for (size_t j = row.first; j <= row.last; ++j) row.sum += cells[j];
      rows.push_back(row);
    }
    snprintf(line, sizeof line, "cells %zu to %zu in %zu rows of %zu cells\n", first, last,
             rows.size(), per);
    out += line;
  }

  uint64_t largest = 0;
  for (const Row& row : rows) largest = row.sum > largest ? row.sum : largest;
  int labelW = ranges ? digits(last) * 2 + 1 : digits(last);
  const char* labelHead = ranges ? "cells" : "cell";
  const char* valueHead = ranges ? "sum" : "count";
  if (labelW < static_cast<int>(strlen(labelHead))) labelW = static_cast<int>(strlen(labelHead));
  int valueW = digits(largest);
  if (valueW < static_cast<int>(strlen(valueHead))) valueW = static_cast<int>(strlen(valueHead));
  int barW = width - labelW - valueW - 3;
  if (barW < kMinBar) barW = kMinBar;

  snprintf(line, sizeof line, "%*s %*s |\n", labelW, labelHead, valueW, valueHead);
  out += line;
  for (const Row& row : rows) {
    std::string label = std::to_string(row.first);
    if (ranges) label += "-" + std::to_string(row.last);
    appendRow(&out, label, labelW, row.sum, valueW, largest, barW);
  }
  return out;
}

namespace ctl_internal {
namespace {

bool checkSpectrumName(const Command& cmd, const std::string& name) {
  if (sasValidName(name.c_str())) return true;
  usageError(&cmd, "'%s' is not a spectrum name (1 to %d characters, no '/', not starting with "
             "'.')",
             name.c_str(), kSpectrumNameMax);
  return false;
}

bool spectrumExists(const std::string& name) {
  for (const std::string& n : sasListSpectra()) {
    if (n == name) return true;
  }
  return false;
}

int spectrumCreate(const Command& cmd, const Args& args) {
  if (args.size() != 3) return usageError(&cmd, "spectrum create needs NAME BYTES");
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  uint64_t bytes = 0;
  if (!parseUint64(args[2], &bytes) || bytes == 0 || bytes % 4 != 0 || bytes > 0xFFFFFFFCull) {
    return usageError(&cmd, "BYTES must be a positive multiple of 4 below 4 GiB, not '%s'",
                      args[2].c_str());
  }
  if (spectrumExists(args[1])) {
    error("spectrum %s exists in %s", args[1].c_str(), homeText());
    return kCtlFailed;
  }
  errno = 0;
  if (sasCreateSpectrum(args[1].c_str(), static_cast<uint32_t>(bytes)) != 0) {
    if (errno == EINVAL) {
      error("the spectrum service refuses a spectrum of %s bytes", args[2].c_str());
    } else {
      error("cannot create spectrum %s in %s: %s", args[1].c_str(), homeText(),
            errno ? systemErrorText(errno).c_str() : "refused");
    }
    return kCtlFailed;
  }
  return kCtlOk;
}

int spectrumList(const Command& cmd, const Args& args) {
  if (args.size() != 1) return usageError(&cmd, "spectrum list takes no arguments");
  for (const std::string& name : sasListSpectra()) {
    uint32_t bytes = sasGetSpecLen(name.c_str());
    printf("%-*s %10u bytes %9u cells\n", kSpectrumNameMax, name.c_str(), bytes, bytes / 4);
  }
  return kCtlOk;
}

int spectrumShow(const Context& ctx, const Command& cmd, const Args& args) {
  if (args.size() != 2) return usageError(&cmd, "spectrum show needs NAME");
  const char* name = args[1].c_str();
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  uint32_t* mapped = sasGetSpecMem(name);
  if (mapped == nullptr) {
    if (spectrumExists(args[1])) {
      error("spectrum %s in %s is empty", name, homeText());
    } else {
      error("no spectrum %s in %s", name, homeText());
    }
    return kCtlFailed;
  }
  // zivida-dacq may be filling the cells while they are copied.
  size_t count = sasGetSpecLen(name) / 4;
  std::vector<uint32_t> cells(count);
  for (size_t k = 0; k < count; ++k) {
    cells[k] = std::atomic_ref<uint32_t>(mapped[k]).load(std::memory_order_relaxed);
  }
  sasReleaseSpecMem(name, mapped);

  if (ctx.optionsSeen & kOptPng) {
#ifdef ZIVIDA_CTL_PNG
    std::string why;
    if (writeSpectrumPng(ctx.png.c_str(), name, cells.data(), count, &why) != 0) {
      error("cannot write %s: %s", ctx.png.c_str(), why.empty() ? "failed" : why.c_str());
      return kCtlFailed;
    }
    printf("Spectrum %s: %zu cells drawn into %s\n", name, count, ctx.png.c_str());
    return kCtlOk;
#else
    error("PNG output not built into this zivida-ctl");
    return kCtlFailed;
#endif
  }
  fputs(ctlFormatSpectrum(name, cells.data(), count, ctlTerminalWidth(), ctx.rows).c_str(), stdout);
  return kCtlOk;
}

int spectrumDelete(const Command& cmd, const Args& args) {
  if (args.size() != 2) return usageError(&cmd, "spectrum delete needs NAME");
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  if (!spectrumExists(args[1])) {
    error("no spectrum %s in %s", args[1].c_str(), homeText());
    return kCtlFailed;
  }
  errno = 0;
  if (sasDeleteSpectrum(args[1].c_str()) != 0) {
    error("cannot delete spectrum %s in %s: %s", args[1].c_str(), homeText(),
          errno ? systemErrorText(errno).c_str() : "refused");
    return kCtlFailed;
  }
  return kCtlOk;
}

}  // namespace

int cmdSpectrum(const Context& ctx, const Command& cmd, const Args& args) {
  const std::string& sub = args[0];
  bool show = (sub == "show");
  if (!show && (ctx.optionsSeen & (kOptPng | kOptRows))) {
    return usageError(&cmd, "--png and --rows are for spectrum show");
  }
  if (sub == "create") return spectrumCreate(cmd, args);
  if (sub == "list") return spectrumList(cmd, args);
  if (show) return spectrumShow(ctx, cmd, args);
  if (sub == "delete") return spectrumDelete(cmd, args);
  return usageError(&cmd, "unknown spectrum command '%s'", sub.c_str());
}

}  // namespace ctl_internal
