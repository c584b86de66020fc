// device/driverplugin.h: loading a board driver plugin (include/zivida/
// driver.h) and installing it as the device layer's port.
//
// The loader resolves the plugin's real path and checks every folder on it
// (owned by the caller or root, writable by no one else; a sticky folder
// such as /tmp above the plugin's own folder is allowed), then opens the
// file without following a link and checks the open file (regular file,
// owner the caller or root, not writable by group or others), then every
// shared library in the plugin's folder and in the folders of
// LD_LIBRARY_PATH the same way, and only then loads it by its real path,
// so that $ORIGIN is the plugin's folder and a vendor library beside it
// loads. The file checked is the file loaded: no one else can change the
// folders or the file (and the loaded inode is compared with the checked
// one). The descriptor stays open while the library is loaded. Every refusal unloads what was loaded and reports the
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
// "<name> <version> (<path>)" with every byte outside printable ASCII
// (and the backslash) escaped as \xHH, name and version bounded.
std::string driverPluginLabel(const DriverPlugin& plugin);
// Any text from the plugin escaped the same way, at most max bytes of it.
std::string driverPluginText(const char* text, size_t max);
// The port that calls the plugin's functions, watched (device.h).
DriverPort driverPluginPort(const DriverPlugin& plugin);

// Start-up: with ZIVIDA_DRIVER set (and not empty), loads that plugin and
// installs it as the port for the life of the process. Returns 1 installed,
// 0 not set, -1 refused; a refusal prints
// "<program>: driver plugin <path> refused: <reason>" on stderr.
int driverPluginInstallFromEnv(const char* program);
