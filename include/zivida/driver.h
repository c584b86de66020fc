/* include/zivida/driver.h: the board driver plugin of zivida-dacq, ABI 2
 * (ABI 1 plugins load as before).
 *
 * zivida-dacq reaches its digitiser boards through a driver: calls that
 * mirror a kernel driver (open a device by name, a buffered control with
 * input and output bytes, a synchronous read, an optional close) and, from
 * ABI 2 on, an optional wait for a block to be ready.
 * A lab whose boards sit behind its own Linux driver or vendor library
 * writes a small shared library that serves these calls over it and starts
 * the program with
 *
 *     ZIVIDA_DRIVER=/path/to/labdriver.so zivida-dacq
 *
 * Check a plugin first with `zivida-drivercheck /path/to/labdriver.so`
 * (read-only unless given --write): it exercises every call below as the
 * program does and names each rule that a plugin breaks.
 *
 * Build: cc -shared -fPIC -O2 -o labdriver.so labdriver.c
 * The header needs only C99 (<stddef.h>, <stdint.h>); a C++ plugin includes
 * it as is.
 *
 * ------------------------------------------------------------------------
 * Loading
 * ------------------------------------------------------------------------
 * At start-up, before it touches its run directory, zivida-dacq opens the
 * file ZIVIDA_DRIVER names (a path, absolute or relative to the working
 * directory; no library search path is used) by its real path (links
 * resolved), checks it, its folder and the libraries beside it, loads it
 * by that real path with dlopen(RTLD_NOW | RTLD_LOCAL), so that $ORIGIN in
 * the plugin's RUNPATH is the plugin's own folder (a vendor library beside
 * the plugin is found through it), and calls zivida_driver_v2() once, or,
 * when the plugin exports no zivida_driver_v2, zivida_driver_v1() (an ABI 1
 * plugin: its table ends at close, and the program polls its boards as
 * described under Waiting). The plugin is refused, and the program ends
 * with exit code 3 and a message on standard error naming the file and the
 * reason, when:
 *   - the file cannot be opened, or is not a regular file;
 *   - it is writable by its group or by others, or is owned by neither the
 *     user who runs the program nor root (the program runs this code: a
 *     file that someone else can change is not loaded; `chmod go-w FILE`);
 *   - its folder, or a folder above it, is owned by neither that user nor
 *     root, or is writable by group or others (a folder above the plugin's
 *     own may be sticky, as /tmp is);
 *   - a shared library (a name with ".so" followed by its end or a dot) in
 *     the plugin's folder, or in a folder of LD_LIBRARY_PATH, breaks the
 *     rule of the file above ("the library L beside it is refused: ..."):
 *     whatever the plugin loads from there runs as the operator too;
 *   - dlopen fails (the reason is dlerror()'s text: a missing library the
 *     plugin needs, an unresolved symbol, not a shared object, ...);
 *   - it exports neither zivida_driver_v2 nor zivida_driver_v1;
 *   - the function returns NULL (the plugin prints its own reason);
 *   - abi_version is not 2 (from zivida_driver_v2) or 1 (from
 *     zivida_driver_v1);
 *   - name or version is NULL, or open, control or read is NULL.
 * A refused plugin is unloaded again and nothing of it is used. A plugin
 * that loads stays loaded for the life of the process; the program prints
 * "Board driver: <name> <version> (<file>)" at its first board set-up,
 * every byte of name, version and file outside printable ASCII (and the
 * backslash) written as \xHH, name at most 80 and version 40 bytes.
 *
 * The entry function runs on the main thread before any other call. The
 * plugin may read its own settings there (environment variables, files)
 * and refuse to start by returning NULL. Every ABI gets a function name of
 * its own and never changes; ABI 2 is ABI 1 with the field wait appended,
 * so one table can serve both entry functions (with abi_version set to
 * what each promises).
 *
 * Without ZIVIDA_DRIVER the program uses its built-in simulated crate when
 * ZIVIDA_SIM is set, and no driver at all otherwise (no board is found).
 * The simulated crate also ships as a plugin (zivida-sim-driver.so in the
 * build's sim/ folder); it reads its crate from ZIVIDA_SIM like the
 * built-in one.
 *
 * ------------------------------------------------------------------------
 * Devices and boards
 * ------------------------------------------------------------------------
 * At its first board set-up the program calls open() for the names
 * "\\.\VHSADAC_0" to "\\.\VHSADAC_64" in that order (the C string of
 * backslash, backslash, dot, backslash, then VHSADAC_ and the decimal
 * number without leading zeros), each once per process, on the main
 * thread. A name that has no device fails (-1, errno ENOENT); the program
 * goes on with the next. Each handle that opens is asked for its board id
 * (IOCTL_GET_BOARD_ID). Ids 0x82 to 0x85 and 0x8D to 0x8F are the
 * digitiser boards the program reads out, in device-number order as
 * boards 1 to 8; ids 0x86 to 0x8C are listed and not used; other ids are
 * refused with a message. Handles stay open for the life of the process,
 * refused ones too; the program itself never calls close().
 *
 * ------------------------------------------------------------------------
 * Controls
 * ------------------------------------------------------------------------
 * control(device, code, in, in_len, out, out_len, returned): every integer
 * in a buffer is a 32-bit little-endian value unless stated as bytes. The
 * program passes exactly these sizes (in_len / out_len, in bytes):
 *
 *   IOCTL_GET_BOARD_ID      0x80002004  in 0 (NULL)  out 6
 *       Bytes 0 to 4 are free for the driver (the program ignores them);
 *       byte 5 is the board id.
 *   IOCTL_GET_HSREG         0x80002008  in 4         out 4
 *       in: FPGA register number; out: the register's 32-bit value.
 *   IOCTL_WRITE_SET_HSREG   0x8000200C  in 8         out 4
 *       in: FPGA register number, then the value to write; out: ignored
 *       (the driver may leave it and report 0 bytes, or echo the value).
 *   IOCTL_GET_RTDEX_ERROR   0x80002030  in 0 (NULL)  out 8
 *       out: receive overrun count, then transmit underrun count.
 *   IOCTL_RTDEX_RESET       0x80002034  in 2         out 0 (NULL)
 *       in: two flag bytes; the program sends 1, 1 when a run starts and
 *       0, 0 when it stops.
 *   IOCTL_RTDEX_SET_LENGTH  0x80002090  in 4         out 0 (NULL)
 *       in: the length of the read that follows, in 32-bit words (its
 *       byte count / 4). Sent before every read(); its result is ignored.
 *
 * The FPGA registers the program uses are 0x1C, 0x70 (module register
 * write port) and 0x74 (module register read port); module registers are
 * reached through the two ports (write A << 16 to 0x74, then read 0x74 for
 * (A << 16) | value; write (A << 16) | value to 0x70). During a run the
 * program polls module register 0x32 bit 0 (a block is ready) and re-arms
 * the board through module register 0x39 after every block.
 *
 * Result: 0, with *returned set to the bytes written to out; or -1 with
 * errno set (EINVAL for a size the control does not take, ENOTTY for an
 * unknown code, EIO for a failed device, ...). On success *returned must
 * be the output size above: for IOCTL_GET_BOARD_ID, IOCTL_GET_HSREG and
 * IOCTL_GET_RTDEX_ERROR a smaller count is taken as a failed control
 * (errno EPROTO). The driver never writes more than out_len bytes.
 * `returned` is never NULL. Any result other than 0 is taken as failure.
 *
 * What the program does with a failed control: it prints
 * "IOCTL_<name> failed:  <errno>" and goes on. A failed register read
 * gives the value 0xFFFFFFFF (the register sequences then report an echo
 * mismatch); a failed board id leaves the device out of the board list;
 * failed writes, resets and length controls change nothing else. Nothing
 * ends a run.
 *
 * ------------------------------------------------------------------------
 * Reads
 * ------------------------------------------------------------------------
 * read(device, buffer, count, transferred): one synchronous read of at
 * most count bytes from the board's streaming channel into buffer. count
 * is a multiple of 4, at least 4 and at most 0x3F00000, and the program
 * sent IOCTL_RTDEX_SET_LENGTH with count / 4 just before. During a run
 * every block is one read of 4096 bytes, issued after module register
 * 0x32 bit 0 reported the block ready.
 *
 * Result: 0 with *transferred set to the bytes moved, 1 to count (a short
 * read is allowed: the program asks again for the rest, with a length
 * control of its own); or -1 with errno set and nothing used. The driver
 * never writes beyond count bytes. A success that moves 0 bytes, or that
 * reports more than count, is taken as a failed read. `transferred` is
 * never NULL. A read should not block for long: when no data comes, fail
 * with ETIMEDOUT after a bounded wait (an acquisition thread that waits in
 * read() holds up a stop of the run).
 *
 * What the program does with a failed read: it prints
 * "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: <errno>" and the
 * error's text, counts the block as a short read, reads the error counters
 * (IOCTL_GET_RTDEX_ERROR), re-arms the board and polls it again. A block
 * that does not arrive whole (4096 bytes) is dropped and never decoded.
 *
 * ------------------------------------------------------------------------
 * Threads
 * ------------------------------------------------------------------------
 * The entry function and open() come from the main thread only, before any
 * acquisition thread exists. control() and read() come from the main
 * thread (board set-up, the start and stop sequences) and from up to eight
 * acquisition threads while a run goes. Calls on different handles may
 * come at the same time from different threads: the driver must allow
 * that. Calls on one handle never overlap: with one acquisition thread per
 * board each handle is used by its thread alone, with one thread for all
 * boards by that thread, and the main thread uses a handle only while no
 * acquisition thread does. Successive calls on one handle may come from
 * different threads (the program orders them). close() is not called by
 * zivida-dacq; zivida-drivercheck calls it once per handle at its end.
 *
 * wait() (ABI 2) comes from the acquisition threads only, for handles that
 * thread alone uses at that time.
 *
 * Speed: every block costs one length control, one read and, around it,
 * about ten register controls; keep them free of sleeps and logging.
 *
 * ------------------------------------------------------------------------
 * What the program checks on every call
 * ------------------------------------------------------------------------
 * The plugin runs inside the program, so the program watches it:
 *   - the output of every control and the buffer of every read are the
 *     device layer's own, followed by a guard (4032 bytes behind a
 *     control's output, 8192 behind a read's buffer) and a page without
 *     access; the guard is checked after every call. A driver that wrote
 *     past out_len or count is said ("[device] ERROR! the board driver's
 *     read on device D wrote N bytes past its C-byte buffer: ..."), counted
 *     (DriverOverruns), nothing it wrote is used, and it is refused;
 *   - every call is timed: one that has not returned after 3 s (a wait:
 *     its timeout, at most a few ms, and the same 3 s) is given up
 *     (DriverCallsStuck) and the driver refused. The thread in the call is
 *     left there: should the call ever return, that thread parks for the
 *     rest of the process and touches nothing again; the events its board
 *     held are lost;
 *   - a refused driver is never called again. The running run is stopped
 *     in order (every other board's staged events sent, the run's summary
 *     printed) and the program ends with exit code 1; when the call that
 *     hangs is the main thread's (board set-up, start or stop sequence),
 *     nothing can be stopped in order and the program ends at once, exit 1.
 * A driver that writes beyond the guard meets the page without access and
 * ends the program with SIGSEGV, before it can write any memory of it.
 * zivida-drivercheck makes the same checks and reports every call over
 * 0.5 s as a failure.
 *
 * ------------------------------------------------------------------------
 * Waiting (ABI 2, optional)
 * ------------------------------------------------------------------------
 * wait(devices, count, timeout_us): blocks the calling acquisition thread
 * until at least one of the count handles (1 to 8) has a block ready
 * (module register 0x32 bit 0 would read 1), or until timeout_us
 * microseconds (at most 1000000) have passed. Result: 1 when a block may be
 * ready (a spurious 1 is allowed: the program polls the status register
 * next and waits again when nothing is ready), 0 when the time passed
 * without, or -1 with errno set. A thread whose boards have no block ready
 * calls wait instead of polling, so a board at a real link rate costs CPU
 * in proportion to its data. Wake the waiter as soon as a block is ready
 * (an interrupt, a futex, a condition variable): the time a wait takes to
 * return after the block is ready adds to the latency of every block. The
 * program passes a timeout of a few milliseconds, so that a stop or pause
 * is seen soon; a wait that does not return within its timeout plus the
 * call deadline (see below) is taken as a driver that hangs.
 *
 * Without wait (an ABI 1 plugin, or wait NULL) the program polls the status
 * register, and between polls of a thread whose boards have no block ready
 * it sleeps for a time sized from the interval at which blocks came so far
 * (a fraction of it, at most a millisecond); a wait that fails (-1) makes
 * the program poll that way for the rest of the run.
 */
