// tools/ctl/main.cpp: the zivida-ctl executable.
#include "services/services.h"
#include "tools/ctl/ctl.h"

int main(int argc, char** argv) {
  int rc = ctlMain(argc, argv);
  netvarClose();
  return rc;
}
