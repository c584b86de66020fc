// services/netvar.cpp: the NetVar store, a fixed-layout shared memory file.
//
// Layout of <home>/netvars: a header, a table of entries (name, kind, where
// the value lies in the data area, its size) and the data area. Entries are
// only ever added, never moved or removed, so an address handed out stays
// valid for the life of every process that maps the store. Creation is
// serialised by a process-local mutex and, between processes, by flock on
// the store file; lookups scan the published entries without a lock (an
// entry becomes visible by a release store of its used flag, after which
// count is raised).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "services/services.h"

namespace {

constexpr uint32_t kStoreMagic = 0x5a4e4554;  // "ZNET"
constexpr uint32_t kStoreVersion = 1;
constexpr int kStoreEntries = 512;
constexpr uint32_t kStoreDataBytes = 1u << 20;

struct StoreEntry {
  char name[kNetNameMax + 1];
  int32_t kind;     // NetKind
  uint32_t offset;  // into the data area
  uint32_t size;    // bytes of the value
  uint32_t used;    // 1 once published; atomic_ref, release
};

struct StoreHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t layoutBytes;  // total size of the file
  uint32_t entryCount;   // capacity of the table
  uint32_t count;        // entries published; atomic_ref
  uint32_t dataUsed;     // bytes of the data area handed out
  uint32_t reserved[10];
};

struct Store {
  StoreHeader header;
  StoreEntry entries[kStoreEntries];
  alignas(64) uint8_t data[kStoreDataBytes];
};

CheckedMutex gStoreMutex;
Store* gStore = nullptr;
int gStoreFd = -1;

// Cells handed out when a variable cannot be had, so callers that do not
// test the address run on (each gets a cell of its own while they last).
// Start-up binds every live variable through such addresses without a
// test: the never-null contract is part of its order, so it stays.
constexpr int kFallbackCells = 256;
int gFallbackCells[kFallbackCells];
std::atomic<int> gFallbackNext{0};
char gFallbackString[kNetStringSize];
std::atomic<int> gStandIns{0};  // stand-ins handed out, cells and the string

std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

// The text with control and non-ASCII bytes as \xHH, for one line of a
// message.
std::string escapeForLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* kindName(NetKind kind) {
  switch (kind) {
    case NetKind::Int: return "an int";
    case NetKind::IntArray: return "an int array";
    case NetKind::String: return "a string";
    case NetKind::Block: return "a block";
  }
  return "unknown";
}

// The bytes a value of the kind takes (a block: at most kNetBlockMax).
bool sizeFits(int32_t kind, uint32_t size) {
  switch (static_cast<NetKind>(kind)) {
    case NetKind::Int: return size == 4;
    case NetKind::IntArray: return size == kNetArrayLength * 4;
    case NetKind::String: return size == kNetStringSize;
    case NetKind::Block: return size <= kNetBlockMax;
  }
  return false;
}

// Printable ASCII without blanks: a name is one word on every listing.
bool printableName(const char* name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return n > 0;
}

// Why the entry cannot be used, or null when it can: a known kind, a size
// that fits the kind, an aligned offset whose value lies inside the data
// area that has been handed out, a terminated printable name.
const char* entryFault(const StoreEntry& e, uint32_t dataUsed) {
  const char* nul = static_cast<const char*>(memchr(e.name, '\0', sizeof e.name));
  if (nul == nullptr) return "its name is not terminated";
  if (!printableName(e.name, static_cast<size_t>(nul - e.name)))
    return "its name is empty or not printable ASCII";
  if (e.kind < 1 || e.kind > 4) return "its kind is unknown";
  if (!sizeFits(e.kind, e.size)) return "its size does not fit its kind";
  if (e.offset % 4 != 0) return "its offset is not aligned";
  if (static_cast<uint64_t>(e.offset) + e.size > dataUsed) return "its value lies outside the data area";
  if (e.used != 1) return "it is not marked in use";
  return nullptr;
}

