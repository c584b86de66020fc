// tools/tsrecv/runfile.cpp: one run's HDF5 file, written in SWMR mode, and
// the columns that feed its datasets a chunk at a time.
//
// Every dataset is 1-D, chunked and extendible. Uncompressed, a chunk's file
// space is allocated by the library when the extent first reaches it, and
// the column writes the chunk's bytes there itself (pwrite on a descriptor
// of its own), outside the library lock: the boards' writers fill the page
// cache in parallel, and the library, which serialises every call, only
// extends datasets and gives addresses. The ordering a live reader needs
// holds because the datasets' metadata are kept in the library's cache
// until flush(): the bytes of the rows are in the file before the extent
// that shows them. With --compress the chunk is shuffled and deflated
// (HDF5's own shuffle and deflate filters, which every HDF5 reader has
// built in) by the column's own thread and handed to the library by a
// direct chunk write, under the lock; a partial chunk is published as the
// whole (zero-padded) chunk, rewritten until it is full.
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tools/tsrecv/record.h"

namespace {

std::mutex gLibrary;

hid_t u8() { return H5T_NATIVE_UINT8; }
hid_t u16() { return H5T_NATIVE_UINT16; }
hid_t u32() { return H5T_NATIVE_UINT32; }
hid_t u64() { return H5T_NATIVE_UINT64; }

// Rows of a chunk of samples against one of the hit tables (a hit has 24
// samples in the benchmark: a samples chunk holds a third of a hit table
// chunk's hits, 1 MiB at the default chunk rows).
constexpr uint64_t kSampleChunkFactor = 8;
// The alignment of every chunk of at least this size in the file.
constexpr hsize_t kAlignBytes = 64u << 10;
// The most bytes one pwrite carries: single writes of 4 MiB into the page
// cache ran at a third of the rate of 1 MiB ones with eight writers on one
// file (the kernel's large page allocations); larger chunks are written in
// pieces.
constexpr size_t kWritePieceBytes = 1u << 20;

}  // namespace

const ColumnRow kBoardColumnRows[kBoardColumns] = {
    {"timestamp", u64, 8, false, false},      {"channel", u8, 1, false, false},
    {"trailer1", u16, 2, false, false},       {"trailer2", u16, 2, false, false},
    {"event_count", u32, 4, true, false},     {"sample_offset", u64, 8, false, true},
    {"sample_count", u32, 4, false, true},    {"samples", u16, 2, false, true},
    {"sync_timestamp", u64, 8, false, false}, {"sync_kind", u8, 1, false, false},
    {"jump_hit", u64, 8, true, false},        {"jump_step", u32, 4, true, false},
    {"scan_hit", u64, 8, false, false},       {"scan_position", u32, 4, false, false},
};

const ColumnRow kCoincidenceColumnRows[kCoincidenceColumns] = {
    {"event_index", u64, 8, false, false},
    {"hit_board", u8, 1, false, false},
    {"hit_index", u64, 8, false, false},
};

std::string recordBoardGroup(int board) { return "board_" + std::to_string(board); }

std::vector<std::string> recordBoardGroups(int firstPort, int channels,
                                           const std::vector<std::pair<std::string, int>>& nodes) {
  std::vector<std::string> groups;
  size_t node = 0;
  for (int c = 1; c <= channels; ++c) {
    const int port = firstPort + c - 1;
    while (node + 1 < nodes.size() && nodes[node + 1].second <= port) ++node;
    groups.push_back("node_" + nodes[node].first + "/" +
                     recordBoardGroup(port - nodes[node].second + 1));
  }
  return groups;
}

std::string RunFile::group(int board) const {
  return info_.groups.empty() ? recordBoardGroup(board)
                              : info_.groups[static_cast<size_t>(board - 1)];
}

namespace {

herr_t innermost(unsigned n, const H5E_error2_t* e, void* data) {
  auto* text = static_cast<std::string*>(data);
  if (n == 0 && e->desc != nullptr) *text = e->desc;
  return 0;
}

}  // namespace

