// tools/tsrecv/main.cpp: entry of zivida-tsrecv (see tsrecv.h).
#include <cstdio>
#include <string>

#include "tools/tsrecv/tsrecv.h"

int main(int argc, char** argv) {
  TsrecvOptions options;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(tsrecvUsage(), stdout);
      return 0;
    }
  }
  if (!tsrecvParseArgs(argc, argv, &options, &error)) {
    fprintf(stderr, "zivida-tsrecv: %s\n%s", error.c_str(), tsrecvUsage());
    return 2;
  }
  return tsrecvRun(options);
}
