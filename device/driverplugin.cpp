// device/driverplugin.cpp: the driver plugin loader.
#include "device/driverplugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// The checks on the open file: code that someone other than the caller
// (or root) can change is not run.
int checkFile(int fd, std::string* reason) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = stringFormat("cannot examine it: %s", strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "it is not a regular file";
    return -1;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *reason = stringFormat("it is owned by uid %u, neither by this user (uid %u) nor by root",
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = stringFormat("it is writable by group or others (mode %04o; chmod go-w makes it usable)",
                     static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

// The table of the plugin, got from the entry function of ABI abi: 0, or
// -1 with the reason.
int checkDriver(const zivida_driver* d, uint32_t abi, std::string* reason) {
  if (d == nullptr) {
    *reason = stringFormat("zivida_driver_v%u returned no driver (NULL)", abi);
    return -1;
  }
  if (d->abi_version != abi) {
    *reason = stringFormat("its zivida_driver_v%u gives driver ABI version %u; this program "
                           "speaks versions 1 and %u, each from its own function",
                           abi, d->abi_version, ZIVIDA_DRIVER_ABI_VERSION);
    return -1;
  }
  const char* missing = d->name == nullptr      ? "name"
                        : d->version == nullptr ? "version"
                        : d->open == nullptr    ? "open"
                        : d->control == nullptr ? "control"
                        : d->read == nullptr    ? "read"
                                                : nullptr;
  if (missing != nullptr) {
    *reason = stringFormat("its driver gives no %s (NULL)", missing);
    return -1;
  }
  return 0;
}

DriverPlugin gInstalled;
DriverPort gInstalledPort;
std::string gInstalledLabel;

}  // namespace

int driverPluginLoad(const char* path, DriverPlugin* plugin, std::string* reason) {
  *plugin = DriverPlugin{};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = stringFormat("cannot open it: %s", strerror(errno));
    return -1;
  }
  if (checkFile(fd, reason) != 0) {
    close(fd);
    return -1;
  }
  // Loading through the descriptor loads exactly the file checked above,
  // whatever happens to the path meanwhile.
  std::string byFd = stringFormat("/proc/self/fd/%d", fd);
  dlerror();
  void* library = dlopen(byFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    std::string text = why ? why : "unknown reason";
    // dlerror names the file by its /proc path; name it as given.
    for (size_t at = text.find(byFd); at != std::string::npos; at = text.find(byFd))
      text.replace(at, byFd.size(), path);
    *reason = "it cannot be loaded: " + text;
    close(fd);
    return -1;
  }
  // The newest ABI the plugin offers; an ABI 1 table ends before wait,
  // which is then never read.
  using Entry = const zivida_driver* (*)();
  uint32_t abi = ZIVIDA_DRIVER_ABI_VERSION;
  dlerror();
  Entry entry = reinterpret_cast<Entry>(dlsym(library, "zivida_driver_v2"));
  if (entry == nullptr) {
    abi = 1;
    dlerror();
    entry = reinterpret_cast<Entry>(dlsym(library, "zivida_driver_v1"));
  }
  if (entry == nullptr) {
    *reason = "it has no function zivida_driver_v2 or zivida_driver_v1";
    dlclose(library);
    close(fd);
    return -1;
  }
  const zivida_driver* driver = entry();
  if (checkDriver(driver, abi, reason) != 0) {
    dlclose(library);
    close(fd);
    return -1;
  }
  plugin->library = library;
  plugin->driver = driver;
  plugin->fd = fd;
  plugin->path = path;
  return 0;
}

void driverPluginUnload(DriverPlugin* plugin) {
  if (plugin->library != nullptr) dlclose(plugin->library);
  if (plugin->fd >= 0) close(plugin->fd);
  *plugin = DriverPlugin{};
}

DriverPort driverPluginPort(const DriverPlugin& plugin) {
  const zivida_driver* d = plugin.driver;
  return DriverPort{d->open, d->control, d->read, d->abi_version >= 2 ? d->wait : nullptr};
}

int driverPluginInstallFromEnv(const char* program) {
  const char* path = getenv("ZIVIDA_DRIVER");
  if (path == nullptr || path[0] == '\0') return 0;
  std::string reason;
  if (driverPluginLoad(path, &gInstalled, &reason) != 0) {
    fprintf(stderr, "%s: driver plugin %s refused: %s\n", program, path, reason.c_str());
    return -1;
  }
  gInstalledPort = driverPluginPort(gInstalled);
  gInstalledLabel = stringFormat("%.80s %.40s (%.300s)", gInstalled.driver->name,
                           gInstalled.driver->version, path);
  deviceSetPortLabel(gInstalledLabel.c_str());
  deviceSetPort(&gInstalledPort);
  return 1;
}
