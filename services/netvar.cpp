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
#include <cstdio>
#include <mutex>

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

std::mutex gStoreMutex;
Store* gStore = nullptr;
int gStoreFd = -1;

// Cells handed out when a variable cannot be had, so callers that do not
// test the address run on (each gets a cell of its own while they last).
int gFallbackCells[256];
std::atomic<int> gFallbackNext{0};
char gFallbackString[kNetStringSize];

std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

const char* kindName(NetKind kind) {
  switch (kind) {
    case NetKind::Int: return "an int";
    case NetKind::IntArray: return "an int array";
    case NetKind::String: return "a string";
    case NetKind::Block: return "a block";
  }
  return "unknown";
}

// Opens (and if needed creates) the store. Caller holds gStoreMutex.
int openLocked(bool create) {
  if (gStore) return 0;
  std::string path = platformPath("netvars");
  if (!create) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
  } else if (platformEnsureHome() != 0) {
    fprintf(stderr, "Cannot create run directory %s: %s\n", platformHome().c_str(),
            strerror(errno));
    return -1;
  }
  int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC, platformFileMode());
  if (fd < 0) {
    fprintf(stderr, "Cannot open NetVar store %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  flock(fd, LOCK_EX);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, sizeof(Store)) != 0) {
    fprintf(stderr, "Cannot size NetVar store %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  if (!fresh && static_cast<size_t>(st.st_size) != sizeof(Store)) {
    fprintf(stderr, "NetVar store %s has another layout (%lld bytes); refused\n", path.c_str(),
            static_cast<long long>(st.st_size));
    close(fd);
    errno = EPROTO;
    return -1;
  }
  void* map = mmap(nullptr, sizeof(Store), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "Cannot map NetVar store %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  Store* store = static_cast<Store*>(map);
  if (fresh) {
    store->header.magic = kStoreMagic;
    store->header.version = kStoreVersion;
    store->header.layoutBytes = sizeof(Store);
    store->header.entryCount = kStoreEntries;
  } else if (store->header.magic != kStoreMagic || store->header.version != kStoreVersion ||
             store->header.layoutBytes != sizeof(Store) ||
             store->header.entryCount != kStoreEntries) {
    fprintf(stderr, "NetVar store %s was made by another version of the layout; refused\n",
            path.c_str());
    munmap(map, sizeof(Store));
    close(fd);
    errno = EPROTO;
    return -1;
  }
  flock(fd, LOCK_UN);
  gStore = store;
  gStoreFd = fd;
  return 0;
}

bool validName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    fprintf(stderr, "NetVar name is empty\n");
    return false;
  }
  if (strlen(name) > static_cast<size_t>(kNetNameMax)) {
    fprintf(stderr, "NetVar name %.40s... is longer than %d characters; refused\n", name,
            kNetNameMax);
    return false;
  }
  return true;
}

StoreEntry* findEntry(const char* name) {
  uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && i < kStoreEntries; ++i) {
    StoreEntry& e = gStore->entries[i];
    if (word(e.used).load(std::memory_order_acquire) == 1 &&
        strncmp(e.name, name, sizeof e.name) == 0)
      return &e;
  }
  return nullptr;
}

// Finds the variable, creating it with kind and size when missing. Returns
// null (with a message) when the name is bad, the kind differs or the store
// is full.
StoreEntry* obtain(const char* name, NetKind kind, uint32_t size) {
  if (!validName(name)) return nullptr;
  std::lock_guard<std::mutex> lock(gStoreMutex);
  if (openLocked(true) != 0) return nullptr;
  StoreEntry* e = findEntry(name);
  if (e == nullptr) {
    flock(gStoreFd, LOCK_EX);
    e = findEntry(name);
    if (e == nullptr) {
      uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
      uint32_t offset = (gStore->header.dataUsed + 63u) & ~63u;
      if (count >= kStoreEntries || offset + size > kStoreDataBytes) {
        flock(gStoreFd, LOCK_UN);
        fprintf(stderr, "NetVar store is full; %s not created\n", name);
        return nullptr;
      }
      e = &gStore->entries[count];
      memset(e->name, 0, sizeof e->name);
      memcpy(e->name, name, strlen(name));
      e->kind = static_cast<int32_t>(kind);
      e->offset = offset;
      e->size = size;
      memset(gStore->data + offset, 0, size);
      gStore->header.dataUsed = offset + size;
      word(e->used).store(1, std::memory_order_release);
      word(gStore->header.count).store(count + 1, std::memory_order_release);
    }
    flock(gStoreFd, LOCK_UN);
  }
  if (e->kind != static_cast<int32_t>(kind)) {
    fprintf(stderr, "NetVar %s is %s, not %s\n", name, kindName(static_cast<NetKind>(e->kind)),
            kindName(kind));
    return nullptr;
  }
  return e;
}