std::string recordLibraryError() {
  std::string text;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermost, &text);
  // The thread's error stack holds copies of every message: emptied here,
  // or a writer thread would keep them until the process ends.
  H5Eclear2(H5E_DEFAULT);
  // The file driver's text holds "error message = '...'": that part says it.
  size_t at = text.find("error message = '");
  if (at != std::string::npos) {
    size_t end = text.find('\'', at + 17);
    text = text.substr(at + 17, end == std::string::npos ? std::string::npos : end - at - 17);
  }
  return text.empty() ? "HDF5 library error" : text;
}

/* ------------------------------------------------------------------------ */
/* Columns                                                                   */
/* ------------------------------------------------------------------------ */

void Column::bind(RunFile* file, hid_t dataset, size_t elementBytes, uint64_t chunkRows) {
  file_ = file;
  dataset_ = dataset;
  bytes_ = elementBytes;
  chunkRows_ = chunkRows;
  chunk_.assign(chunkRows * elementBytes, 0);
  written_ = fill_ = stored_ = extent_ = 0;
  address_ = HADDR_UNDEF;
  failed_ = false;
}

void Column::pushMany(const void* values, uint64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(values);
  while (count > 0) {
    uint64_t take = chunkRows_ - fill_;
    if (take > count) take = count;
    memcpy(chunk_.data() + fill_ * bytes_, p, take * bytes_);
    fill_ += take;
    p += take * bytes_;
    count -= take;
    if (fill_ == chunkRows_) full();
  }
}

namespace {

// HDF5's shuffle (byte j of element i goes to j * n + i), then deflate at
// level 1 into out. Returns the compressed bytes, 0 when it failed.
size_t shuffleDeflate(const uint8_t* in, size_t bytes, size_t element, std::vector<uint8_t>* out) {
  const uint8_t* source = in;
  std::vector<uint8_t> shuffled;
  if (element > 1) {
    shuffled.resize(bytes);
    const size_t n = bytes / element;
    for (size_t j = 0; j < element; ++j) {
      uint8_t* dst = shuffled.data() + j * n;
      for (size_t i = 0; i < n; ++i) dst[i] = in[i * element + j];
    }
    source = shuffled.data();
  }
  uLongf length = compressBound(bytes);
  out->resize(length);
  if (compress2(out->data(), &length, source, bytes, 1) != Z_OK) return 0;
  return length;
}

}  // namespace

bool Column::store() {
  const uint64_t from = stored_;
  stored_ = fill_;
  if (fill_ == from) return true;
  if (address_ == HADDR_UNDEF) {
    if (!file_->placeChunk(dataset_, written_ + fill_, written_, chunk_.size(), &address_))
      return false;
    extent_ = written_ + fill_;
  }
  return file_->writeAt(address_ + from * bytes_, chunk_.data() + from * bytes_,
                        (fill_ - from) * bytes_);
}

void Column::full() {
  const bool compress = file_->compress();
  if (!failed_) {
    bool ok;
    if (compress) {
      size_t bytes = shuffleDeflate(chunk_.data(), chunk_.size(), bytes_, &scratch_);
      ok = bytes != 0 && file_->writeChunk(dataset_, written_, chunkRows_, scratch_.data(), bytes);
    } else {
      ok = store();
    }
    if (!ok) failed_ = true;
  }
  written_ += chunkRows_;
  fill_ = stored_ = 0;
  address_ = HADDR_UNDEF;
  // A compressed partial chunk is written whole: zeros beyond its rows.
  if (compress) memset(chunk_.data(), 0, chunk_.size());
}

bool Column::publish() {
  if (failed_) return false;
  bool ok;
  if (file_->compress()) {
    if (fill_ == stored_) return true;
    size_t bytes = shuffleDeflate(chunk_.data(), chunk_.size(), bytes_, &scratch_);
    ok = bytes != 0 && file_->writeChunk(dataset_, written_, fill_, scratch_.data(), bytes);
    stored_ = fill_;
  } else {
    ok = store();
    // The extent shows every row written (the rows' bytes are in the file).
    if (ok && written_ + fill_ > extent_) ok = file_->extend(dataset_, written_ + fill_);
  }
  if (ok) extent_ = written_ + fill_;
  if (!ok) failed_ = true;
  return ok;
}

