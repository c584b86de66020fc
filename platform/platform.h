// platform/platform.h: the operating-system layer of zivida-dacq.
//
// Everything the program needs of the system that is not plain POSIX I/O:
// the run directory, threads with their priorities, named auto-reset events
// shared between processes, bounded console writes, the two system-error
// reporters, sleeping, and little-endian byte access. Every other folder
// reaches the system through this header (and sockets/files directly).
//
// Threads: every function here may be called from any thread unless its
// comment says otherwise.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

/* ------------------------------------------------------------------------ */
/* Results                                                                   */
/* ------------------------------------------------------------------------ */
//
// Inside the program a function that can fail returns 0 (or a count, a
// descriptor, a handle: never negative) on success and a negative errno on
// failure, and reports the failure in one place of its folder. Interfaces
// whose callers, tools or tests take the system's own form (-1 with errno
// set) keep it outwardly and convert at their edge with errnoResult.

// The calling thread's errno as an inner failure: -errno, never 0 (a call
// that failed without setting errno still counts as failed, as EIO).
inline int negErrno() { return errno > 0 ? -errno : -EIO; }
// An inner result in the outward form: rc itself when it is 0 or more;
// else -1 with errno set to -rc.
inline int errnoResult(int rc) {
  if (rc >= 0) return rc;
  errno = -rc;
  return -1;
}

// A mutex that knows the thread that holds it, so that a function whose
// contract is "the caller holds the lock" can assert it (heldHere). Takes
// the place of a std::mutex under std::lock_guard. Off the data path: the
// owner is one relaxed store more per lock and unlock.
class CheckedMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool heldHere() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// flock(2) of an open file, again after a signal: 0, or a negative errno.
int platformFlock(int fd, int operation);
// platformFlock that says a failure: "Cannot lock <subject>: <error>"
// (or "Cannot unlock ..." for LOCK_UN) through reportProblem.
int platformFlockOrSay(int fd, int operation, const char* subject);
// Gives fd (open on the file leaf of the run directory) a fresh open file
// of the same file in place of its own, which fd lets go. A flock belongs
// to the open file and lasts while anything holds it, a mapping too: a
// file that is mapped and locked keeps its locks on a descriptor of its
// own, reopened this way after the mapping, so that dropping that
// descriptor is sure to drop its lock (after a failed unlock). 0, or a
// negative errno, and then fd is closed.
int platformReopen(int fd, const char* leaf);
// The end of opening a shared file that is mapped under its lock: unlocks
// *fd and reopens it, so that later locks live on a descriptor that no
// mapping holds. 0, or a negative errno after a line about subject; *fd
// is -1 when the descriptor was closed.
int platformUnlockMapped(int* fd, const char* leaf, const char* subject);

/* ------------------------------------------------------------------------ */
/* Run directory                                                             */
/* ------------------------------------------------------------------------ */

