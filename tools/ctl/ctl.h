// tools/ctl/ctl.h: zivida-ctl, the run-control side of zivida-dacq.
//
// zivida-ctl reads and writes the NetVars of a run directory, sends actions
// to the zivida-dacq that runs there and waits for its answer, creates,
// lists and shows spectra, and shows the statistics counters. It reaches the
// program only through platform/platform.h (run directory, named events) and
// services/services.h (NetVar store, spectrum service), exactly as an outside
// run control would.
//
// The whole tool is ctlMain(); the executable's main() only calls it. The
// other functions are the tool's pure helpers, exposed for the unit tests.
// Single-threaded: ctlMain is not to be run by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Exit codes of zivida-ctl.
constexpr int kCtlOk = 0;         // done (an action: answered)
constexpr int kCtlFailed = 1;     // no answer in time, or another failure
constexpr int kCtlUsage = 2;      // bad usage
constexpr int kCtlNoProgram = 3;  // an action when no zivida-dacq runs there

// Runs one zivida-ctl command line (argv[0] is the program name). Output to
// stdout, errors to stderr; returns the exit code. Changes the process's run
// directory when --home is given. Leaves the NetVar store mapped (the
// executable unmaps it at exit).
int ctlMain(int argc, char** argv);

// What statistics counter index (0 to 127) counts, in a physicist's words;
// "" for an index that nothing counts.
const char* ctlCounterName(int index);
// The same in the precise words of the counter's row (stats --all, JSON).
const char* ctlCounterMeaning(int index);

// Width of the terminal for charts: COLUMNS when it holds a positive
// number, else the window size of standard output, else 80.
int ctlTerminalWidth();

// The text view of a spectrum of count cells: a summary line, then one row
// per non-zero cell (index, value, bar) when there are at most maxRows of
// them, else the cells from the first to the last non-zero one in at most
// maxRows equal ranges (first-last index, sum, bar). Bars are scaled so the
// largest row fills the width (logScale: by log(1 + value)); a non-zero row
// shows at least one mark. cells[0] is cell firstCell of the spectrum (a
// range); every cell is read with a relaxed atomic load, so cells may be a
// spectrum that zivida-dacq fills meanwhile.
std::string ctlFormatSpectrum(const char* name, const uint32_t* cells, size_t count,
                              int width, int maxRows, size_t firstCell = 0,
                              bool logScale = false);