// Validates a mapped store; prints why it is refused. True when it is sound.
bool storeSound(const Store* store, const std::string& path) {
  const StoreHeader& h = store->header;
  if (h.magic != kStoreMagic || h.version != kStoreVersion || h.layoutBytes != sizeof(Store) ||
      h.entryCount != kStoreEntries) {
    reportProblem("NetVar store %s was made by another version of the layout; refused",
                  path.c_str());
    return false;
  }
  if (h.count > kStoreEntries || h.dataUsed > kStoreDataBytes) {
    reportProblem("NetVar store %s is damaged: its header counts %u entries and %u data bytes; "
                  "refused", path.c_str(), h.count, h.dataUsed);
    return false;
  }
  for (uint32_t i = 0; i < h.count; ++i) {
    const StoreEntry& e = store->entries[i];
    if (const char* fault = entryFault(e, h.dataUsed)) {
      std::string name(e.name, strnlen(e.name, sizeof e.name));
      reportProblem("NetVar store %s is damaged: entry %u (\"%s\", kind %d, offset %u, size %u): "
                    "%s; refused", path.c_str(), i, escapeForLine(name).c_str(), e.kind, e.offset,
                    e.size, fault);
      return false;
    }
  }
  return true;
}

// What opening the store has taken so far: released in one place when the
// opening fails.
struct StoreOpening {
  int fd = -1;
  void* map = MAP_FAILED;
};

// The steps of opening (and if needed creating) the store: 0, or at the
// first failure a negative errno: -ENOENT a store that is missing (or
// empty, when not creating), -EPERM the run directory or file refused,
// -EPROTO a damaged store or one of another layout. Each failure but a
// missing store is said on stderr.
int openStoreFile(bool create, const std::string& path, StoreOpening* o) {
  o->fd = platformOpenFile("netvars", O_RDWR | (create ? O_CREAT : 0));
  if (o->fd < 0) {
    int rc = negErrno();
    if (!(rc == -ENOENT && !create)) reportProblem("%s", platformProblemText());
    return rc;
  }
  const std::string subject = "NetVar store " + path;
  int rc = platformFlockOrSay(o->fd, LOCK_EX, subject.c_str());
  if (rc != 0) return rc;
  struct stat st;
  if (fstat(o->fd, &st) != 0) {
    rc = negErrno();
    reportProblem("Cannot examine NetVar store %s: %s", path.c_str(), strerror(-rc));
    return rc;
  }
  const bool fresh = st.st_size == 0;
  if (fresh && !create) return -ENOENT;
  if (fresh) {
    // All blocks now: a full file system is an error here, never a SIGBUS
    // at a store through the mapping later.
    int e = posix_fallocate(o->fd, 0, sizeof(Store));
    if (e != 0) {
      reportProblem("Cannot create NetVar store %s: %s", path.c_str(), strerror(e));
      // Best effort: the store goes, so that the next open makes it afresh
      // (one left at a part of its size is refused for its size).
      (void)unlinkat(platformHomeFd(false), "netvars", 0);
      return -e;
    }
  } else if (static_cast<size_t>(st.st_size) != sizeof(Store)) {
    reportProblem("NetVar store %s has another layout (%lld bytes); refused", path.c_str(),
                  static_cast<long long>(st.st_size));
    return -EPROTO;
  }
  o->map = mmap(nullptr, sizeof(Store), PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0);
  if (o->map == MAP_FAILED) {
    rc = negErrno();
    reportProblem("Cannot map NetVar store %s: %s", path.c_str(), strerror(-rc));
    return rc;
  }
  // Guarded from the first read: a store shrunk by anyone is a mark that
  // netvarStoreShrunk reports, never a SIGBUS.
  platformGuardMapping(o->map, sizeof(Store));
  Store* store = static_cast<Store*>(o->map);
  if (fresh) {
    store->header.magic = kStoreMagic;
    store->header.version = kStoreVersion;
    store->header.layoutBytes = sizeof(Store);
    store->header.entryCount = kStoreEntries;
  } else if (!storeSound(store, path)) {
    return -EPROTO;
  }
  // The mapping keeps the open file it was made from: later locks are
  // taken on a descriptor of their own.
  return platformUnlockMapped(&o->fd, "netvars", subject.c_str());
}

// Opens the store unless it is open. Caller holds gStoreMutex. 0, or a
// negative errno as openStoreFile; a failure leaves nothing open and no
// lock held.
int openLocked(bool create) {
  assert(gStoreMutex.heldHere());
  if (gStore) return 0;
  StoreOpening o;
  int rc = openStoreFile(create, platformPath("netvars"), &o);
  if (rc != 0) {
    if (o.map != MAP_FAILED) {
      platformUnguardMapping(o.map);
      munmap(o.map, sizeof(Store));
    }
    if (o.fd >= 0) close(o.fd);  // and the lock with it
    return rc;
  }
  gStore = static_cast<Store*>(o.map);
  gStoreFd = o.fd;
  return 0;
}

