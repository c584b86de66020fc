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

// The crate, configured once, and its table for ABI abi (2 with the wait,
// 1 without: a program of ABI 1 reads no further than close).
const zivida_driver* makeDriver(uint32_t abi) {
  static const bool configured = [] {
    const char* text = getenv("ZIVIDA_SIM");
    return text == nullptr || simConfigure(text) == 0;
  }();
  if (!configured) return nullptr;
  const DriverPort* port = simPort();
  static const zivida_driver v2 = {2, "zivida simulated crate", ZIVIDA_VERSION, port->open,
                                   port->control, port->read, nullptr, port->wait};
  static const zivida_driver v1 = {1, "zivida simulated crate", ZIVIDA_VERSION, port->open,
                                   port->control, port->read, nullptr, nullptr};
  return abi == 2 ? &v2 : &v1;
}

}  // namespace

#ifndef ZIVIDA_SIM_PLUGIN_ABI1
extern "C" const zivida_driver* zivida_driver_v2(void) { return makeDriver(2); }
#endif

extern "C" const zivida_driver* zivida_driver_v1(void) { return makeDriver(1); }