/* ------------------------------------------------------------------------ */
/* The file                                                                  */
/* ------------------------------------------------------------------------ */

namespace {

bool attrInt(hid_t object, const char* name, int64_t value) {
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(object, name, H5T_NATIVE_INT64, space, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = a >= 0 && H5Awrite(a, H5T_NATIVE_INT64, &value) >= 0;
  if (a >= 0) H5Aclose(a);
  H5Sclose(space);
  return ok;
}

// Text attributes are variable-length UTF-8 strings: h5py reads them as str.
bool attrText(hid_t object, const char* name, const std::string& text) {
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  const char* value = text.c_str();
  bool ok = a >= 0 && H5Awrite(a, type, &value) >= 0;
  if (a >= 0) H5Aclose(a);
  H5Sclose(space);
  H5Tclose(type);
  return ok;
}

// Writes an attribute of the root anew (deleting the one there).
bool replaceInt(hid_t object, const char* name, int64_t value) {
  if (H5Aexists(object, name) > 0) H5Adelete(object, name);
  return attrInt(object, name, value);
}
bool replaceText(hid_t object, const char* name, const std::string& text) {
  if (H5Aexists(object, name) > 0) H5Adelete(object, name);
  return attrText(object, name, text);
}

// The file format SWMR needs. No file locks: a live reader that still has
// the file open must not stop the end of the run (the reopen that writes
// the totals), and the recorder alone ever writes its files.
// align: uncompressed chunks start on 64 KiB boundaries, so two writers
// never share a page of the file at their chunks' edges (measured the
// faster layout; it costs about 0.1 B a hit).
hid_t latestFormatAccess(bool align = false) {
  hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_fapl_sec2(fapl);  // the POSIX driver: its handle is the file's descriptor
  H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  H5Pset_file_locking(fapl, false, true);
  if (align) H5Pset_alignment(fapl, kAlignBytes, kAlignBytes);
  return fapl;
}

// Uncompressed: chunks allocated when the extent reaches them and never
// filled (the column writes them), and no chunk cache, so the library holds
// no copy of a chunk that it could write back over the column's bytes.
hid_t makeDataset(hid_t group, const ColumnRow& row, uint64_t chunkRows, bool compress) {
  hsize_t zero = 0, unlimited = H5S_UNLIMITED, chunk = chunkRows;
  hid_t space = H5Screate_simple(1, &zero, &unlimited);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
  H5Pset_chunk(dcpl, 1, &chunk);
  H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER);
  if (compress) {
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 1);
  } else {
    H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_EARLY);
    H5Pset_chunk_cache(dapl, 0, 0, 1.0);
  }
  hid_t d = H5Dcreate2(group, row.name, row.type(), space, H5P_DEFAULT, dcpl, dapl);
  H5Pclose(dapl);
  H5Pclose(dcpl);
  H5Sclose(space);
  return d;
}