#ifndef ZIVIDA_DRIVER_H
#define ZIVIDA_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZIVIDA_DRIVER_ABI_VERSION 2u

/* Device names: printf format and the numbers tried (0 to 64). */
#define ZIVIDA_DRIVER_DEVICE_NAME_FORMAT "\\\\.\\VHSADAC_%d"
#define ZIVIDA_DRIVER_DEVICE_NUMBERS 65

/* Control codes: buffered controls of device type 0x8000. */
#define ZIVIDA_IOCTL_GET_BOARD_ID 0x80002004u     /* in 0, out 6 */
#define ZIVIDA_IOCTL_GET_HSREG 0x80002008u        /* in 4, out 4 */
#define ZIVIDA_IOCTL_WRITE_SET_HSREG 0x8000200Cu  /* in 8, out 4 */
#define ZIVIDA_IOCTL_GET_RTDEX_ERROR 0x80002030u  /* in 0, out 8 */
#define ZIVIDA_IOCTL_RTDEX_RESET 0x80002034u      /* in 2, out 0 */
#define ZIVIDA_IOCTL_RTDEX_SET_LENGTH 0x80002090u /* in 4, out 0 */

/* Largest count of one read. */
#define ZIVIDA_DRIVER_MAX_READ 0x3F00000u