bool validName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    reportProblem("NetVar name is empty");
    return false;
  }
  size_t n = strnlen(name, kNetNameMax + 1);
  if (n > static_cast<size_t>(kNetNameMax)) {
    reportProblem("NetVar name %s... is longer than %d characters; refused",
            escapeForLine(std::string(name, strnlen(name, 40))).c_str(), kNetNameMax);
    return false;
  }
  if (!printableName(name, n)) {
    reportProblem("NetVar name \"%s\" is not printable ASCII without blanks; refused",
            escapeForLine(name).c_str());
    return false;
  }
  return true;
}

// Looks the name up among the published entries. An entry is copied
// before it is checked and used, so one that another process writes over
// meanwhile can never lead to an address outside the data area; an unsound
// entry is passed over. True with the copy in *found.
bool findEntry(const char* name, StoreEntry* found) {
  uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
  uint32_t dataUsed = word(gStore->header.dataUsed).load(std::memory_order_acquire);
  if (dataUsed > kStoreDataBytes) dataUsed = kStoreDataBytes;
  for (uint32_t i = 0; i < count && i < kStoreEntries; ++i) {
    StoreEntry& e = gStore->entries[i];
    if (word(e.used).load(std::memory_order_acquire) != 1) continue;
    memcpy(found, &e, sizeof e);
    if (strncmp(found->name, name, sizeof found->name) == 0 && entryFault(*found, dataUsed) == nullptr)
      return true;
  }
  return false;
}

// Adds the entry name of kind and size at the end of the table. Caller
// holds gStoreMutex and the store's file lock. 0 with the entry's copy in
// *e, or -ENOSPC (said on stderr) when the table or the data area is full.
int addEntry(const char* name, NetKind kind, uint32_t size, StoreEntry* e) {
  assert(gStoreMutex.heldHere() && gStore != nullptr);
  uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
  uint64_t offset = (static_cast<uint64_t>(gStore->header.dataUsed) + 63u) & ~uint64_t{63};
  if (count >= kStoreEntries || offset + size > kStoreDataBytes) {
    reportProblem("NetVar store is full; %s not created", name);
    return -ENOSPC;
  }
  StoreEntry& slot = gStore->entries[count];
  memset(slot.name, 0, sizeof slot.name);
  memcpy(slot.name, name, strlen(name));
  slot.kind = static_cast<int32_t>(kind);
  slot.offset = static_cast<uint32_t>(offset);
  slot.size = size;
  memset(gStore->data + offset, 0, size);
  word(gStore->header.dataUsed).store(static_cast<uint32_t>(offset + size),
                                      std::memory_order_release);
  word(slot.used).store(1, std::memory_order_release);
  word(gStore->header.count).store(count + 1, std::memory_order_release);
  memcpy(e, &slot, sizeof *e);
  return 0;
}

// Finds the entry of name, adding it (under the store's file lock, which
// serialises additions between processes) when missing. Caller holds
// gStoreMutex with the store open. 0 with the entry's copy in *e, or a
// negative errno, said on stderr.
int findOrAdd(const char* name, NetKind kind, uint32_t size, StoreEntry* e) {
  assert(gStoreMutex.heldHere() && gStore != nullptr);
  if (findEntry(name, e)) return 0;
  const std::string subject = "NetVar store " + platformPath("netvars");
  int rc = platformFlockOrSay(gStoreFd, LOCK_EX, subject.c_str());
  if (rc != 0) return rc;
  rc = findEntry(name, e) ? 0 : addEntry(name, kind, size, e);
  if (platformFlockOrSay(gStoreFd, LOCK_UN, subject.c_str()) != 0) {
    // A lock left held would stop every other process at its next
    // addition: the open file that holds it goes (no mapping holds that
    // one), the mapping and every address handed out stay. Without a
    // descriptor later additions fail with a message; look-ups go on.
    if (platformReopen(gStoreFd, "netvars") != 0) gStoreFd = -1;
  }
  return rc;
}

