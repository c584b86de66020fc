// tests/flockfault.h: flock(2) that fails on demand, for the tests of the
// code that locks the shared files (the events file, the NetVar store).
//
// A test executable that links tests/flockfault.cpp gets its flock in
// place of the C library's: every call goes through to the real one
// except the call the test asked to fail, which returns -1 with the error
// it named and leaves the lock as it was.
#pragma once

// The next call with exactly this operation (LOCK_EX, LOCK_UN, ...) after
// skip such calls fails once with error.
void flockFailNext(int operation, int error, int skip = 0);
// Forgets a failure not yet taken; true when the last one asked for was
// taken.
bool flockFaultTaken();

// True when another open file of path could take an exclusive lock now,
// that is when nobody holds the file's lock.
bool flockFree(const char* path);
