// device/driverplugin.h: loading a board driver plugin (include/zivida/
// driver.h) and installing it as the device layer's port.
//
// The loader opens the file once and runs every check on that open file
// (regular file, owner the caller or root, not writable by group or
// others) before dlopen loads the same file through /proc/self/fd, so the
// file checked is the file loaded. The descriptor stays open while the
// library is loaded. Every refusal unloads what was loaded and reports the
// reason; nothing of a refused plugin stays in use.
#pragma once

#include <string>

#include "device/device.h"
#include "zivida/driver.h"

struct DriverPlugin {
  void* library = nullptr;                 // dlopen handle
  const struct zivida_driver* driver = nullptr;
  int fd = -1;                             // the file checked and loaded
  std::string path;                        // as given
};

// Loads the plugin at path. 0 and *plugin filled, or -1 with the reason in
// *reason (one line without the file name, e.g. "it is writable by group
// or others (mode 0664)"); *plugin is then empty.
int driverPluginLoad(const char* path, DriverPlugin* plugin, std::string* reason);
// Unloads a plugin that driverPluginLoad gave (tests and the check tool).
void driverPluginUnload(DriverPlugin* plugin);
// The port that calls the plugin's functions directly.
DriverPort driverPluginPort(const DriverPlugin& plugin);

// Start-up: with ZIVIDA_DRIVER set (and not empty), loads that plugin and
// installs it as the port for the life of the process. Returns 1 installed,
// 0 not set, -1 refused; a refusal prints
// "<program>: driver plugin <path> refused: <reason>" on stderr.
int driverPluginInstallFromEnv(const char* program);
