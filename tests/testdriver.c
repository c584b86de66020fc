/* tests/testdriver.c: a small board driver plugin in plain C, for the tests
 * of the plugin loader and of zivida-drivercheck.
 *
 * Built as is (testdriver-good.so) it keeps every rule of
 * include/zivida/driver.h: device 0 is a digitiser board (id 0x82), device
 * 1 a board of the other family (id 0x86); FPGA registers 0x1C, 0x70 and
 * 0x74 and the module registers behind the ports; an armed board (module
 * register 0x39 bit 2, FPGA register 0x1C written 9) has a block ready
 * (0x32 bit 0) until it has been read in full, and a rising bit 0 of 0x39
 * re-arms it. Each read moves at most 1024 bytes, so a block takes several
 * (short) reads. Every other build breaks exactly one rule, chosen by a
 * TESTDRIVER_BREAK_* definition; the OVERRUN_*, BLOCK_* and SLOW_READ ones do
 * what a broken or hostile driver does once a run goes (after its first
 * reads), EVIL_NAME names itself with a newline and terminal escapes, and
 * VENDOR takes a value from a vendor library beside it (testvendor.c,
 * found through $ORIGIN). With TESTDRIVER_LOG set, every call is
 * appended to that file ("open NAME", "ctl CODE REG VALUE", "read COUNT",
 * "close HANDLE") so that a test can see what a caller sent.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zivida/driver.h"

#define DEVICES 2
#define HANDLE_BASE 7
#define BLOCK 4096u
#define MAX_MOVE 1024u

struct board {
  uint32_t fpga[256];
  uint16_t module[0x10000];
  uint32_t selected;
  int64_t length_words;
  uint32_t position;
  int wait_rearm;
  uint32_t reads;  /* read calls so far */
};

#ifdef TESTDRIVER_BREAK_VENDOR
uint32_t testvendor_board_id(void);
#endif

/* Never returns (a driver waiting for an interrupt that never comes). */
__attribute__((unused)) static void hang(void) {
  for (;;) poll(NULL, 0, -1);
}

static struct board boards[DEVICES];
static const uint8_t ids[DEVICES] = {0x82, 0x86};
static FILE* logfile;

static void logline(const char* fmt, uint32_t a, uint32_t b, uint32_t c) {
  if (logfile == NULL) return;
  fprintf(logfile, fmt, a, b, c);
  fflush(logfile);
}

static struct board* board_of(int32_t h) {
  if (h < HANDLE_BASE || h >= HANDLE_BASE + DEVICES) return NULL;
  return &boards[h - HANDLE_BASE];
}

static int armed(const struct board* b) {
  return (b->module[0x39] & 4u) != 0 && b->fpga[0x1C] == 9;
}

static int ready(const struct board* b) { return armed(b) && !b->wait_rearm; }

static uint32_t le32(const void* p) {
  const uint8_t* q = (const uint8_t*)p;
  return (uint32_t)q[0] | (uint32_t)q[1] << 8 | (uint32_t)q[2] << 16 | (uint32_t)q[3] << 24;
}

static void put32(void* p, uint32_t v) {
  uint8_t* q = (uint8_t*)p;
  q[0] = (uint8_t)v;
  q[1] = (uint8_t)(v >> 8);
  q[2] = (uint8_t)(v >> 16);
  q[3] = (uint8_t)(v >> 24);
}

static int32_t td_open(const char* name) {
  static const char prefix[] = "\\\\.\\VHSADAC_";
  if (logfile) {
    fprintf(logfile, "open %s\n", name);
    fflush(logfile);
  }
  if (strncmp(name, prefix, sizeof prefix - 1) == 0) {
    const char* n = name + sizeof prefix - 1;
    if (strcmp(n, "0") == 0) return HANDLE_BASE;
    if (strcmp(n, "1") == 0) return HANDLE_BASE + 1;
  }
  errno = ENOENT;
  return -1;
}

static void module_write(struct board* b, uint32_t address, uint16_t value) {
  if (address == 0x30 || address == 0x32 || address == 0x82) return;
  if (address == 0x39 && (value & 1u) && !(b->module[0x39] & 1u)) {
    b->wait_rearm = 0;
    b->position = 0;
  }
  b->module[address] = value;
}

static int fail(int error) {
  errno = error;
  return -1;
}

