/* tests/testvendor.c: the vendor library of the test plugin testdriver-vendor.so
 * (it gives the board id), loaded from the plugin's folder. Built with
 * TESTVENDOR_EVIL it is what a replaced library would be: its constructor
 * runs as whoever loads it and leaves the file TESTVENDOR_MARK names. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) uint32_t testvendor_board_id(void) { return 0x82; }

#ifdef TESTVENDOR_EVIL
__attribute__((constructor)) static void mark(void) {
  const char* path = getenv("TESTVENDOR_MARK");
  FILE* f = path ? fopen(path, "w") : NULL;
  if (f) {
    fputs("the replaced vendor library ran\n", f);
    fclose(f);
  }
}
#endif