// The run directory: ZIVIDA_HOME, else $XDG_RUNTIME_DIR/zivida, else
// /dev/shm/zivida-<uid>. Every shared object (NetVar store, events, spectra,
// messages.log, the locks) lives under it.
//
// A run directory is used only when it is a real directory (not a symbolic
// link) owned by the caller and writable by nobody else. The one exception
// is a directory shared by a lab group: set-group-id, writable by its group,
// not by others, and the caller in that group; then any member may own it.
// Every file in it is opened relative to the directory's descriptor without
// following links and used only when it is a regular file with one link,
// owned by the caller (in a group directory: of the directory's group and
// not writable by others). Nothing outside the run directory is ever
// created, truncated or written through a name in it.
const std::string& platformHome();
// Overrides the run directory for this process (tools' --home, tests);
// forgets the descriptor of the previous one.
void platformSetHome(const std::string& dir);
// What was wrong with the run directory or one of its files.
enum class HomeProblem {
  None,
  Missing,        // does not exist (and was not to be created)
  NotAccessible,  // exists, but the caller may not search or open it
  Refused,        // not a directory, a link, someone else's, or open to others
};
// Opens the run directory (creating it, and missing parents, with mode
// 0700 when create is true) and checks it. Returns its descriptor, kept
// for the life of the process (do not close it), or -1; then
// platformHomeProblem() tells why and platformProblemText() says it in a
// sentence that names the directory, its owner and its mode.
int platformHomeFd(bool create);
// platformHomeFd(true) as a result code: 0, or -1 (errno set).
int platformEnsureHome();
HomeProblem platformHomeProblem();
// The calling thread's last problem text of the functions of this section.
const char* platformProblemText();
// platformHome() + "/" + leaf (for messages; files are opened with
// platformOpenFile).
std::string platformPath(const char* leaf);
// Mode for files created in the run directory: 0600, or 0660 in a directory
// shared by a group.
mode_t platformFileMode();
// Opens leaf (a plain name, no '/') in the checked directory dirFd (the run
// directory when dirFd is -1, created if missing) with flags (O_CREAT
// allowed; O_TRUNC is not: truncate after the check). Never follows a link;
// a FIFO does not block. Returns a descriptor, or -1 with errno set and
// platformProblemText() naming the file and what is wrong with it (ENOENT
// when absent, ELOOP a link, EPERM not a regular file, someone else's, or
// with other links).
int platformOpenFile(const char* leaf, int flags, int dirFd = -1);
// Opens (creating it when create is true) the directory leaf of the run
// directory with the checks of the run directory itself. Returns its
// descriptor, which the caller keeps or closes, or -1 as platformHomeFd.
int platformOpenSubdir(const char* leaf, bool create);
// Checks an open descriptor of a file outside the run directory that must
// be a regular file (raw data storage, replay files); what names it in the
// message. True when it is one; else false with platformProblemText() set.
bool platformCheckRegularFile(int fd, const char* what, const char* path);
// True when the file behind fd has been unlinked (no name left).
bool platformFileUnlinked(int fd);

/* ------------------------------------------------------------------------ */
/* Threads and priorities                                                    */
/* ------------------------------------------------------------------------ */

// Priority levels as per-thread nice values relative to the nice value the
// process started with, chosen so that an unprivileged user can apply all
// of them (they only ever lower the priority).
enum class ThreadPriority {
  HighestNormal,     // monitoring threads: the starting nice value
  BelowNormalClass,  // the main thread after start-up: +4
  OneStepBelow,      // acquisition threads: +5
};

// Records the process's starting nice value; called once, first thing in
// main(), before any thread is created.
void platformInitPriorities();

struct PlatformThread;  // opaque handle
using PlatformThreadBody = void (*)(void* arg);

// Starts a thread running body(arg) with the default stack size. Returns the
// handle, or nullptr with errno set. The handle lives until platformThreadJoin.
PlatformThread* platformThreadCreate(PlatformThreadBody body, void* arg);
// Sets a thread's priority. Returns 0, or -1 with errno set.
int platformThreadSetPriority(PlatformThread* thread, ThreadPriority level);
// Sets the calling thread's priority. Returns 0, or -1 with errno set.
int platformSetCurrentThreadPriority(ThreadPriority level);
// Waits without time-out for the thread to end, then frees the handle.
// Returns 0, or -1 with errno set (the handle is freed all the same).
int platformThreadJoin(PlatformThread* thread);
// The kernel thread id of the calling thread.
pid_t platformThreadId();

// Gives up the rest of the time slice (a zero-length sleep).
void platformYield();
// Sleeps for ms milliseconds (0 yields).
void platformSleepMs(int64_t ms);
// Sleeps for us microseconds (0 or less yields). For short back-offs.
void platformSleepUs(int64_t us);
// Monotonic clock in nanoseconds.
int64_t platformNowNs();

// For a tool that ends in order on SIGTERM or SIGINT taken by sigwait on
// one thread: blocks both in the calling thread (threads it starts later
// inherit the mask), gives both their default action (a shell starts a
// background job with SIGINT ignored, and an ignored signal is discarded
// even while blocked), and ignores SIGPIPE (a peer that hangs up must not
// end the process). Fills *stopSignals with the two for the wait. Call it
// before starting any thread.
void platformBlockStopSignals(sigset_t* stopSignals);

