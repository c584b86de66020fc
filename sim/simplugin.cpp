// sim/simplugin.cpp: the simulated crate as a driver plugin
// (zivida-sim-driver.so, contract in include/zivida/driver.h).
//
// The plugin takes its crate from ZIVIDA_SIM, the same text the built-in
// crate reads, when the program asks for the driver; without ZIVIDA_SIM
// the crate is empty (every open fails, as a driver without boards). A
// text the crate refuses makes the plugin refuse to start: the parser has
// printed the bad item on stderr. Handles need no closing (the crate keeps
// no per-handle resources), so close is left out.
#include <cstdlib>

#include "sim/sim.h"
#include "zivida/driver.h"

namespace {

const zivida_driver* makeDriver() {
  const char* text = getenv("ZIVIDA_SIM");
  if (text != nullptr && simConfigure(text) != 0) return nullptr;
  const DriverPort* port = simPort();
  static const zivida_driver driver = {ZIVIDA_DRIVER_ABI_VERSION, "zivida simulated crate",
                                       ZIVIDA_VERSION, port->open, port->control, port->read,
                                       nullptr};
  return &driver;
}

}  // namespace

extern "C" const zivida_driver* zivida_driver_v1(void) {
  static const zivida_driver* driver = makeDriver();
  return driver;
}
