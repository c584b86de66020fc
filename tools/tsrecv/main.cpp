// tools/tsrecv/main.cpp: entry of zivida-tsrecv (see tsrecv.h).
#include <cstdio>
#include <string>

#include "tools/tsrecv/tsrecv.h"

// Handles help and version requests itself, otherwise parses the options and runs the server,
// whose result becomes the exit code.
int main(int argc, char** argv) {
  TsrecvOptions options;
  std::string error;
  // Scanned before parsing, so --help works even beside invalid arguments; of --help and
  // --version, the first given wins.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(tsrecvUsage(), stdout);
      return 0;
    }
    if (arg == "--version") {
      printf("zivida-tsrecv %s\n", ZIVIDA_VERSION);
      return 0;
    }
  }
  if (!tsrecvParseArgs(argc, argv, &options, &error)) {
    fprintf(stderr, "zivida-tsrecv: %s\nTry 'zivida-tsrecv --help'.\n", error.c_str());
    return 2;
  }
  return tsrecvRun(options);
}
