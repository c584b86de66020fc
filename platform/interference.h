// platform/interference.h: how far apart two threads' data must lie so
// that a write by one never costs the other anything.
//
// kInterferenceBytes is the spacing (and alignment) of memory that one
// thread writes while another thread works beside it: the per-board state
// of the acquisition threads, the counter shards. It is the compiler's
// destructive interference size where that figure is sound, else 128.
//
// On x86 the figure is always 128: the L2 prefetcher of these processors
// fetches 64-byte lines in aligned pairs, so a write to one line of a pair
// still takes the other line from the core that works on it. Compilers
// report 64 there (g++ 12 and later, with a warning that the value may
// change), which is the size of one line, not of the pair, so their figure
// is not used. Elsewhere the compiler's figure is taken when it is at least
// 128, else 128.
#pragma once

#include <cstddef>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
inline constexpr std::size_t kInterferenceBytes = 128;
#elif defined(__cpp_lib_hardware_interference_size)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winterference-size"
#endif
inline constexpr std::size_t kInterferenceBytes =
    std::hardware_destructive_interference_size < 128 ? 128
                                                      : std::hardware_destructive_interference_size;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
inline constexpr std::size_t kInterferenceBytes = 128;
#endif

static_assert((kInterferenceBytes & (kInterferenceBytes - 1)) == 0 && kInterferenceBytes >= 64,
              "the spacing is a power of two of at least one cache line");