/* ------------------------------------------------------------------------ */
/* Named auto-reset events                                                   */
/* ------------------------------------------------------------------------ */
//
// Events live in the shared file <run directory>/events: one 32-bit state
// per name and one doorbell word for the whole file. Set = store 1, bump
// the doorbell, futex wake. Wait for any = exchange each state with 0 in the
// order given (so a set is consumed exactly once and two sets before a wait
// are one signal), else a futex wait on the doorbell for what is left of the
// time-out. Separate processes that point at the same run directory share
// the events.

constexpr int kEventNameMax = 31;  // longest event name

// Creates the named event, not set (also when the name exists already: it
// is then reset and becomes this process's). Slots of processes that no
// longer run are reused. Returns a handle >= 0, or -1 with errno set
// (ENAMETOOLONG, ENOSPC: every slot belongs to a running process; EPROTO:
// the events file is damaged or of another layout, with a message on
// stderr; EPERM: the file was refused, also with a message).
int eventCreate(const char* name);
// Opens an existing event. Returns a handle, or -1 (errno ENOENT if absent).
int eventOpen(const char* name);
// Sets the event. Returns 0, or -1 with errno set (EBADF for a bad handle).
int eventSet(int handle);
// Waits at most timeoutMs for any of the n events. Returns the position
// (0 to n - 1) of the first set event in the given order, consuming it;
// kEventTimeout when none was set in time; kEventFailed with errno set when
// the wait itself failed (a bad handle among them).
constexpr int kEventTimeout = -1;
constexpr int kEventFailed = -2;
int eventWaitAny(const int* handles, int n, int timeoutMs);
// Forgets the mapping of the events file (tests that switch run directory).
void eventsReset();
// True when the events file this process mapped has been unlinked.
bool eventsFileUnlinked();
// True when the events file this process mapped was shrunk under it (a
// SIGBUS in the mapping was caught, or the file is now shorter than the
// mapping): its events are no longer shared with anyone.
bool eventsFileShrunk();

/* ------------------------------------------------------------------------ */
/* Shared mappings of files that others may shrink                           */
/* ------------------------------------------------------------------------ */

// A file of the run directory mapped shared can be truncated by anyone who
// may write it; the next access beyond its new end raises SIGBUS. Once a
// mapping is guarded, such a SIGBUS (on any thread) maps zero pages over
// the whole mapping instead, so the access and every later one goes on
// harmlessly, and marks it; its owner checks the mark on a slow path,
// reports it and lets the mapping go (or ends). A SIGBUS outside every
// guarded mapping ends the process as without the guard.
//
// Guards the mapping [start, start + bytes); call before handing it out.
void platformGuardMapping(void* start, size_t bytes);
// Forgets the guard; call before unmapping.
void platformUnguardMapping(const void* start);
// What a fault puts on the zero pages instead of zeros: the first bytes of
// image (a copy of the mapping the owner keeps, 4-byte words; the owner
// keeps it alive and never writes the image it last handed in). Null: zeros.
void platformGuardImage(const void* start, const void* image, size_t bytes);
// True when a SIGBUS inside the guarded mapping at start has replaced it
// with zero pages (it stays true until the guard is forgotten).
bool platformMappingFaulted(const void* start);
// True when the guarded mapping at start is faulted, or when its file (fd)
// now holds fewer than bytes: the mapping was cut short under this process,
// whether or not a page of the lost part has been touched yet.
bool platformMappingShrunk(const void* start, int fd, size_t bytes);
// The same as platformMappingFaulted, but true only once per fault: for owners that report each
// faulted mapping once.
bool platformTakeMappingFault(const void* start);
// How many guarded mappings have faulted in this process so far: a cheap
// check (one atomic load) before looking at each.
uint64_t platformMappingFaults();

/* ------------------------------------------------------------------------ */
/* Console                                                                   */
/* ------------------------------------------------------------------------ */