// The library's descriptor of f, for the check that the file opened again
// is the one it created; -1 when its driver has none.
int libraryDescriptor(hid_t f) {
  void* handle = nullptr;
  if (H5Fget_vfd_handle(f, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return -1;
  return *static_cast<int*>(handle);
}

// A second descriptor on the file the library created at path: refused
// unless it is the same file (a name replaced in between is never written).
// -1 and *why when there is none.
int openSameFile(const std::string& path, hid_t f, std::string* why) {
  const int library = libraryDescriptor(f);
  struct stat a, b;
  if (library < 0 || fstat(library, &a) != 0) {
    *why = "the library's file driver has no descriptor";
    return -1;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  if (fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    close(fd);
    *why = "the name no longer leads to the file created";
    return -1;
  }
  return fd;
}

}  // namespace

RunFile::~RunFile() {
  std::lock_guard<std::mutex> lock(gLibrary);
  closeAll();
}

void RunFile::closeAll() {
  for (auto& sets : datasets_)
    for (hid_t d : sets)
      if (d >= 0) H5Dclose(d);
  datasets_.clear();
  for (hid_t d : coincidenceSets_)
    if (d >= 0) H5Dclose(d);
  coincidenceSets_.clear();
  if (file_ >= 0) H5Fclose(file_);
  file_ = -1;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int RunFile::create(const std::string& path, const RunInfo& info, std::string* error) {
  std::lock_guard<std::mutex> lock(gLibrary);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  path_ = path;
  info_ = info;
  hid_t fapl = latestFormatAccess(!info.compress);
  // EXCL: the library creates with O_EXCL, so an existing name (also a
  // planted link) is never opened, truncated or written.
  errno = 0;
  file_ = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl);
  const int cause = errno;
  H5Pclose(fapl);
  if (file_ < 0) {
    if (cause == EEXIST) return -1;
    *error = "cannot create " + path + ": " + (cause != 0 ? strerror(cause) : recordLibraryError());
    return -2;
  }
  std::string why;
  fd_ = openSameFile(path, file_, &why);
  if (fd_ < 0) {
    *error = "cannot open " + path + " again for its data: " + why;
    closeAll();
    return -2;
  }
  bool ok = attrInt(file_, "run_number", info.runNumber) &&
            attrText(file_, "start_time", info.startTime) && attrText(file_, "stop_time", "") &&
            attrInt(file_, "format", info.format) &&
            attrText(file_, "program", std::string("zivida-tsrecv ") + ZIVIDA_VERSION) &&
            attrInt(file_, "complete", 0) &&
            (info.settingsJson.empty() || attrText(file_, "settings", info.settingsJson));
  boards_.assign(static_cast<size_t>(info.channels), std::vector<Column>(kBoardColumns));
  datasets_.assign(static_cast<size_t>(info.channels), std::vector<hid_t>(kBoardColumns, -1));
  // A node's group (node_NAME/) is made with its first board's.
  hid_t links = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(links, 1);
  for (int b = 1; ok && b <= info.channels; ++b) {
    hid_t g = H5Gcreate2(file_, group(b).c_str(), links, H5P_DEFAULT, H5P_DEFAULT);
    ok = g >= 0 && (info.groups.empty() || attrInt(g, "channel", b));
    for (int col = 0; ok && col < kBoardColumns; ++col) {
      const ColumnRow& row = kBoardColumnRows[col];
      if (row.format4Only && info.format != 4) continue;
      uint64_t rows = info.chunkRows * (col == kColSamples ? kSampleChunkFactor : 1);
      hid_t d = makeDataset(g, row, rows, info.compress);
      ok = d >= 0;
      datasets_[static_cast<size_t>(b - 1)][static_cast<size_t>(col)] = d;
      boards_[static_cast<size_t>(b - 1)][static_cast<size_t>(col)].bind(this, d, row.bytes, rows);
    }
    if (g >= 0) H5Gclose(g);
  }
  H5Pclose(links);
  if (ok && info.coincidence) {
    hid_t g = H5Gcreate2(file_, "coincidences", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ok = g >= 0 && attrInt(g, "ticks", info.coincidenceTicks);
    for (int col = 0; ok && col < kCoincidenceColumns; ++col) {
      hid_t d = makeDataset(g, kCoincidenceColumnRows[col], info.chunkRows, info.compress);
      ok = d >= 0;
      coincidenceSets_.push_back(d);
      coincidence_[col].bind(this, d, kCoincidenceColumnRows[col].bytes, info.chunkRows);
    }
    if (g >= 0) H5Gclose(g);
  }
  if (ok) ok = H5Fstart_swmr_write(file_) >= 0;
  // The uncompressed datasets' metadata (extent, chunk index) reach the
  // file only at their flush, which comes after their rows' bytes.
  if (!info.compress) {
    for (auto& sets : datasets_)
      for (hid_t d : sets)
        if (ok && d >= 0) ok = H5Odisable_mdc_flushes(d) >= 0;
    for (hid_t d : coincidenceSets_)
      if (ok) ok = H5Odisable_mdc_flushes(d) >= 0;
  }
  if (!ok) {
    *error = "cannot set up " + path + ": " + recordLibraryError();
    closeAll();
    return -2;
  }
  return 0;
}

std::string RunFile::writeError() {
  std::lock_guard<std::mutex> lock(gLibrary);
  return writeError_;
}

namespace {

bool extendTo(hid_t dataset, uint64_t rows) {
  hid_t space = H5Dget_space(dataset);
  hsize_t now = 0;
  H5Sget_simple_extent_dims(space, &now, nullptr);
  H5Sclose(space);
  if (now >= rows) return true;
  hsize_t to = rows;
  return H5Dset_extent(dataset, &to) >= 0;
}

}  // namespace

void RunFile::fail(const std::string& text) {
  if (failed_.load(std::memory_order_relaxed)) return;
  writeError_ = text;
  failed_.store(true, std::memory_order_relaxed);
}

bool RunFile::writeChunk(hid_t dataset, uint64_t firstRow, uint64_t rows, const void* data,
                         size_t bytes) {
  std::lock_guard<std::mutex> lock(gLibrary);
  if (failed_.load(std::memory_order_relaxed)) return false;
  hsize_t offset = firstRow;
  bool ok = extendTo(dataset, firstRow + rows) &&
            H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &offset, bytes, data) >= 0;
  if (!ok) fail(recordLibraryError());
  return ok;
}

bool RunFile::extend(hid_t dataset, uint64_t rows) {
  std::lock_guard<std::mutex> lock(gLibrary);
  if (failed_.load(std::memory_order_relaxed)) return false;
  const bool ok = extendTo(dataset, rows);
  if (!ok) fail(recordLibraryError());
  return ok;
}

bool RunFile::placeChunk(hid_t dataset, uint64_t rows, uint64_t chunkRow, size_t chunkBytes,
                         uint64_t* address) {
  {
    std::lock_guard<std::mutex> lock(gLibrary);
    if (failed_.load(std::memory_order_relaxed)) return false;
    if (!extendTo(dataset, rows)) {
      fail(recordLibraryError());
      return false;
    }
    hsize_t offset = chunkRow, size = 0;
    unsigned filters = 0;
    haddr_t at = HADDR_UNDEF;
    if (H5Dget_chunk_info_by_coord(dataset, &offset, &filters, &at, &size) < 0) {
      fail(recordLibraryError());
      return false;
    }
    // The whole chunk must be the library's, allocated and unfiltered.
    if (at == HADDR_UNDEF || size != chunkBytes || filters != 0) {
      fail("the library gave no place for a chunk of " + std::to_string(chunkBytes) + " bytes");
      return false;
    }
    *address = at;
  }
  // The chunk's disk blocks are reserved here, outside the library lock:
  // a full disk is found before any byte of it is written, and the writes
  // that follow reserve nothing (measured: a third more bytes a second when
  // eight writers fill one file). A file system without it writes anyway.
  if (reserve_.load(std::memory_order_relaxed) &&
      fallocate(fd_, 0, static_cast<off_t>(*address), static_cast<off_t>(chunkBytes)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      reserve_.store(false, std::memory_order_relaxed);
    } else {
      const std::string text = strerror(errno);
      std::lock_guard<std::mutex> lock(gLibrary);
      fail(text);
      return false;
    }
  }
  return true;
}

bool RunFile::writeAt(uint64_t address, const void* data, size_t bytes) {
  if (failed_.load(std::memory_order_relaxed)) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    ssize_t n = pwrite(fd_, p, std::min(bytes, kWritePieceBytes), static_cast<off_t>(address));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string text = n < 0 ? strerror(errno) : "the file takes no more bytes";
      std::lock_guard<std::mutex> lock(gLibrary);
      fail(text);
      return false;
    }
    p += n;
    address += static_cast<uint64_t>(n);
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool RunFile::flush(int board) {
  std::lock_guard<std::mutex> lock(gLibrary);
  if (failed_.load(std::memory_order_relaxed)) return false;
  const std::vector<hid_t>& sets =
      board == 0 ? coincidenceSets_ : datasets_[static_cast<size_t>(board - 1)];
  bool ok = true;
  for (hid_t d : sets)
    if (d >= 0 && H5Dflush(d) < 0) ok = false;
  if (!ok) fail(recordLibraryError());
  return ok;
}

bool RunFile::finish(const std::string& stopTime, const std::vector<BoardTotals>& totals,
                     const std::vector<bool>& delivered, int64_t lateHits, std::string* error) {
  std::lock_guard<std::mutex> lock(gLibrary);
  const bool wasFailed = failed_.load(std::memory_order_relaxed);
  int64_t events = 0;
  if (info_.coincidence) events = static_cast<int64_t>(coincidence_[kColEventIndex].rows());
  closeAll();
  if (wasFailed) {
    *error = writeError_;
    return false;
  }
  hid_t fapl = latestFormatAccess();
  hid_t f = H5Fopen(path_.c_str(), H5F_ACC_RDWR, fapl);
  H5Pclose(fapl);
  if (f < 0) {
    *error = "cannot reopen " + path_ + ": " + recordLibraryError();
    return false;
  }
  bool ok = replaceText(f, "stop_time", stopTime);
  for (int b = 1; ok && b <= info_.channels; ++b) {
    const std::string name = group(b);
    if (!delivered[static_cast<size_t>(b - 1)]) {
      ok = H5Ldelete(f, name.c_str(), H5P_DEFAULT) >= 0;
      // A node that sent nothing leaves no empty node_NAME group.
      const size_t slash = name.rfind('/');
      H5G_info_t parent;
      if (ok && slash != std::string::npos &&
          H5Gget_info_by_name(f, name.substr(0, slash).c_str(), &parent, H5P_DEFAULT) >= 0 &&
          parent.nlinks == 0) {
        ok = H5Ldelete(f, name.substr(0, slash).c_str(), H5P_DEFAULT) >= 0;
      }
      continue;
    }
    hid_t g = H5Gopen2(f, name.c_str(), H5P_DEFAULT);
    const BoardTotals& t = totals[static_cast<size_t>(b - 1)];
    ok = g >= 0;
    if (ok && t.samples == 0) {
      for (const ColumnRow& row : kBoardColumnRows)
        if (row.traces && ok) ok = H5Ldelete(g, row.name, H5P_DEFAULT) >= 0;
    }
    const std::pair<const char*, int64_t> rows[] = {
        {"hits", t.hits},
        {"samples", t.samples},
        {"sync_records", t.sync_records},
        {"blocks", t.blocks},
        {"bytes", t.bytes},
        {"sequence_errors", t.sequence_errors},
        {"header_errors", t.header_errors},
        {"format_errors", t.format_errors},
        {"lost_blocks", t.lost_blocks},
        {"lost_bytes", t.lost_bytes},
    };
    for (const auto& [key, value] : rows) ok = ok && attrInt(g, key, value);
    if (g >= 0) H5Gclose(g);
  }
  if (ok && info_.coincidence) {
    hid_t g = H5Gopen2(f, "coincidences", H5P_DEFAULT);
    ok = g >= 0 && attrInt(g, "events", events) && attrInt(g, "late_hits", lateHits);
    if (g >= 0) H5Gclose(g);
  }
  ok = ok && replaceInt(f, "complete", 1);
  if (!ok) *error = "cannot complete " + path_ + ": " + recordLibraryError();
  if (H5Fclose(f) < 0 && ok) {
    *error = "cannot close " + path_ + ": " + recordLibraryError();
    ok = false;
  }
  return ok;
}