/* Largest count and timeout of one wait. */
#define ZIVIDA_DRIVER_MAX_WAIT_DEVICES 8u
#define ZIVIDA_DRIVER_MAX_WAIT_US 1000000u

struct zivida_driver {
  uint32_t abi_version; /* ZIVIDA_DRIVER_ABI_VERSION */
  const char* name;     /* for the log, e.g. "labdriver over /dev/adc" */
  const char* version;  /* for the log, e.g. "2.3" */
  /* A handle >= 0, or -1 with errno set. */
  int32_t (*open)(const char* name);
  /* 0 with *returned = output bytes written, or -1 with errno set. */
  int (*control)(int32_t device, uint32_t code, const void* in, uint32_t in_len, void* out,
                 uint32_t out_len, uint32_t* returned);
  /* 0 with *transferred = 1 to count bytes moved, or -1 with errno set. */
  int (*read)(int32_t device, void* buffer, uint32_t count, uint32_t* transferred);
  /* Optional (may be NULL): releases a handle open() gave. */
  void (*close)(int32_t device);
  /* ABI 2 (a table of ABI 1 ends above). Optional (may be NULL): 1 when
   * one of the count handles may have a block ready, 0 after timeout_us
   * without, or -1 with errno set. */
  int (*wait)(const int32_t* devices, uint32_t count, uint32_t timeout_us);
};

/* The function a plugin exports: zivida_driver_v2 (abi_version 2), or
 * zivida_driver_v1 (abi_version 1) for a plugin of ABI 1; both may be
 * exported. */
#if defined(__GNUC__)
#define ZIVIDA_DRIVER_EXPORT __attribute__((visibility("default")))
#else
#define ZIVIDA_DRIVER_EXPORT
#endif
ZIVIDA_DRIVER_EXPORT const struct zivida_driver* zivida_driver_v2(void);
ZIVIDA_DRIVER_EXPORT const struct zivida_driver* zivida_driver_v1(void);

#ifdef __cplusplus
}
#endif

#endif /* ZIVIDA_DRIVER_H */
