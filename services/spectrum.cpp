// services/spectrum.cpp: the spectrum memory service, one file per spectrum
// under <home>/spectra, its cells 32-bit little-endian.
//
// A process keeps a small table of its own mappings so that a release needs
// only the address, and so that sasGetSpecLen reports the bytes actually
// mapped. Spectra are made by the run control (zivida-ctl), never by
// zivida-dacq, with all their blocks taken at creation; a spectrum is
// deleted by unlinking its file, which leaves existing mappings valid.
//
// A spectrum file shrunk in place (truncate) while it is mapped would make
// the next access beyond its new end raise SIGBUS. Every mapping is guarded
// (platform/platform.h): the fault maps zero pages over that one mapping
// (so the fill goes on harmlessly, and no other spectrum is touched) and
// marks it; the program takes the marks with sasTakeFaultedSpectra,
// reports them and releases those spectra.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The last count of faulted mappings (platformMappingFaults) that
// sasTakeFaultedSpectra looked at.
std::atomic<uint64_t> gFaultsSeen{0};

/* ------------------------------------------------------------------------ */
/* The spectra directory                                                     */
/* ------------------------------------------------------------------------ */

// Opens <home>/spectra, checked like the run directory; prints why not.
int spectraDir(bool create) {
  int fd = platformOpenSubdir("spectra", create);
  if (fd < 0 && !(errno == ENOENT && !create)) {
    int e = errno;
    reportProblem("%s", platformProblemText());
    errno = e;
  }
  return fd;
}

// Opens the spectrum file name (checked, never through a link).
int openSpectrum(const char* name, int flags) {
  int dir = spectraDir((flags & O_CREAT) != 0);
  if (dir < 0) return -1;
  int fd = platformOpenFile(name, flags, dir);
  int e = errno;
  if (fd < 0 && e != ENOENT && e != EEXIST) reportProblem("%s", platformProblemText());
  close(dir);
  errno = e;
  return fd;
}

}  // namespace

bool sasValidName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t n = strnlen(name, kSpectrumNameMax + 1);
  if (n > static_cast<size_t>(kSpectrumNameMax)) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7f || c == '/') return false;
  }
  return true;
}

uint32_t* sasGetSpecMem(const char* name) {
  if (!sasValidName(name)) return nullptr;
  int fd = openSpectrum(name, O_RDWR);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > kSpectrumMaxBytes) {
    close(fd);
    return nullptr;
  }
  uint32_t bytes = static_cast<uint32_t>(st.st_size);
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  platformGuardMapping(map, bytes);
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
  int fd = openSpectrum(name, O_RDONLY);
  if (fd < 0) return 0;
  struct stat st;
  int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return 0;
  return st.st_size > kSpectrumMaxBytes ? 0 : static_cast<uint32_t>(st.st_size);
}

int sasReleaseSpecMem(const char*, uint32_t* cells) {
  std::lock_guard<std::mutex> lock(gSpecMutex);
  auto it = std::find_if(gMappings.begin(), gMappings.end(),
                         [cells](const Mapping& m) { return m.cells == cells; });
  if (it == gMappings.end()) return -1;
  platformUnguardMapping(it->cells);
  munmap(it->cells, it->bytes);
  gMappings.erase(it);
  return 0;
}

std::vector<FaultedSpectrum> sasTakeFaultedSpectra() {
  std::vector<FaultedSpectrum> out;
  uint64_t faults = platformMappingFaults();
  if (gFaultsSeen.exchange(faults, std::memory_order_acq_rel) == faults) return out;
  std::lock_guard<std::mutex> lock(gSpecMutex);
  for (const Mapping& m : gMappings)
    if (platformTakeMappingFault(m.cells)) out.push_back({m.name, m.cells});
  return out;
}

int sasCreateSpectrum(const char* name, uint32_t bytes) {
  if (!sasValidName(name) || bytes == 0 || bytes > kSpectrumMaxBytes) {
    errno = EINVAL;
    return -1;
  }
  int dir = spectraDir(true);
  if (dir < 0) return -1;
  int rc = 0;
  int fd = platformOpenFile(name, O_RDWR | O_CREAT | O_EXCL, dir);
  if (fd < 0) {
    rc = negErrno();
    if (rc != -EEXIST) reportProblem("%s", platformProblemText());
  } else {
    // Every block now: a full file system fails here, never later as a
    // SIGBUS in the program that fills the spectrum.
    int e = posix_fallocate(fd, 0, bytes);
    close(fd);
    if (e != 0) {
      rc = -e;
      // Best effort: no spectrum without its blocks is left behind.
      (void)unlinkat(dir, name, 0);
    }
  }
  close(dir);
  return errnoResult(rc);
}

int sasDeleteSpectrum(const char* name) {
  if (!sasValidName(name)) {
    errno = EINVAL;
    return -1;
  }
  int dir = spectraDir(false);
  if (dir < 0) return -1;
  int rc = unlinkat(dir, name, 0);
  int e = errno;
  close(dir);
  errno = e;
  return rc;
}

std::vector<std::string> sasListSpectra() {
  std::vector<std::string> names;
  int fd = spectraDir(false);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  while (struct dirent* e = readdir(dir)) {
    if (sasValidName(e->d_name)) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}
