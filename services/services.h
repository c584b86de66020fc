// services/services.h: the run-control services that zivida-dacq calls.
//
// Three components that belong to the run-control side and are shared with
// other processes through the run directory (platform/platform.h):
//   - the NetVar store: named ints, int arrays, strings and blocks in the
//     shared memory file <home>/netvars;
//   - the message logger: one line per message in <home>/messages.log;
//   - the spectrum memory service: one file <home>/spectra/NAME per
//     spectrum, mapped shared and writable.
// zivida-dacq and zivida-ctl both use this header. All functions are safe to
// call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* ------------------------------------------------------------------------ */
/* NetVar store                                                              */
/* ------------------------------------------------------------------------ */

constexpr int kNetNameMax = 31;        // longest variable name
constexpr int kNetArrayLength = 128;   // elements of an int array
constexpr int kNetStringSize = 256;    // bytes of a string, NUL included
constexpr int kNetBlockMax = 4096;     // largest block

enum class NetKind : int32_t { Int = 1, IntArray = 2, String = 3, Block = 4 };

// Opens the store of the current run directory, creating the directory and
// the store (with all its blocks) when missing. The run directory and the
// file are checked (platform/platform.h); every entry of an existing store
// is checked before it is used: a known kind, a size that fits it, a value
// inside the data area, a terminated printable name. A store that fails is
// refused with a message on stderr naming the file and the first bad
// entry, and never read. Returns 0, or -1 with errno: ENOENT no store,
// EPERM the directory or file refused, EPROTO damaged or of another
// layout, ENOSPC no room for a new store. The operations below open the
// store on first use; call this to learn about a failure early.
int netvarOpen();
// Unmaps the store (tests that switch run directory; tools at exit).
void netvarClose();
// Opens an existing store only (zivida-ctl get/list): 0, or -1 as above.
int netvarOpenExisting();
// True when the store this process mapped has been unlinked.
bool netvarStoreUnlinked();
// True when the store this process mapped was shrunk under it: a SIGBUS in
// the mapping was caught (platform/platform.h: it now holds zero pages, so
// what it reads is 0 and what it writes reaches no one), or the file is now
// shorter than the mapping. Cheap (one fstat): for the slow paths. A client
// that wants to go on (serve) calls netvarClose and opens the store again
// later; opening a shrunk store is refused for its size.
bool netvarStoreShrunk();
// Keeps an image of the store (at most every 100 ms; cheap otherwise) that
// a SIGBUS of a shrunk store puts in its place, so that the threads of
// zivida-dacq end the run with the values they last saw, not zeros. The
// program's main thread calls it on its slow path.
void netvarKeepImage();
// Checks a store image of netvarStoreBytes() bytes as opening does (for
// tests and the fuzz target): 0 sound, -1 refused (message on stderr).
int netvarCheckImage(const void* image, size_t size);
size_t netvarStoreBytes();
// True when [address, address + bytes) lies inside the data area of the
// mapped store or the process-local stand-in cells: every address the
// operations hand out does (checked by the fuzz target).
bool netvarContains(const void* address, size_t bytes);

// The operations of the run control's NetVar service. The two constant
// arguments are the service's (always 0 and 1; 0 and the size for the
// block). Each creates the variable when it does not exist. Names are 1 to
// 31 characters of printable ASCII without blanks. Results: 0, or -1 when
// the name is bad, of another kind, or the store is full or refused.
int readNetInt(const char* name, int a, int b, int* value);
int assignNetInt(const char* name, int a, int b, int value);
// Address of an int variable's value (created at 0 if missing). Never null:
// when the variable cannot be had, a message is printed and the address of a
// process-local cell is returned, so a caller that does not test it runs on.
// The same holds for getNetIntArrayMem and getNetStringMem.
int* getNetIntMem(const char* name);
// How many process-local stand-in cells the three address operations above
// have handed out (each after a message): 0 while every variable was had.
int netvarStandInCells();
// Address of element index (0 to 127) of an int array (created if missing).
int* getNetIntArrayMem(const char* name, int index);
// Copies the string (at most bufferSize - 1 characters and a NUL) into the
// caller's buffer; an unset string reads as empty.
int readNetString(const char* name, int a, int b, char* buffer, size_t bufferSize);
// Address of the string's own kNetStringSize bytes (created empty).
char* getNetStringMem(const char* name);
// Stores a string (cut to kNetStringSize - 1 characters); for zivida-ctl.
int assignNetString(const char* name, const char* text);
// Creates a block of size bytes (at most kNetBlockMax), zero-filled.
int assignNetBlock(const char* name, int a, int size, int c);
void* getNetBlockMem(const char* name);