// Finds the variable, creating it with kind and size when missing. Returns
// the value's address and its size in *bytes, or null (with a message) when
// the name is bad, the kind differs, the store is full or cannot be had.
uint8_t* obtain(const char* name, NetKind kind, uint32_t size, uint32_t* bytes = nullptr) {
  if (!validName(name)) return nullptr;
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  StoreEntry e;
  if (openLocked(true) != 0 || findOrAdd(name, kind, size, &e) != 0) return nullptr;
  if (e.kind != static_cast<int32_t>(kind)) {
    reportProblem("NetVar %s is %s, not %s", name, kindName(static_cast<NetKind>(e.kind)),
                  kindName(kind));
    return nullptr;
  }
  if (bytes) *bytes = e.size;
  return gStore->data + e.offset;
}

// A stand-in cell for a variable that cannot be had (the failure was said
// already). Each failure gets a cell of its own while they last; after
// that they share the last one, said once. Counted in gStandIns.
int* fallbackCell() {
  gStandIns.fetch_add(1, std::memory_order_relaxed);
  int i = gFallbackNext.fetch_add(1, std::memory_order_relaxed);
  if (i == kFallbackCells)
    reportProblem("NetVar stand-in cells used up: further variables that cannot be had share "
                  "one cell");
  // The repair the never-null contract asks for: the last cell is shared.
  if (i >= kFallbackCells) i = kFallbackCells - 1;
  return &gFallbackCells[i];
}

int* intCell(uint8_t* at) { return reinterpret_cast<int*>(at); }

}  // namespace

int netvarOpen() {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  return errnoResult(openLocked(true));
}

int netvarOpenExisting() {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  return errnoResult(openLocked(false));
}

int netvarStandInCells() { return gStandIns.load(std::memory_order_relaxed); }

void netvarClose() {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  if (gStore) {
    platformUnguardMapping(gStore);
    munmap(gStore, sizeof(Store));
  }
  if (gStoreFd >= 0) close(gStoreFd);
  gStore = nullptr;
  gStoreFd = -1;
}

int readNetInt(const char* name, int, int, int* value) {
  uint8_t* at = obtain(name, NetKind::Int, 4);
  if (at == nullptr) {
    *value = 0;
    return -1;
  }
  *value = netGet(intCell(at));
  return 0;
}

int assignNetInt(const char* name, int, int, int value) {
  uint8_t* at = obtain(name, NetKind::Int, 4);
  if (at == nullptr) return -1;
  netPut(intCell(at), value);
  return 0;
}

int* getNetIntMem(const char* name) {
  uint8_t* at = obtain(name, NetKind::Int, 4);
  return at ? intCell(at) : fallbackCell();
}

int* getNetIntArrayMem(const char* name, int index) {
  if (index < 0 || index >= kNetArrayLength) {
    reportProblem("NetVar %s has no element %d", name, index);
    return fallbackCell();
  }
  uint8_t* at = obtain(name, NetKind::IntArray, kNetArrayLength * 4);
  return at ? intCell(at) + index : fallbackCell();
}

int readNetString(const char* name, int, int, char* buffer, size_t bufferSize) {
  if (bufferSize == 0) return -1;
  uint8_t* at = obtain(name, NetKind::String, kNetStringSize);
  if (at == nullptr) {
    buffer[0] = '\0';
    return -1;
  }
  const char* text = reinterpret_cast<const char*>(at);
  size_t n = strnlen(text, kNetStringSize);
  if (n > bufferSize - 1) n = bufferSize - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return 0;
}

char* getNetStringMem(const char* name) {
  uint8_t* at = obtain(name, NetKind::String, kNetStringSize);
  if (at != nullptr) return reinterpret_cast<char*>(at);
  gStandIns.fetch_add(1, std::memory_order_relaxed);
  return gFallbackString;
}

int assignNetString(const char* name, const char* text) {
  uint8_t* at = obtain(name, NetKind::String, kNetStringSize);
  if (at == nullptr) return -1;
  char* storage = reinterpret_cast<char*>(at);
  size_t n = strnlen(text, kNetStringSize - 1);
  memcpy(storage, text, n);
  memset(storage + n, 0, kNetStringSize - n);
  return 0;
}

int assignNetBlock(const char* name, int, int size, int) {
  if (size < 0 || size > kNetBlockMax) {
    reportProblem("NetVar block %s of %d bytes refused", name, size);
    return -1;
  }
  return obtain(name, NetKind::Block, static_cast<uint32_t>(size)) ? 0 : -1;
}

void* getNetBlockMem(const char* name) {
  if (!validName(name)) return nullptr;
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  if (openLocked(true) != 0) return nullptr;
  StoreEntry e;
  if (!findEntry(name, &e) || e.kind != static_cast<int32_t>(NetKind::Block)) return nullptr;
  return gStore->data + e.offset;
}

