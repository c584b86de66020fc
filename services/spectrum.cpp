// services/spectrum.cpp: the spectrum memory service, one file per spectrum
// under <home>/spectra, its cells 32-bit little-endian.
//
// A process keeps a small table of its own mappings so that a release needs
// only the address, and so that sasGetSpecLen reports the bytes actually
// mapped. Spectra are made by the run control (zivida-ctl), never by
// zivida-dacq; a spectrum is deleted by unlinking its file, which leaves
// existing mappings valid, and is never shrunk in place.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"

namespace {

constexpr uint32_t kSpectrumMaxBytes = 1u << 30;

struct Mapping {
  std::string name;
  uint32_t* cells;
  uint32_t bytes;
};

std::mutex gSpecMutex;
std::vector<Mapping> gMappings;  // set-up time only: defining and releasing

std::string spectrumPath(const char* name) {
  return platformPath("spectra") + "/" + name;
}

}  // namespace

bool sasValidName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = strnlen(name, kSpectrumNameMax + 1);
  if (n > static_cast<size_t>(kSpectrumNameMax)) return false;
  return memchr(name, '/', n) == nullptr;
}

uint32_t* sasGetSpecMem(const char* name) {
  if (!sasValidName(name)) return nullptr;
  int fd = open(spectrumPath(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > kSpectrumMaxBytes) {
    close(fd);
    return nullptr;
  }
  uint32_t bytes = static_cast<uint32_t>(st.st_size);
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lock(gSpecMutex);
  gMappings.push_back({name, static_cast<uint32_t*>(map), bytes});
  return static_cast<uint32_t*>(map);
}

uint32_t sasGetSpecLen(const char* name) {
  if (!sasValidName(name)) return 0;
  {
    std::lock_guard<std::mutex> lock(gSpecMutex);
    for (auto it = gMappings.rbegin(); it != gMappings.rend(); ++it)
      if (it->name == name) return it->bytes;
  }
  struct stat st;
  if (stat(spectrumPath(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size > kSpectrumMaxBytes ? 0 : static_cast<uint32_t>(st.st_size);
}

int sasReleaseSpecMem(const char*, uint32_t* cells) {
  std::lock_guard<std::mutex> lock(gSpecMutex);
  auto it = std::find_if(gMappings.begin(), gMappings.end(),
                         [cells](const Mapping& m) { return m.cells == cells; });
  if (it == gMappings.end()) return -1;
  munmap(it->cells, it->bytes);
  gMappings.erase(it);
  return 0;
}

int sasCreateSpectrum(const char* name, uint32_t bytes) {
  if (!sasValidName(name) || bytes == 0 || bytes > kSpectrumMaxBytes) {
    errno = EINVAL;
    return -1;
  }
  if (platformEnsureHome() != 0) return -1;
  std::string dir = platformPath("spectra");
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(spectrumPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                platformFileMode());
  if (fd < 0) return -1;
  if (ftruncate(fd, bytes) != 0) {
    int e = errno;
    close(fd);
    unlink(spectrumPath(name).c_str());
    errno = e;
    return -1;
  }
  close(fd);
  return 0;
}

int sasDeleteSpectrum(const char* name) {
  if (!sasValidName(name)) {
    errno = EINVAL;
    return -1;
  }
  return unlink(spectrumPath(name).c_str());
}

std::vector<std::string> sasListSpectra() {
  std::vector<std::string> names;
  DIR* dir = opendir(platformPath("spectra").c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    if (sasValidName(e->d_name)) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}
