// device/driverplugin.cpp: the driver plugin loader.
#include "device/driverplugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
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
  // Each check reads the open descriptor, not the path, and the first one that fails sets the
  // reason and ends the function.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = stringFormat("cannot examine it: %s", strerror(errno));
    return -1;
  }
  // Opening a directory with O_RDONLY succeeds, so the file type has to be tested here.
  if (!S_ISREG(st.st_mode)) {
    *reason = "it is not a regular file";
    return -1;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *reason = stringFormat("it is owned by uid %u, neither by this user (uid %u) nor by root",
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    return -1;
  }
  // One bit is enough to refuse: 0775 & 0022 leaves 0020, while 0755 & 0022 leaves 0. This holds
  // for files owned by root too.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = stringFormat("it is writable by group or others (mode %04o; chmod go-w makes it usable)",
                     static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

// A folder on the way to code the program loads: owned by this user or
// root, and writable by no one else, or (for a folder above the last one)
// sticky like /tmp, where no one else may rename or remove what is ours.
int checkFolder(const std::string& dir, bool last, std::string* reason) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    *reason = stringFormat("its folder %s cannot be examined: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    *reason = stringFormat("%s on its path is not a folder", dir.c_str());
    return -1;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *reason = stringFormat("its folder %s is owned by uid %u, neither by this user (uid %u) nor by "
                           "root", dir.c_str(), static_cast<unsigned>(st.st_uid),
                           static_cast<unsigned>(geteuid()));
    return -1;
  }
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (last || (st.st_mode & S_ISVTX) == 0)) {
    *reason = stringFormat("its folder %s is writable by group or others (mode %04o): anyone who "
                           "may write there can replace what the plugin loads",
                           dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

// The folder of the plugin (a real path) and every folder above it.
int checkFolders(const std::string& folder, std::string* reason) {
  for (size_t end = folder.size(); end > 0; end = folder.rfind('/', end - 1)) {
    if (checkFolder(folder.substr(0, end), end == folder.size(), reason) != 0) return -1;
    if (end == 0) break;
  }
  return checkFolder("/", folder == "/", reason);
}

// A shared library in a folder the plugin may load from ($ORIGIN, or a
// folder of LD_LIBRARY_PATH): each is checked like the plugin itself, so
// that a vendor library beside the plugin cannot be replaced by someone
// else. name: the entry's name, for the reason.
bool isLibraryName(const char* name) {
  const char* so = strstr(name, ".so");
  return so != nullptr && (so[3] == '\0' || so[3] == '.');
}

int checkLibraries(const std::string& folder, std::string* reason) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *reason = stringFormat("its folder %s cannot be read: %s", folder.c_str(), strerror(errno));
    return -1;
  }
  int rc = 0;
  while (struct dirent* e = readdir(dir)) {
    if (!isLibraryName(e->d_name)) continue;
    const std::string path = folder + "/" + e->d_name;
    // Opened as the loader would open it (links followed) and checked.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;  // what cannot be opened cannot be loaded either
    std::string why;
    if (checkFile(fd, &why) != 0) {
      *reason = stringFormat("the library %s beside it is refused: %s", path.c_str(), why.c_str());
      rc = -1;
    }
    close(fd);
    if (rc != 0) break;
  }
  closedir(dir);
  return rc;
}

// The folders of LD_LIBRARY_PATH hold libraries the plugin may load: each
// that exists is checked like the plugin's own folder.
int checkLibraryPath(std::string* reason) {
  const char* list = getenv("LD_LIBRARY_PATH");
  if (list == nullptr) return 0;
  std::string all = list;
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    at = end + 1;
    char real[PATH_MAX];
    if (entry.empty() || realpath(entry.c_str(), real) == nullptr) continue;
    if (checkFolders(real, reason) != 0 || checkLibraries(real, reason) != 0) {
      *reason += " (a folder of LD_LIBRARY_PATH)";
      return -1;
    }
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

// Text from the plugin as printable ASCII: a control character, a byte
// above 0x7E and the backslash as \\xHH, at most max bytes of it, so that
// no plugin can forge a line of the program or move the terminal.
std::string escapedText(const char* text, size_t max) {
  std::string out;
  for (size_t i = 0; text[i] != '\0' && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') out += static_cast<char>(c);
    else out += stringFormat("\\x%02X", c);
  }
  return out;
}

// These have static storage because the device layer is handed the address of the port and the
// label's characters, which must outlive the installing call.
DriverPlugin gInstalled;
DriverPort gInstalledPort;
std::string gInstalledLabel;

}  // namespace

int driverPluginLoad(const char* path, DriverPlugin* plugin, std::string* reason) {
  *plugin = DriverPlugin{};
  // The plugin is loaded by its real path, so that the loader resolves
  // $ORIGIN to the plugin's own folder. The file checked is the file
  // loaded because no one but this user and root can change the folders
  // on that path (checked first) or the file (checked on the open file).
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr) {
    *reason = stringFormat("cannot open it: %s", strerror(errno));
    return -1;
  }
  const std::string realPath = real;
  const std::string folder = realPath.substr(0, realPath.rfind('/'));
  const std::string dir = folder.empty() ? "/" : folder;
  int fd = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *reason = stringFormat("cannot open it: %s", strerror(errno));
    return -1;
  }
  if (checkFile(fd, reason) != 0 || checkFolders(dir, reason) != 0 ||
      checkLibraries(dir, reason) != 0 || checkLibraryPath(reason) != 0) {
    close(fd);
    return -1;
  }
  dlerror();
  void* library = dlopen(real, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *reason = std::string("it cannot be loaded: ") + (why ? why : "unknown reason");
    close(fd);
    return -1;
  }
  // The object loaded is the file checked (same device and inode).
  struct stat opened, loaded;
  if (fstat(fd, &opened) != 0 || stat(real, &loaded) != 0 || opened.st_dev != loaded.st_dev ||
      opened.st_ino != loaded.st_ino) {
    *reason = "it was replaced while it was being loaded";
    dlclose(library);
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

std::string driverPluginLabel(const DriverPlugin& plugin) {
  return escapedText(plugin.driver->name, 80) + " " + escapedText(plugin.driver->version, 40) +
         " (" + escapedText(plugin.path.c_str(), 300) + ")";
}

std::string driverPluginText(const char* text, size_t max) { return escapedText(text, max); }

// An empty plugin, or a second call, does nothing. Ports taken from the plugin hold pointers into
// the library and must not be used afterwards.
void driverPluginUnload(DriverPlugin* plugin) {
  if (plugin->library != nullptr) dlclose(plugin->library);
  if (plugin->fd >= 0) close(plugin->fd);
  *plugin = DriverPlugin{};
}

DriverPort driverPluginPort(const DriverPlugin& plugin) {
  const zivida_driver* d = plugin.driver;
  return DriverPort{d->open, d->control, d->read, d->abi_version >= 2 ? d->wait : nullptr, true};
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
  gInstalledLabel = driverPluginLabel(gInstalled);
  deviceSetPortLabel(gInstalledLabel.c_str());
  deviceSetPort(&gInstalledPort);
  return 1;
}