// Listing, for zivida-ctl.
struct NetVarInfo {
  std::string name;
  NetKind kind;
  int32_t size;  // bytes of the value
};
std::vector<NetVarInfo> netvarList();
// Looks a variable up without creating it: true and info when it exists.
bool netvarFind(const char* name, NetVarInfo* info);
// How full the store this process has open is (without opening one):
// true and *usage, or false when no store is open.
struct NetVarUsage {
  uint32_t entries, entryCapacity;  // variables in the table, and its room
  uint32_t bytes, byteCapacity;     // bytes of the data area handed out, and its size
};
bool netvarUsage(NetVarUsage* usage);

// 32-bit loads and stores of a value in the store (or any int cell shared
// between threads or processes).
inline int32_t netGet(int* cell) {
  return std::atomic_ref<int>(*cell).load(std::memory_order_relaxed);
}
inline void netPut(int* cell, int32_t value) {
  std::atomic_ref<int>(*cell).store(value, std::memory_order_relaxed);
}
inline int32_t netAdd(int* cell, int32_t delta) {
  return std::atomic_ref<int>(*cell).fetch_add(delta, std::memory_order_relaxed) + delta;
}

/* ------------------------------------------------------------------------ */
/* Message logger                                                            */
/* ------------------------------------------------------------------------ */

constexpr int kMsgSourceProgram = 9;
constexpr int kMsgSourceTransfer = 11;
constexpr int kMsgClassInfo = 3;
constexpr int kMsgClassError = 5;

// Appends one line to <home>/messages.log: ISO 8601 time with milliseconds,
// source, class, and the text with control characters escaped. One write(2)
// per line on an O_APPEND descriptor, so lines of concurrent callers and
// processes never interleave. The first and fourth arguments are always 0.
// Returns 0, or -1 when the log cannot be written. Once the log holds 8 MiB
// it is renamed to messages.log.1 (replacing the one before) and a new one
// begins.
int msgDefineMessage(int a, int source, int messageClass, int b, const char* text);
// Forgets the open log (tests that switch run directory).
void msgReset();
// Tests: rotate at bytes instead (until the next msgReset).
void msgSetRotationBytesForTest(int64_t bytes);

/* ------------------------------------------------------------------------ */
/* Spectrum memory service                                                   */
/* ------------------------------------------------------------------------ */

constexpr int kSpectrumNameMax = 31;

// A plain file name: 1 to 31 characters of printable ASCII without
// blanks, no '/', not starting with '.'.
bool sasValidName(const char* name);
// Maps the spectrum shared and writable: the address of its 32-bit cells,
// or null when it does not exist, is empty or the name is not valid.
uint32_t* sasGetSpecMem(const char* name);
// The length in bytes of the spectrum as last mapped by this process (the
// bytes usable at that address), else its file size; 0 when absent.
uint32_t sasGetSpecLen(const char* name);
// Ends a mapping that sasGetSpecMem gave. Returns 0, or -1 when the address
// is not a mapping of this process.
int sasReleaseSpecMem(const char* name, uint32_t* cells);

// Spectra whose file was shrunk under this process since the last call: a
// SIGBUS inside their mapping has been turned into zero pages over it. The
// caller reports them and releases them (their cells no longer reach the
// file). Main thread; cheap when nothing happened (one atomic exchange).
struct FaultedSpectrum {
  std::string name;
  uint32_t* cells;
};
std::vector<FaultedSpectrum> sasTakeFaultedSpectra();

// Run-control side (zivida-ctl): create a zero-filled spectrum of bytes
// bytes with all its blocks (refused when it exists: EEXIST; no space:
// ENOSPC, and no file is left), delete one, list them.
int sasCreateSpectrum(const char* name, uint32_t bytes);
int sasDeleteSpectrum(const char* name);
std::vector<std::string> sasListSpectra();
