// sim/siminstall.cpp: the driver port installed at start-up: a driver
// plugin, or the built-in simulated crate. Kept apart from the crate itself
// so that the crate's code builds into the driver plugin (simplugin.cpp)
// without the device layer.
#include <cstdlib>

#include "device/driverplugin.h"
#include "sim/sim.h"

int simInstallFromEnv() {
  const char* text = getenv("ZIVIDA_SIM");
  if (text == nullptr) return 0;
  if (simConfigure(text) != 0) return -1;
  deviceSetPort(simPort());
  return 1;
}

int boardDriverInstallFromEnv(const char* program) {
  int plugin = driverPluginInstallFromEnv(program);
  if (plugin != 0) return plugin;
  return simInstallFromEnv();
}
