// tools/ctl/h5export.cpp: spectra into one HDF5 file (h5export.h), through
// the HDF5 C library.
#include "tools/ctl/h5export.h"

#include <dirent.h>
#include <fcntl.h>
#include <hdf5.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/serve.h"
#include "tools/ctl/spectruminfo.h"

namespace {

// Quiet HDF5's own error stack printing; failures are reported by result.
struct QuietHdf5 {
  H5E_auto2_t func = nullptr;
  void* data = nullptr;
  QuietHdf5() {
    // The previous handler has to be fetched before it is switched off, since the destructor puts
    // back exactly this pair.
    H5Eget_auto2(H5E_DEFAULT, &func, &data);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func, data); }
};

// A scalar attribute of file type fileType from the value at v (memType).
bool attrScalar(hid_t on, const char* name, hid_t fileType, hid_t memType, const void* v) {
  // HDF5 converts from memType to fileType during the write, so the stored form is little-endian
  // whatever the host uses.
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(on, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = a >= 0 && H5Awrite(a, memType, v) >= 0;
  // An attribute left open would keep the file open inside HDF5 even after H5Fclose, so it is
  // closed on failed writes too.
  if (a >= 0) H5Aclose(a);
  H5Sclose(space);
  return ok;
}
bool attrDouble(hid_t on, const char* name, double v) {
  return attrScalar(on, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &v);
}
bool attrInt(hid_t on, const char* name, long long v) {
  return attrScalar(on, name, H5T_STD_I64LE, H5T_NATIVE_LLONG, &v);
}

bool attrText(hid_t on, const char* name, const std::string& text) {
  hid_t type = H5Tcopy(H5T_C_S1);
  // HDF5 refuses a string type of size zero, so an empty text is stored as a single NUL byte.
  // Otherwise the size is the exact length, 3 for "abc".
  H5Tset_size(type, text.empty() ? 1 : text.size());
  // Null padding needs no terminator, so a text that fills the whole size keeps its last
  // character.
  H5Tset_strpad(type, H5T_STR_NULLPAD);
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = a >= 0 && H5Awrite(a, type, text.empty() ? "" : text.data()) >= 0;
  if (a >= 0) H5Aclose(a);
  H5Sclose(space);
  H5Tclose(type);
  return ok;
}

// One spectrum: its dataset and attributes. False on failure.
bool writeSpectrum(hid_t file, const std::string& home, const std::string& name, std::string* why) {
  serve::SpectrumFile spectrum;
  if (spectrum.open(home, name) != serve::SpectrumOpen::Ok) return true;  // gone or not plain: left out
  const hsize_t count = spectrum.cells();
  std::vector<uint32_t> copy(count);
  std::vector<uint64_t> bins;
  // The test for zero comes first because count is unsigned and count - 1 would wrap to a huge
  // last cell.
  if (count > 0 && spectrum.readBins(serve::CellQuery{0, count - 1, 1}, &bins))
    for (hsize_t k = 0; k < count; ++k) copy[k] = static_cast<uint32_t>(bins[k]);
  hid_t space = H5Screate_simple(1, &count, nullptr);
  hid_t set = H5Dcreate2(file, name.c_str(), H5T_STD_U32LE, space, H5P_DEFAULT, H5P_DEFAULT,
                         H5P_DEFAULT);
  // An empty spectrum still gets its dataset, of length zero, but no write. From here on ok guards
  // each use of set, so a failed create never reaches the attribute calls.
  bool ok = set >= 0 && (count == 0 || H5Dwrite(set, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL,
                                                H5P_DEFAULT, copy.data()) >= 0);
  ok = ok && attrInt(set, "cells", static_cast<long long>(count));
  const SpectrumInfo info = spectrumInfoReadIn(home, name);
  if (ok && info.calibrated)
    ok = attrDouble(set, "calibration_offset_kev", info.calOffset) &&
         attrDouble(set, "calibration_gain_kev_per_cell", info.calGain);
  if (ok && info.defined)
    ok = attrInt(set, "group", info.group) && attrInt(set, "item", info.item) &&
         attrInt(set, "offset", info.offset) && attrInt(set, "shift", info.shift);
  if (ok && info.sourced)
    ok = attrInt(set, "board", info.board) && attrInt(set, "channel", info.channel) &&
         attrInt(set, "trailer_value", info.value);
  if (set >= 0) H5Dclose(set);
  H5Sclose(space);
  if (!ok) *why = "HDF5 could not write the dataset of spectrum " + name;
  return ok;
}

// The spectrum names of home, sorted.
std::vector<std::string> spectrumNames(const std::string& home) {
  std::vector<std::string> names;
  int homeFd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homeFd < 0) return names;
  // Opened relative to homeFd, so the folder is the one inside the directory just opened, even if
  // home is renamed in between.
  int dir = openat(homeFd, "spectra", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(homeFd);
  // On success d owns the descriptor and closedir closes it; only when fdopendir fails must dir be
  // closed by hand.
  if (DIR* d = dir >= 0 ? fdopendir(dir) : nullptr) {
    while (struct dirent* e = readdir(d))
      if (serve::validSpectrumName(e->d_name)) names.push_back(e->d_name);
    closedir(d);
  } else if (dir >= 0) {
    close(dir);
  }
  // readdir promises no order, so sorting fixes the order in which the datasets are created.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int spectraWriteH5(const std::string& home, const std::string& path, int64_t runNumber,
                   size_t* spectra, std::string* why) {
  // Declared before any other HDF5 call so that every return path restores the caller's error
  // handler last.
  QuietHdf5 quiet;
  *spectra = 0;
  // Staying in the target's directory keeps the rename within one filesystem. Process 42 writing
  // out.h5 uses out.h5.tmp-42.
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  // Exclusive creation fails if the temporary name exists, and the early return then leaves that
  // file untouched.
  hid_t file = H5Fcreate(temp.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  if (file < 0) {
    *why = "HDF5 cannot create " + temp;
    return -1;
  }
  bool ok = attrText(file, "run_directory", home);
  if (ok && runNumber >= 0) ok = attrInt(file, "run_number", runNumber);
  char stamp[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  ok = ok && attrText(file, "written_utc", stamp);
  for (const std::string& name : spectrumNames(home)) {
    if (!ok) break;
    ok = writeSpectrum(file, home, name, why);
    if (ok) ++*spectra;
  }
  // Closing flushes the data, so it must precede the rename. It runs even after a failure, but
  // then the earlier message in *why is kept.
  if (H5Fclose(file) < 0 && ok) {
    ok = false;
    *why = "HDF5 could not finish " + temp;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = "cannot rename " + temp + " to " + path + ": " + strerror(errno);
  }
  if (!ok) unlink(temp.c_str());
  return ok ? 0 : -1;
}