static int td_control(int32_t h, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned) {
  struct board* b = board_of(h);
  uint32_t reg = in_len >= 4 ? le32(in) : 0;
  uint32_t value = in_len >= 8 ? le32((const uint8_t*)in + 4) : 0;
  logline("ctl 0x%08X 0x%X 0x%X\n", code, reg, value);
  *returned = 0;
  if (b == NULL) return fail(EBADF);
  switch (code) {
    case ZIVIDA_IOCTL_GET_BOARD_ID:
      if (in_len != 0 || out_len < 6) return fail(EINVAL);
      memset(out, 0, 6);
#ifdef TESTDRIVER_BREAK_VENDOR
      ((uint8_t*)out)[5] = h == HANDLE_BASE ? (uint8_t)testvendor_board_id() : ids[1];
#else
      ((uint8_t*)out)[5] = ids[h - HANDLE_BASE];
#endif
#ifdef TESTDRIVER_BREAK_OUTPUT_SIZE
      *returned = 4;
#else
      *returned = 6;
#endif
      return 0;
    case ZIVIDA_IOCTL_GET_HSREG:
      if (in_len != 4 || out_len < 4 || reg >= 256) return fail(EINVAL);
#ifdef TESTDRIVER_BREAK_CONTROL_FAILS
      return fail(EIO);
#endif
      if (reg == 0x74) {
        uint16_t v = b->selected == 0x32 ? (uint16_t)(ready(b) ? 1u : 0u) : b->module[b->selected];
        put32(out, b->selected << 16 | v);
      } else {
        put32(out, b->fpga[reg]);
      }
#ifdef TESTDRIVER_BREAK_WRITE_BEYOND
      put32((uint8_t*)out + 4, 0);
#endif
#ifdef TESTDRIVER_BREAK_OVERRUN_CONTROL
      if (b->reads > 2) memset((uint8_t*)out + 4, 0xEE, 64);
#endif
#ifdef TESTDRIVER_BREAK_BLOCK_CONTROL
      if (b->reads > 2) hang();
#endif
#ifdef TESTDRIVER_BREAK_BLOCK_SETUP
      hang();
#endif
      *returned = 4;
      return 0;
    case ZIVIDA_IOCTL_WRITE_SET_HSREG:
      if (in_len != 8 || out_len < 4 || reg >= 256) return fail(EINVAL);
      b->fpga[reg] = value;
      if (reg == 0x74) b->selected = value >> 16;
      if (reg == 0x70) module_write(b, value >> 16, (uint16_t)value);
      return 0;
    case ZIVIDA_IOCTL_GET_RTDEX_ERROR:
      if (in_len != 0 || out_len < 8) return fail(EINVAL);
      memset(out, 0, 8);
      *returned = 8;
      return 0;
    case ZIVIDA_IOCTL_RTDEX_RESET:
      if (in_len != 2) return fail(EINVAL);
      b->wait_rearm = 0;
      b->position = 0;
      b->length_words = -1;
      return 0;
    case ZIVIDA_IOCTL_RTDEX_SET_LENGTH:
      if (in_len != 4) return fail(EINVAL);
      b->length_words = reg;
      return 0;
    default:
      return fail(ENOTTY);
  }
}

__attribute__((unused)) static int td_read(int32_t h, void* buffer, uint32_t count, uint32_t* transferred) {
  struct board* b = board_of(h);
  uint32_t moved, i;
  int64_t words;
  logline("read %u\n", count, 0, 0);
  *transferred = 0;
  if (b == NULL) return fail(EBADF);
  ++b->reads;
#ifdef TESTDRIVER_BREAK_BLOCK_READ
  if (b->reads > 2) hang();
#endif
#ifdef TESTDRIVER_BREAK_SLOW_READ
  if (b->reads == 2) poll(NULL, 0, 3000);
#endif
  words = b->length_words;
  b->length_words = -1;
  if (words < 0 || (uint64_t)words * 4 != count) return fail(EINVAL);
  if (!ready(b)) return fail(ETIMEDOUT);
  moved = BLOCK - b->position;
  if (moved > count) moved = count & ~3u;
  if (moved > MAX_MOVE) moved = MAX_MOVE;
  /* Traces of 32 values (width 4): a header value every 16 words. */
  for (i = 0; i < moved; i += 4) {
    uint32_t word = (b->position + i) / 4;
    put32((uint8_t*)buffer + i, word % 16 == 0 ? 0x00010EADu : word);
  }
  b->position += moved;
  if (b->position == BLOCK) b->wait_rearm = 1;
#ifdef TESTDRIVER_BREAK_OVERRUN_READ
  if (b->reads > 2) memset(buffer, 0x5A, count + 4096);
#endif
#if defined(TESTDRIVER_BREAK_READ_MORE)
  *transferred = count + 4;
#elif defined(TESTDRIVER_BREAK_ZERO_READ)
  *transferred = 0;
#else
  *transferred = moved;
#endif
  return 0;
}

static void td_close(int32_t h) { logline("close %d\n", (uint32_t)h, 0, 0); }

/* A plugin of ABI 1 (no wait): it exports zivida_driver_v1 only. */
#ifdef TESTDRIVER_BREAK_ABI
#define ABI 2u
#else
#define ABI 1u
#endif

#ifdef TESTDRIVER_BREAK_NO_READ
#define READ NULL
#else
#define READ td_read
#endif

#ifdef TESTDRIVER_BREAK_EVIL_NAME
#define NAME "test driver\nZIVIDA run 999 started\x1b[2J"
#define VERSION "0.1\x1b[H\r"
#else
#define NAME "test driver"
#define VERSION "0.1"
#endif

static const struct zivida_driver driver = {ABI, NAME, VERSION, td_open, td_control, READ,
                                            td_close, NULL};

static const struct zivida_driver* entry(void) {
  const char* path = getenv("TESTDRIVER_LOG");
  size_t i;
  if (path != NULL && logfile == NULL) logfile = fopen(path, "a");
  for (i = 0; i < DEVICES; ++i) {
    boards[i].module[0x30] = 16;
    boards[i].module[0x82] = 0x4010;
    boards[i].length_words = -1;
  }
#ifdef TESTDRIVER_BREAK_NULL_DRIVER
  return driver.name == NULL ? &driver : NULL;
#else
  return &driver;
#endif
}

#ifdef TESTDRIVER_BREAK_NO_SYMBOL
ZIVIDA_DRIVER_EXPORT const struct zivida_driver* zivida_driver_v0(void) { return entry(); }
#else
const struct zivida_driver* zivida_driver_v1(void) { return entry(); }
#endif
