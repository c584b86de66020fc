// runcontrol/main.cpp: the entry of zivida-dacq. Everything comes from the
// NetVars of the run directory; the only arguments are --help and
// --version, which print and end without touching any run directory. The
// manual page is made from the --help text (doc/manpage.py).
#include <cstdio>
#include <cstring>

#include "runcontrol/runcontrol.h"

namespace {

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
    "removed under it, and when its board driver plugin broke its contract (wrote\n"
    "past a buffer, or a call did not return within 3 s): the run is stopped\n"
    "first.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("zivida-dacq %s\n", ZIVIDA_VERSION);
    return 0;
  }
  if (argc > 1) {
    fprintf(stderr, "zivida-dacq: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  return dacqMain();
}