int* fallbackCell() {
  int i = gFallbackNext.fetch_add(1, std::memory_order_relaxed);
  if (i >= 256) i = 255;
  return &gFallbackCells[i];
}

int* intCell(StoreEntry* e) { return reinterpret_cast<int*>(gStore->data + e->offset); }

}  // namespace

int netvarOpen() {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  return openLocked(true);
}

int netvarOpenExisting() {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  return openLocked(false);
}

void netvarClose() {
  std::lock_guard<std::mutex> lock(gStoreMutex);
  if (gStore) munmap(gStore, sizeof(Store));
  if (gStoreFd >= 0) close(gStoreFd);
  gStore = nullptr;
  gStoreFd = -1;
}

int readNetInt(const char* name, int, int, int* value) {
  StoreEntry* e = obtain(name, NetKind::Int, 4);
  if (e == nullptr) {
    *value = 0;
    return -1;
  }
  *value = netGet(intCell(e));
  return 0;
}

int assignNetInt(const char* name, int, int, int value) {
  StoreEntry* e = obtain(name, NetKind::Int, 4);
  if (e == nullptr) return -1;
  netPut(intCell(e), value);
  return 0;
}

int* getNetIntMem(const char* name) {
  StoreEntry* e = obtain(name, NetKind::Int, 4);
  return e ? intCell(e) : fallbackCell();
}

int* getNetIntArrayMem(const char* name, int index) {
  if (index < 0 || index >= kNetArrayLength) {
    fprintf(stderr, "NetVar %s has no element %d\n", name, index);
    return fallbackCell();
  }
  StoreEntry* e = obtain(name, NetKind::IntArray, kNetArrayLength * 4);
  return e ? intCell(e) + index : fallbackCell();
}

int readNetString(const char* name, int, int, char* buffer, size_t bufferSize) {
  if (bufferSize == 0) return -1;
  StoreEntry* e = obtain(name, NetKind::String, kNetStringSize);
  if (e == nullptr) {
    buffer[0] = '\0';
    return -1;
  }
  const char* text = reinterpret_cast<const char*>(gStore->data + e->offset);
  size_t n = strnlen(text, kNetStringSize);
  if (n > bufferSize - 1) n = bufferSize - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return 0;
}

char* getNetStringMem(const char* name) {
  StoreEntry* e = obtain(name, NetKind::String, kNetStringSize);
  return e ? reinterpret_cast<char*>(gStore->data + e->offset) : gFallbackString;
}

int assignNetString(const char* name, const char* text) {
  StoreEntry* e = obtain(name, NetKind::String, kNetStringSize);
  if (e == nullptr) return -1;
  char* storage = reinterpret_cast<char*>(gStore->data + e->offset);
  size_t n = strnlen(text, kNetStringSize - 1);
  memcpy(storage, text, n);
  memset(storage + n, 0, kNetStringSize - n);
  return 0;
}

int assignNetBlock(const char* name, int, int size, int) {
  if (size < 0 || size > kNetBlockMax) {
    fprintf(stderr, "NetVar block %s of %d bytes refused\n", name, size);
    return -1;
  }
  return obtain(name, NetKind::Block, static_cast<uint32_t>(size)) ? 0 : -1;
}

void* getNetBlockMem(const char* name) {
  if (!validName(name)) return nullptr;
  std::lock_guard<std::mutex> lock(gStoreMutex);
  if (openLocked(true) != 0) return nullptr;
  StoreEntry* e = findEntry(name);
  if (e == nullptr || e->kind != static_cast<int32_t>(NetKind::Block)) return nullptr;
  return gStore->data + e->offset;
}

std::vector<NetVarInfo> netvarList() {
  std::vector<NetVarInfo> out;
  std::lock_guard<std::mutex> lock(gStoreMutex);
  if (gStore == nullptr && openLocked(false) != 0) return out;
  uint32_t count = word(gStore->header.count).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && i < kStoreEntries; ++i) {
    StoreEntry& e = gStore->entries[i];
    if (word(e.used).load(std::memory_order_acquire) != 1) continue;
    out.push_back({std::string(e.name, strnlen(e.name, sizeof e.name)),
                   static_cast<NetKind>(e.kind), static_cast<int32_t>(e.size)});
  }
  return out;
}

bool netvarFind(const char* name, NetVarInfo* info) {
  if (name == nullptr || strlen(name) > static_cast<size_t>(kNetNameMax)) return false;
  std::lock_guard<std::mutex> lock(gStoreMutex);
  if (gStore == nullptr && openLocked(false) != 0) return false;
  StoreEntry* e = findEntry(name);
  if (e == nullptr) return false;
  if (info) *info = {std::string(e->name), static_cast<NetKind>(e->kind), static_cast<int32_t>(e->size)};
  return true;
}
