// tools/ctl/ctl_spectrum.cpp: spectrum create, list, show and delete, and
// the text histogram of a spectrum.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/number.h"
#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

#include "tools/ctl/plot.h"
#include "tools/ctl/h5export.h"
#include "tools/ctl/region.h"
#include "tools/ctl/spectruminfo.h"

namespace {

// Carries out the spectrum commands and draws a spectrum as text bars. cmdSpectrum refuses options
// that do not fit the subcommand and passes control to one function for each. Show, single export
// and region go through mapForReading, which fills a MappedSpectrum whose destructor releases the
// cells on every way out. The cells are live memory that can change between two reads, so code
// that needs fixed values copies them first. Calibrate and delete also look after the information
// kept beside a spectrum, which region reads for its calibration.
constexpr int kDefaultWidth = 80;
constexpr int kMinBar = 10;  // a bar keeps this many columns on a narrow terminal

// Counts decimal digits for column widths. It starts at 1 so that 0 still takes one column; 1234
// gives 4.
int digits(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Positions count from the start of the cells handed to ctlFormatSpectrum; firstCell is added only
// when a label is printed.
struct Row {
  size_t first;  // first cell of the row
  size_t last;   // last cell of the row
  uint64_t sum;  // sum of its cells
};

// Appends one chart row: label, value, bar scaled against the largest row
// (on the log scale: log(1 + value) against log(1 + largest)).
void appendRow(std::string* out, const std::string& label, int labelW, uint64_t value, int valueW,
               uint64_t largest, int barW, bool logScale) {
  char head[96];
  // snprintf cuts whatever does not fit in head; two 20-digit cell numbers with a dash and a
  // 20-digit value still do.
  snprintf(head, sizeof head, "%*s %*llu |", labelW, label.c_str(), valueW,
           static_cast<unsigned long long>(value));
  *out += head;
  size_t marks = 0;
  // A zero row gets no bar, and the test on largest also keeps the divisions below from dividing
  // by 0.
  if (value > 0 && largest > 0) {
    // With largest 999 and 50 columns, a value of 9 gets log(10) / log(1000) = 1/3 of the width,
    // 16 marks. On the linear scale it would come to 0.45 columns and be raised to 1 mark.
    long double share = logScale ? std::log1p(static_cast<long double>(value)) /
                                       std::log1p(static_cast<long double>(largest))
                                 : static_cast<long double>(value) / largest;
    marks = static_cast<size_t>(share * barW);
    if (marks == 0) marks = 1;  // a non-zero row is never drawn empty
  }
  out->append(marks, '#');
  *out += '\n';
}

}  // namespace

// COLUMNS wins over the terminal's own size, so the width can also be set when the output goes to
// a file or pipe. A value that is no number from 1 to 10000 is passed over.
int ctlTerminalWidth() {
  const char* columns = getenv("COLUMNS");
  uint64_t n = 0;
  if (columns != nullptr && parseUnsigned(columns, 1, 10000, &n)) return static_cast<int>(n);
  struct winsize ws;
  // The call fails when standard output is not a terminal, and a width of 0 means the size is not
  // known; both fall through to the default.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

// Takes cells already pointing at the first one to show; firstCell is its number in the spectrum
// and affects labels and messages, not the reads. The first pass gathers the totals, then rows are
// built, then the column widths are fitted to them.
std::string ctlFormatSpectrum(const char* name, const uint32_t* cells, size_t count, int width,
                              int maxRows, size_t firstCell, bool logScale) {
  // maxRows is a divisor further down, and a negative value would become huge in the cast to
  // size_t.
  if (maxRows < 1) maxRows = 1;
  size_t nonZero = 0, first = 0, last = 0, peakCell = 0;
  uint64_t sum = 0;
  uint32_t peak = 0;
  for (size_t k = 0; k < count; ++k) {
    uint32_t v = spectrumCell(cells, k);
    if (v == 0) continue;
    if (nonZero == 0) first = k;
    last = k;
    ++nonZero;
    sum += v;
    // Strictly greater, so among equal peaks the lowest cell is reported.
    if (v > peak) {
      peak = v;
      peakCell = k;
    }
  }
  char line[256];
  std::string out;
  // Returns early because first and last mean nothing without a non-zero cell.
  if (nonZero == 0) {
    if (firstCell == 0) {
      snprintf(line, sizeof line, "Spectrum %s: %s, all 0\n", name,
               ctl_internal::counted(static_cast<long long>(count), "cell", "cells").c_str());
    } else {
      snprintf(line, sizeof line, "Spectrum %s: cells %zu to %zu, all 0\n", name, firstCell,
               firstCell + count - 1);
    }
    return line;
  }
  // A range is reported with the spectrum's own cell numbers.
  std::string extent = firstCell == 0 ? std::to_string(count) + " cells"
                                      : "cells " + std::to_string(firstCell) + " to " +
                                            std::to_string(firstCell + count - 1);
  snprintf(line, sizeof line, "Spectrum %s: %s, %zu non-zero, sum %llu, largest %u at cell %zu%s\n",
           name, extent.c_str(), nonZero, static_cast<unsigned long long>(sum), peak,
           firstCell + peakCell, logScale ? " (bars on a log scale)" : "");
  out += line;

  // The rows: every non-zero cell, or equal ranges from first to last.
  std::vector<Row> rows;
  // With maxRows 40, 40 non-zero cells get a row each, while 41 switch the chart to ranges.
  bool ranges = nonZero > static_cast<size_t>(maxRows);
  if (!ranges) {
    // Empty cells are left out, so neighbouring rows need not be neighbouring cells. The cells are
    // read anew here and may differ a little from the totals above.
    for (size_t k = first; k <= last; ++k) {
      uint32_t v = spectrumCell(cells, k);
      if (v != 0) rows.push_back({k, k, v});
    }
  } else {
    size_t span = last - first + 1;
    // Rounded up so that the rows never exceed maxRows: a span of 1000 cells with 30 rows gives
    // 1029 / 30 = 34 cells a row. Rounding down to 33 would need 31 rows.
    size_t per = (span + maxRows - 1) / maxRows;
    for (size_t k = first; k <= last; k += per) {
      // The last range is cut at last: with 1000 cells at 34 a row, the 30th row holds the
      // remaining 14. Reading past last could leave the caller's cells.
      Row row{k, k + per - 1 < last ? k + per - 1 : last, 0};
      for (size_t j = row.first; j <= row.last; ++j) row.sum += spectrumCell(cells, j);
      rows.push_back(row);
    }
    snprintf(line, sizeof line, "cells %zu to %zu in %s of %s\n", firstCell + first,
             firstCell + last,
             ctl_internal::counted(static_cast<long long>(rows.size()), "row", "rows").c_str(),
             ctl_internal::counted(static_cast<long long>(per), "cell", "cells").c_str());
    out += line;
  }

  uint64_t largest = 0;
  // Bars are scaled to the largest row and not to the peak cell, since a row of several cells can
  // sum to more than the peak.
  for (const Row& row : rows) largest = row.sum > largest ? row.sum : largest;
  // A range label is two cell numbers and a dash. Neither number has more digits than the last
  // cell, so 1023 gives 4 * 2 + 1 = 9 columns.
  int labelW = ranges ? digits(firstCell + last) * 2 + 1 : digits(firstCell + last);
  const char* labelHead = ranges ? "cells" : "cell";
  const char* valueHead = ranges ? "sum" : "count";
  if (labelW < static_cast<int>(strlen(labelHead))) labelW = static_cast<int>(strlen(labelHead));
  int valueW = digits(largest);
  if (valueW < static_cast<int>(strlen(valueHead))) valueW = static_cast<int>(strlen(valueHead));
  // The 3 is the space between the columns plus the space and bar sign after the value. At width
  // 80 with a label of 9 and a value of 5, 63 columns are left for marks.
  int barW = width - labelW - valueW - 3;
  // On a very narrow terminal the lines run past the width, so that the bars can still be
  // compared.
  if (barW < kMinBar) barW = kMinBar;

  snprintf(line, sizeof line, "%*s %*s |\n", labelW, labelHead, valueW, valueHead);
  out += line;
  for (const Row& row : rows) {
    std::string label = std::to_string(firstCell + row.first);
    if (ranges) label += "-" + std::to_string(firstCell + row.last);
    appendRow(&out, label, labelW, row.sum, valueW, largest, barW, logScale);
  }
  return out;
}

namespace ctl_internal {
namespace {

// Prints the usage error itself, so callers just return kCtlUsage.
bool checkSpectrumName(const Command& cmd, const std::string& name) {
  if (sasValidName(name.c_str())) return true;
  usageError(&cmd, "'%s' is not a spectrum name (1 to %d characters, no '/', not starting with "
             "'.')",
             name.c_str(), kSpectrumNameMax);
  return false;
}

// Looks for an exact match in the service's list, without mapping the spectrum.
bool spectrumExists(const std::string& name) {
  for (const std::string& n : sasListSpectra()) {
    if (n == name) return true;
  }
  return false;
}

int spectrumCreate(const Command& cmd, const Args& args) {
  // args counts the subcommand as well, so NAME and BYTES make three.
  if (args.size() != 3) return usageError(&cmd, "spectrum create needs NAME BYTES");
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  uint64_t bytes = 0;
  // A cell takes 4 bytes. The limit 0xFFFFFFFC is the largest multiple of 4 that fits in 32 bits,
  // so the cast to uint32_t below loses nothing.
  if (!parseUint64(args[2], &bytes) || bytes == 0 || bytes % 4 != 0 || bytes > 0xFFFFFFFCull) {
    return usageError(&cmd, "BYTES must be a positive multiple of 4 below 4 GiB, not '%s'",
                      args[2].c_str());
  }
  if (spectrumExists(args[1])) {
    error("spectrum %s exists in %s", args[1].c_str(), homeText());
    return kCtlFailed;
  }
  // Cleared so that a failure which sets no errno is shown as refused, and not with an older,
  // unrelated error.
  errno = 0;
  if (sasCreateSpectrum(args[1].c_str(), static_cast<uint32_t>(bytes)) != 0) {
    // The name has passed its check by now, so an invalid argument is put down to the size.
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

// A spectrum mapped for reading in place; released when it goes.
struct MappedSpectrum {
  // Borrowed from the command's arguments, which must outlive this object because the destructor
  // uses the name.
  const char* name = nullptr;
  uint32_t* cells = nullptr;
  size_t count = 0;
  // A failed mapping leaves cells null and there is nothing to release. The struct can be copied,
  // but a copy would release the same cells a second time, so pass it by pointer or reference.
  ~MappedSpectrum() {
    if (cells != nullptr) sasReleaseSpecMem(name, cells);
  }
};

// Maps the spectrum of a show or export and picks the cells of --cells.
// Returns 0, or the exit code after the error.
int mapForReading(const Context& ctx, const Command& cmd, const Args& args, MappedSpectrum* m,
                  size_t* first, size_t* count) {
  const char* name = args[1].c_str();
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  // A single number after --cells is kept apart from a range in the context, and reading needs the
  // range.
  if (ctx.cellCountGiven) {
    return usageError(&cmd, "--cells needs A:B, two cell numbers with A <= B, not %llu",
                      static_cast<unsigned long long>(ctx.cellCount));
  }
  m->name = name;
  m->cells = sasGetSpecMem(name);
  // No cells can mean a missing spectrum or an empty one; the list tells which, so that the
  // message fits.
  if (m->cells == nullptr) {
    if (spectrumExists(args[1])) {
      error("spectrum %s in %s is empty", name, homeText());
    } else {
      error("no spectrum %s in %s", name, homeText());
    }
    return kCtlFailed;
  }
  // Read in place: zivida-dacq may be filling the cells meanwhile, and a
  // copy of a large spectrum would double the memory it takes.
  m->count = sasGetSpecLen(name) / 4;
  *first = 0;
  *count = m->count;
  if (ctx.cellsGiven) {
    // Both ends are inclusive and must lie in the spectrum: 10:19 gives first 10 and count 10. The
    // count relies on cellFirst not being above cellLast. When this fails the spectrum is already
    // mapped, and the caller's MappedSpectrum releases it.
    if (m->count == 0 || ctx.cellFirst >= m->count || ctx.cellLast >= m->count) {
      return usageError(&cmd, "--cells %llu:%llu lies outside spectrum %s (cells 0 to %zu)",
                        static_cast<unsigned long long>(ctx.cellFirst),
                        static_cast<unsigned long long>(ctx.cellLast), name,
                        m->count ? m->count - 1 : 0);
    }
    *first = static_cast<size_t>(ctx.cellFirst);
    *count = static_cast<size_t>(ctx.cellLast - ctx.cellFirst + 1);
  }
  return 0;
}

// Draws a PNG when --png is given and prints the text chart otherwise, both over the same range of
// cells.
int spectrumShow(const Context& ctx, const Command& cmd, const Args& args) {
  if (args.size() != 2) return usageError(&cmd, "spectrum show needs NAME");
  if (ctx.optionsSeen & kOptCsv) return usageError(&cmd, "--csv is for spectrum export");
  MappedSpectrum m;
  size_t first = 0, count = 0;
  int rc = mapForReading(ctx, cmd, args, &m, &first, &count);
  if (rc != 0) return rc;
  // Moved to the start of the range, so the drawing code counts from 0 and gets first separately
  // for its labels.
  const uint32_t* cells = m.cells + first;
  if (ctx.optionsSeen & kOptPng) {
    std::string why;
    PlotOptions options;
    options.firstCell = first;
    options.log = ctx.log;
    if (writeSpectrumPng(ctx.png.c_str(), m.name, cells, count, &why, options) != 0) {
      error("cannot write %s: %s", ctx.png.c_str(), why.empty() ? "failed" : why.c_str());
      return kCtlFailed;
    }
    printf("Spectrum %s: %s drawn into %s\n", m.name,
           counted(static_cast<long long>(count), "cell", "cells").c_str(), ctx.png.c_str());
    return kCtlOk;
  }
  fputs(ctlFormatSpectrum(m.name, cells, count, ctlTerminalWidth(), ctx.rows, first, ctx.log).c_str(),
        stdout);
  return kCtlOk;
}

// Every cell (or the --cells range) as "cell,count" lines after a header.
int spectrumExport(const Context& ctx, const Command& cmd, const Args& args) {
  // Either option leads into the export of all spectra, which then insists on both; --h5 alone is
  // refused instead of falling through to the CSV export.
  if (ctx.optionsSeen & (kOptAll | kOptH5)) {
    if (args.size() != 1 || !(ctx.optionsSeen & kOptAll) || !(ctx.optionsSeen & kOptH5))
      return usageError(&cmd, "spectrum export --all --h5 FILE takes no NAME");
    if (ctx.optionsSeen & ~(kOptAll | kOptH5))
      return usageError(&cmd, "spectrum export --all --h5 FILE takes no other option");
    // The run number when a store is there; the spectra need none.
    int32_t run = -1;
    // The store is read only if it opened. In all other cases run is set back to -1, which also
    // keeps the record further down from being written.
    if (openExistingStore() != StoreState::Open || !readExistingInt("DACQ_RunNumber", &run)) run = -1;
    std::string why;
    size_t written = 0;
    if (spectraWriteH5(platformHome(), ctx.h5, run, &written, &why) != 0) {
      error("cannot write %s: %s", ctx.h5.c_str(), why.c_str());
      return kCtlFailed;
    }
    printf("%zu spectra written to %s\n", written, ctx.h5.c_str());
    // The program's run record names the file at the stop (only a variable
    // the program made is written; none is created here).
    NetVarInfo file;
    // Made absolute so that the recorded name still finds the file from another working directory.
    const std::string path = absolutePath(ctx.h5);
    // The size must stay below kNetStringSize to leave room for the closing NUL; a longer path is
    // not recorded rather than cut short. The result of the assignment is not checked, as the
    // export itself has already succeeded.
    if (run >= 0 && netvarFind("DACQ_SpectraFile", &file) && file.kind == NetKind::String &&
        path.size() < kNetStringSize)
      assignNetString("DACQ_SpectraFile", path.c_str());
    return kCtlOk;
  }
  if (args.size() != 2) return usageError(&cmd, "spectrum export needs NAME");
  if (!(ctx.optionsSeen & kOptCsv)) return usageError(&cmd, "spectrum export needs --csv FILE");
  if (ctx.optionsSeen & (kOptPng | kOptRows | kOptLog)) {
    return usageError(&cmd, "--png, --rows and --log are for spectrum show");
  }
  MappedSpectrum m;
  size_t first = 0, count = 0;
  int rc = mapForReading(ctx, cmd, args, &m, &first, &count);
  if (rc != 0) return rc;
  // Opened after the mapping has succeeded, so a wrong name or range does not empty an existing
  // file. The e asks for close-on-exec.
  FILE* out = fopen(ctx.csv.c_str(), "we");
  if (out == nullptr) {
    error("cannot write %s: %s", ctx.csv.c_str(), strerror(errno));
    return kCtlFailed;
  }
  fputs("cell,count\n", out);
  for (size_t k = 0; k < count; ++k) {
    // Indexes from the start of the whole spectrum, so first + k is both the cell read and the
    // number printed.
    fprintf(out, "%zu,%u\n", first + k, spectrumCell(m.cells, first + k));
  }
  // ferror remembers a failed write from anywhere in the loop, but errno may not have survived,
  // hence EIO as the fallback.
  int failure = ferror(out) ? (errno ? errno : EIO) : 0;
  // Output is buffered, so a full disk may show up only in the flush or the close. The first
  // failure is the one kept.
  if (fflush(out) != 0 && failure == 0) failure = errno;
  if (fclose(out) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    error("cannot write %s: %s", ctx.csv.c_str(), strerror(failure));
    return kCtlFailed;
  }
  printf("Spectrum %s: %s written to %s\n", m.name,
         counted(static_cast<long long>(count), "cell", "cells").c_str(), ctx.csv.c_str());
  return kCtlOk;
}

// A copy of every cell, read once each while zivida-dacq may fill them.
std::vector<uint32_t> copyCells(const MappedSpectrum& m) {
  // The copy takes as much memory as the spectrum. It holds still afterwards, but it is not a
  // snapshot of one moment, since counts can arrive while the loop runs.
  std::vector<uint32_t> copy(m.count);
  for (size_t k = 0; k < m.count; ++k) copy[k] = spectrumCell(m.cells, k);
  return copy;
}

// region NAME A B: the figures of cells A to B (tools/ctl/region.h).
int spectrumRegion(const Context& ctx, const Command& cmd, const Args& args) {
  if (args.size() != 4) return usageError(&cmd, "spectrum region needs NAME A B");
  if (ctx.optionsSeen & (kOptPng | kOptRows | kOptLog | kOptCells | kOptCsv | kOptH5 | kOptAll))
    return usageError(&cmd, "spectrum region takes only --json");
  uint64_t first = 0, last = 0;
  // Both numbers are held to 32 bits here, so the casts for regionCompute lose nothing.
  if (!parseUint64(args[2], &first) || !parseUint64(args[3], &last) || first > UINT32_MAX ||
      last > UINT32_MAX || first > last)
    return usageError(&cmd, "spectrum region needs two cell numbers A <= B, not '%s' '%s'",
                      args[2].c_str(), args[3].c_str());
  // The whole spectrum is mapped because regionCompute takes A and B as the spectrum's own cell
  // numbers; from and count are not used afterwards.
  Context whole = ctx;
  whole.cellsGiven = false;
  MappedSpectrum m;
  size_t from = 0, count = 0;
  int rc = mapForReading(whole, cmd, args, &m, &from, &count);
  if (rc != 0) return rc;
  std::vector<uint32_t> cells = copyCells(m);
  RegionFigures figures;
  std::string why;
  if (!regionCompute(cells.data(), static_cast<uint32_t>(cells.size()),
                     static_cast<uint32_t>(first), static_cast<uint32_t>(last), &figures, &why))
    return usageError(&cmd, "region of %s: %s", m.name, why.c_str());
  const SpectrumInfo info = spectrumInfoRead(args[1]);
  // A gain of 0 stands for no calibration here. It cannot be mistaken for a real one, as spectrum
  // calibrate asks for a gain that is not 0.
  const double offset = info.calibrated ? info.calOffset : 0, gain = info.calibrated ? info.calGain : 0;
  // The temporary strings live until fputs returns, so their c_str() pointers stay valid for the
  // call.
  fputs(ctx.json ? (regionJson(figures, offset, gain) + "\n").c_str()
                 : regionText(m.name, figures, offset, gain).c_str(),
        stdout);
  return kCtlOk;
}

// calibrate NAME OFFSET:GAIN | none
int spectrumCalibrate(const Context& ctx, const Command& cmd, const Args& args) {
  if (args.size() != 3) return usageError(&cmd, "spectrum calibrate needs NAME OFFSET:GAIN");
  // Tests the whole mask, so an option added later is refused here without a change.
  if (ctx.optionsSeen != 0) return usageError(&cmd, "spectrum calibrate takes no option");
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  if (!spectrumExists(args[1])) {
    error("no spectrum %s in %s", args[1].c_str(), homeText());
    return kCtlFailed;
  }
  // Read first and written back whole, so the other things kept for this spectrum survive a change
  // of calibration.
  SpectrumInfo info = spectrumInfoRead(args[1]);
  if (args[2] == "none") {
    // Clears the flag alone; the region command then ignores the offset and gain.
    info.calibrated = false;
  } else if (!parseCalibration(args[2], &info.calOffset, &info.calGain)) {
    // Leaves before the write, so a bad calibration text does not disturb the one already kept.
    return usageError(&cmd, "a calibration is OFFSET:GAIN in keV and keV per cell, gain not 0, "
                            "not '%s'", args[2].c_str());
  } else {
    info.calibrated = true;
  }
  std::string why;
  if (spectrumInfoWrite(args[1], info, &why) != 0) {
    error("cannot keep the calibration of %s in %s: %s", args[1].c_str(), homeText(), why.c_str());
    return kCtlFailed;
  }
  return kCtlOk;
}

// Removes the cells first and the information beside them second. If the second step fails the
// spectrum is already gone, so the message says so and the command still counts as failed.
int spectrumDelete(const Command& cmd, const Args& args) {
  if (args.size() != 2) return usageError(&cmd, "spectrum delete needs NAME");
  if (!checkSpectrumName(cmd, args[1])) return kCtlUsage;
  if (!spectrumExists(args[1])) {
    error("no spectrum %s in %s", args[1].c_str(), homeText());
    return kCtlFailed;
  }
  // Cleared for the same reason as in spectrumCreate: an old errno must not be shown as the cause.
  errno = 0;
  if (sasDeleteSpectrum(args[1].c_str()) != 0) {
    error("cannot delete spectrum %s in %s: %s", args[1].c_str(), homeText(),
          errno ? systemErrorText(errno).c_str() : "refused");
    return kCtlFailed;
  }
  std::string why;
  if (spectrumInfoRemove(args[1], &why) != 0) {
    error("spectrum %s deleted, but what was kept beside it stays: %s", args[1].c_str(), why.c_str());
    return kCtlFailed;
  }
  return kCtlOk;
}

}  // namespace

// Checks run from the particular to the general, so their order matters: a subcommand that judges
// its own options is called before the shared tests, whose messages speak of show and export. args
// must hold at least the subcommand.
int cmdSpectrum(const Context& ctx, const Command& cmd, const Args& args) {
  const std::string& sub = args[0];
  // Comes before the next test because the options refused there belong to add.
  if (sub == "add") return spectrumAdd(ctx, cmd, args);
  if (ctx.optionsSeen & kSpectrumAddOptions)
    return usageError(&cmd, "--board, --channel, --trailer and --shift are for spectrum add");
  bool show = (sub == "show");
  bool exporting = (sub == "export");
  // Region and calibrate refuse unsuitable options themselves, and region must be called before
  // the --json test below.
  if (sub == "region") return spectrumRegion(ctx, cmd, args);
  if (sub == "calibrate") return spectrumCalibrate(ctx, cmd, args);
  // Create, list and delete take none of these options, so giving one is an error rather than
  // being silently ignored. Show and export sort out between themselves which of them apply.
  if (!show && !exporting && (ctx.optionsSeen & (kOptPng | kOptRows | kOptLog | kOptCells | kOptCsv))) {
    return usageError(&cmd, "--png, --rows, --log and --cells are for spectrum show, --csv for export");
  }
  if (!exporting && (ctx.optionsSeen & (kOptAll | kOptH5)))
    return usageError(&cmd, "--all and --h5 are for spectrum export");
  if (ctx.json && sub != "region") return usageError(&cmd, "--json is for spectrum region");
  if (sub == "create") return spectrumCreate(cmd, args);
  if (sub == "list") return spectrumList(cmd, args);
  if (show) return spectrumShow(ctx, cmd, args);
  if (exporting) return spectrumExport(ctx, cmd, args);
  if (sub == "delete") return spectrumDelete(cmd, args);
  return usageError(&cmd, "unknown spectrum command '%s'", sub.c_str());
}

}  // namespace ctl_internal