std::vector<NetVarInfo> netvarList() {
  std::vector<NetVarInfo> out;
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  if (gStore == nullptr && openLocked(false) != 0) return out;
  uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
  uint32_t dataUsed = word(gStore->header.dataUsed).load(std::memory_order_acquire);
  if (dataUsed > kStoreDataBytes) dataUsed = kStoreDataBytes;
  for (uint32_t i = 0; i < count && i < kStoreEntries; ++i) {
    StoreEntry e;
    if (word(gStore->entries[i].used).load(std::memory_order_acquire) != 1) continue;
    memcpy(&e, &gStore->entries[i], sizeof e);
    if (entryFault(e, dataUsed) != nullptr) continue;
    out.push_back({std::string(e.name, strnlen(e.name, sizeof e.name)), static_cast<NetKind>(e.kind),
                   static_cast<int32_t>(e.size)});
  }
  return out;
}

bool netvarFind(const char* name, NetVarInfo* info) {
  if (name == nullptr || strnlen(name, kNetNameMax + 1) > static_cast<size_t>(kNetNameMax))
    return false;
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  if (gStore == nullptr && openLocked(false) != 0) return false;
  StoreEntry e;
  if (!findEntry(name, &e)) return false;
  if (info)
    *info = {std::string(e.name, strnlen(e.name, sizeof e.name)), static_cast<NetKind>(e.kind),
             static_cast<int32_t>(e.size)};
  return true;
}

bool netvarUsage(NetVarUsage* usage) {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  if (gStore == nullptr) return false;
  uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
  uint32_t bytes = word(gStore->header.dataUsed).load(std::memory_order_acquire);
  *usage = {count < kStoreEntries ? count : kStoreEntries, kStoreEntries,
            bytes < kStoreDataBytes ? bytes : kStoreDataBytes, kStoreDataBytes};
  return true;
}

// The image of the store that a fault puts back (platformGuardImage): two
// buffers, one handed to the guard, the other the next one written.
std::unique_ptr<uint32_t[]> gImage[2];
int gImageNext = 0;
int64_t gImageAtNs = 0;
constexpr int64_t kImageEveryNs = 100000000;  // 100 ms

void netvarKeepImage() {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  if (gStore == nullptr) return;
  int64_t now = platformNowNs();
  if (now - gImageAtNs < kImageEveryNs) return;
  gImageAtNs = now;
  if (!gImage[0]) {
    gImage[0].reset(new uint32_t[sizeof(Store) / 4]);
    gImage[1].reset(new uint32_t[sizeof(Store) / 4]);
  }
  // Header, table and the data handed out, word by word (other threads and
  // processes store into the words atomically meanwhile).
  uint32_t used = word(gStore->header.dataUsed).load(std::memory_order_acquire);
  if (used > kStoreDataBytes) used = kStoreDataBytes;
  size_t bytes = offsetof(Store, data) + ((used + 3u) & ~3u);
  uint32_t* to = gImage[gImageNext].get();
  uint32_t* from = reinterpret_cast<uint32_t*>(gStore);
  for (size_t i = 0; i < bytes / 4; ++i)
    to[i] = std::atomic_ref<uint32_t>(from[i]).load(std::memory_order_relaxed);
  platformGuardImage(gStore, to, bytes);
  gImageNext ^= 1;
}

bool netvarStoreShrunk() {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  return gStore != nullptr && platformMappingShrunk(gStore, gStoreFd, sizeof(Store));
}

bool netvarStoreUnlinked() {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  return gStoreFd >= 0 && platformFileUnlinked(gStoreFd);
}

int netvarCheckImage(const void* image, size_t size) {
  if (size != sizeof(Store)) return -1;
  return storeSound(static_cast<const Store*>(image), "(image)") ? 0 : -1;
}

size_t netvarStoreBytes() { return sizeof(Store); }

bool netvarContains(const void* address, size_t bytes) {
  std::lock_guard<CheckedMutex> lock(gStoreMutex);
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  auto inside = [&](const void* base, size_t size) {
    uintptr_t b = reinterpret_cast<uintptr_t>(base);
    return a >= b && a - b <= size && bytes <= size - (a - b);
  };
  if (gStore && inside(gStore->data, kStoreDataBytes)) return true;
  return inside(gFallbackCells, sizeof gFallbackCells) ||
         inside(gFallbackString, sizeof gFallbackString);
}
