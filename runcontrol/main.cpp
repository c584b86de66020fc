// runcontrol/main.cpp: the entry of zivida-dacq. Everything comes from the
// NetVars of the run directory; the only arguments are --help and
// --version, which print and end without touching any run directory. The
// manual page is made from the --help text (doc/manpage.py).
#include <cstdio>
#include <cstring>

#include "runcontrol/runcontrol.h"

namespace {

// One string built from adjacent literals, printed by both the help and the usage-error path. It
// carries its own final newline, so neither caller adds one. Of the exit codes listed here main
// itself returns only 2; a change to the others has to be matched in this text by hand.
const char kUsage[] =
    "usage: zivida-dacq [--help | --version]\n"
    "\n"
    "The data-acquisition program. It takes no other arguments: it is configured\n"
    "by the NetVars of its run directory (ZIVIDA_HOME, default\n"
    "$XDG_RUNTIME_DIR/zivida, else /dev/shm/zivida-<uid>) and driven through them\n"
    "by a run control such as zivida-ctl.\n"
    "\n"
    "Exit codes: 16 ended by the terminate action; 130 or 143 ended in order by\n"
    "SIGINT or SIGTERM (a running run is stopped first; a second signal ends it\n"
    "at once); 1 the monitoring threads could not start; 2 usage error; 3 cannot\n"
    "start (run directory refused, already running, NetVars or signal events\n"
    "cannot be made, no space); 1 also when its store, events or lock file was\n"
    "removed or shrunk under it, and when its board driver plugin broke its\n"
    "contract (wrote past a buffer, or a call did not return within 3 s): the run\n"
    "is stopped first.\n"
    "\n"
    "Environment:\n"
    "  ZIVIDA_HOME    the run directory: NetVar store, signal events, spectra and\n"
    "                 message log (default $XDG_RUNTIME_DIR/zivida, else\n"
    "                 /dev/shm/zivida-<uid>)\n"
    "  ZIVIDA_DRIVER  the file of a board driver plugin, for real boards (check it\n"
    "                 first with zivida-drivercheck); unset or empty: ZIVIDA_SIM decides\n"
    "  ZIVIDA_SIM     the simulated crate built into the program (the plugin\n"
    "                 zivida-sim-driver.so reads it too): comma-separated KEY=VALUE,\n"
    "                 numbers decimal or 0x, lists with ':', KEY@D=VALUE for device\n"
    "                 D only; e.g. boards=2,trace=16,width=4,seed=7,hits=100000.\n"
    "                 Neither set: no board; the program warns and waits.\n"
    "    crate:      boards=N (devices 0 to N-1), devices=LIST, ids=LIST, record=N\n"
    "    each board: id, trace (register 0x30, default 16), width (readout width of\n"
    "                0x82, default 4), channels (default 16), seed, hits (ADC hits,\n"
    "                then no more), rate (hits per second), tick, ts_start,\n"
    "                id17_every, id18_every\n"
    "    faults:     short_every, fail_every, noheader_every, cut_every,\n"
    "                jump_small_every, jump_medium_every, jump_large_every,\n"
    "                badtrailer_every, stall_after, echo_xor, fail_ctl=LIST,\n"
    "                notready=fail|zero\n"
    "    physics:    peaks, background, pulse, channel_weights\n"
    "    replay=FILE the blocks of a raw data storage file, in order (trace and\n"
    "                width from FILE.json unless given)\n"
    "                (sim/sim.h of the sources says what each key does)\n"
    "\n"
    "See also: zivida-ctl(1) to drive it, zivida-tsrecv(1) to receive its data,\n"
    "zivida-drivercheck(1) to check a driver plugin.\n";

}  // namespace

// The tests run from exact matches to the catch-all, so their order matters: the last one takes
// whatever the first two did not.
int main(int argc, char** argv) {
  // The count must be exactly 2: "--help x" has argc 3, falls through to the catch-all and ends
  // with 2, not 0.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  // ZIVIDA_VERSION has to be a string, as %s takes it here; the run record builds its "program"
  // value from the same name and version.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("zivida-dacq %s\n", ZIVIDA_VERSION);
    return 0;
  }
  // Only the first argument is named, even when a later one is the surplus: "--version x" reports
  // '--version'. The text goes to stderr, which keeps stdout empty on a usage error.
  if (argc > 1) {
    fprintf(stderr, "zivida-dacq: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  // Reached only without arguments. No thread may be started before this call, because dacqMain
  // first blocks SIGINT and SIGTERM and only threads created later inherit that. A value comes
  // back only when start-up ends the process, and becomes its exit code; the control loop never
  // returns.
  return dacqMain();
}