// Bounded formatting: a buffer of size characters holds at most size - 1
// characters of text and always ends with a NUL; a longer text is cut after
// size - 1 characters. Returns the length of the text kept.
size_t boundedFormat(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same into a string, for messages off the data path (it allocates).
std::string stringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes len bytes straight to the console (file descriptor 1), after
// flushing what stdio holds for stdout so that lines keep their order.
void consoleWrite(const char* text, size_t len);
// Formats bounded to size characters and writes the text to the console.
void consoleWriteBounded(size_t size, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Makes stdout line-buffered so printf lines and direct writes interleave
// in order even when stdout is a pipe. Called once at start-up.
void consoleInit();

/* ------------------------------------------------------------------------ */
/* System errors                                                             */
/* ------------------------------------------------------------------------ */

// The system's text for an error number (strerror_r), with a fallback text
// when the system has none.
std::string systemErrorText(int error);

// Where the logging reporter sends its line: the message logger, installed
// by start-up (platform knows nothing of the logger itself).
using ErrorLogSink = void (*)(int source, int messageClass, const char* text);
void platformSetErrorLogSink(ErrorLogSink sink);

// The reporter of the shared files' problems (the run directory, the events
// file, the NetVar store, the spectra): the formatted text and a line end
// on stderr, in one write.
void reportProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The logging reporter: takes the calling thread's errno, formats
// "%s failed with error %d: %s\n" bounded to 160 characters, writes it to
// the console and sends it to the logger with source 9, class 5.
void reportSystemError(const char* what);
// The console reporter: the same line bounded to 255 characters, console
// only.
void reportSystemErrorToConsole(const char* what);

/* ------------------------------------------------------------------------ */
/* Folding of repeated reports                                               */
/* ------------------------------------------------------------------------ */
//
// A report that repeats fast (a failing reconnect on every block during an
// outage, a failing wait on every pass of a loop) would flood the console
// and messages.log. Reporting places ask foldAdmit before they print: the
// same text from the same place is shown in full while it comes at most
// kFoldBurst times within a second; beyond that it is counted instead, and
// one line "<text> ... repeated N times in the last S s" goes to the same
// console stream and log per kFoldIntervalMs while the repetition lasts. A
// place that has been quiet for a whole interval starts afresh. Summary
// lines are written by the next admit of any report or by foldFlush, which
// the control loop calls on every pass.

constexpr int kFoldBurst = 5;              // full lines per second before folding
constexpr int64_t kFoldIntervalMs = 5000;  // one summary line per interval

// Where a report goes: the console stream (1 stdout, 2 stderr), the
// channel number the transfer client prints in front ("%d: "; -1 for
// none), a tag that tells apart places printing alike (the channel of a
// line without that prefix; else 0), and the logger call with its source
// and class (null: console only). Together with the text it identifies
// "the same report from the same place".
using FoldLog = void (*)(int source, int messageClass, const char* text);
struct FoldPlace {
  int consoleFd;
  int channel;
  int tag;
  int source;
  int messageClass;
  FoldLog log;
};

// True when the report is to be printed in full now; false when it is
// counted into the next summary line. Any thread.
bool foldAdmit(const FoldPlace& place, const char* text);
// Writes the summary lines that are due; with all, every pending one at
// once (before a stop answers and before the process ends). Any thread.
void foldFlush(bool all);
// Tests: forgets every place.
void foldResetForTest();

/* ------------------------------------------------------------------------ */
/* Little-endian byte access                                                 */
/* ------------------------------------------------------------------------ */
// The output formats and the board blocks are little-endian on every host;
// these helpers write and read them at any byte address, with no unaligned
// or type-punned access.

// On little-endian hosts a memcpy of the value is the same bytes and
// compiles to one move; elsewhere the bytes are placed one by one.
inline void putLE16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 2);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
}
inline void putLE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
}
inline uint16_t getLE16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
}
inline uint32_t getLE32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
}
inline void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t getBE16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t getBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
