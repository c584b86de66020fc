// histogram/histogram.h: online histogramming: the spectrum table, the
// spectrum definition file, and the histogrammers of the two output formats.
//
// The SpectrumTable maps every (group, item) address that the decoded output
// data carry to one named spectrum of the spectrum memory service
// (services/services.h) together with an offset and a shift that turn a
// value into a cell index. Entry (0,0) is also the HitPatternSpectrum: every
// decoded value counts one at cell group * 64 + item of it.
//
// Threads:
//   - initSpectrumTable, defineSpectrum, readSpectrumDefinitions,
//     setUpSpectrumEntry, releaseSpectrum and releaseAllSpectra run on the
//     main thread (the action dispatcher), one at a time.
//   - histogramFormat3(b) and histogramFormat4(b) run on the acquisition
//     thread that serves board b, at any time, also while the main thread
//     changes the table. At most one thread histograms a given board at a
//     time (the board's EventBuffer belongs to that thread anyway).
//
// Counting without a locked instruction per value: a cell that one thread
// fills alone (an entry claimed by the first board that fills it) takes a
// plain relaxed load and store; a cell that several threads fill (the
// HitPatternSpectrum, a spectrum mapped at several entries, an entry a
// second board's data reach) is counted in a delta of the filling thread,
// and the deltas are added to the cells with atomic adds when the thread
// flushes them: every kFlushIntervalMs while it makes passes
// (histogramFlushDue), whenever it is idle or pauses, and at the end of its
// run (histogramFlush), so readers see counts at most that far behind and,
// after a stop, every count. No count is lost: a cell never has a plain
// writer and an atomic adder at the same time (an entry's deltas go in
// only after its former single writer has left every fill that could still
// take the plain way).
//
// A thread reads an entry's mapping, numbers and fill mode once and keeps
// them (per group a line of which entries are mapped and where their
// hit-pattern cells are, per mapped entry its numbers) until the table
// changes or it next flushes; a change of the table is seen from the next
// call on.
//
// Safety of the mappings: the histogrammers mark their board's fill guard
// busy from the first call on and leave it at every flush of the deltas
// (so the guard costs one locked instruction per flush, not per call; per
// value one more load of the entry). The main thread takes a mapping off
// an entry by setting cells to null and releases it only when every guard
// that was busy at that moment has been left since; until then it is kept
// aside, and the release happens at a later table operation or
// releaseRetiredSpectra() (at most kFlushIntervalMs after, while the
// threads make passes). A fill therefore never meets a released mapping,
// nor a mapping with the numbers of another one, and the main thread does
// not wait for the acquisition threads. A thread that histograms calls
// histogramFlush when it idles, pauses or ends (the acquisition threads do),
// so no mapping is kept past that.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/protocol.h"

constexpr int kSpectrumGroups = 1301;   // groups 0 to 1300
constexpr int kSpectrumItems = 64;      // items 0 to 63
constexpr int kSpectrumNameSize = 32;   // 31 characters and the NUL

// Who fills an entry's cells, and how (SpectrumEntry::writer).
constexpr int32_t kWriterNone = 0;      // not filled since it was mapped
constexpr int32_t kWriterShared = -1;   // several threads: per-thread deltas
constexpr int32_t kWriterLeaving = -2;  // had one writer, now several: deltas
                                        // wait until that writer saw it

// One (group, item) address of the table. Only the main thread writes an
// entry's mapping; it changes the numbers only while cells is null. The
// histogrammers read cells, the numbers, and cells again, and use the
// entry only when both reads of cells agree.
struct SpectrumEntry {
  std::atomic<uint32_t*> cells;     // mapped spectrum cells; null: not mapped
  std::atomic<int32_t> channels;    // cells of the mapping: bytes / 4
  std::atomic<int32_t> offset;      // subtracted from a value (trace: cells to preset)
  std::atomic<int32_t> shift;       // right shift after the offset (trace: preset value)
  // The fill mode: a BoardIndex B (the thread histogramming B claimed the
  // entry at its first fill and is its only writer: plain load and store),
  // or one of the kWriter values. Set by the main thread when it maps the
  // entry; claimed, and turned to leaving, by the histogrammers.
  std::atomic<int32_t> writer;
  std::atomic<uint32_t> generation;  // grows with every mapping; main thread writes
  char name[kSpectrumNameSize];     // spectrum name, NUL-terminated; main thread only
};

// The cell a value falls into: (value - offset) as an unsigned 32-bit
// number, then shifted right (logically) by the low five bits of shift. A
// value below the offset gives an index far above any channel count.
inline uint32_t cellIndex(uint32_t value, int32_t offset, int32_t shift) {
  uint32_t index = value - static_cast<uint32_t>(offset);
  return index >> (static_cast<uint32_t>(shift) & 31u);
}

/* ------------------------------------------------------------------------ */
/* Table operations (main thread)                                            */
/* ------------------------------------------------------------------------ */

// Maps spectrum name at (group, item), keeps offset and shift, zeroes its
// cells. Refuses (message, table unchanged) a group outside 0 to 1300, an
// item outside 0 to 63 or a name longer than 31 characters. A mapping the
// entry held before is released (once no fill can use it); a failed
// mapping leaves the entry unmapped with its other fields unchanged.
// Returns 0 when the entry is mapped, -1 otherwise. The table operations
// below say why they did not do their work in outcome (when not null):
// kResultBadParameter for a definition, file or name that cannot be used,
// kResultFailed for a definition file that cannot be opened or read. Their
// console output is the same with and without it.
int setUpSpectrumEntry(const char* name, int group, int item, int offset, int shift,
                       ActionOutcome* outcome = nullptr);
// Empties every entry (set-up action). The mappings the entries held are
// released, so that set-ups over days do not pile up mappings.
void initSpectrumTable();
// Defines one spectrum from "NAME GROUP ITEM OFFSET SHIFT" (decimal numbers,
// missing ones 0).
void defineSpectrum(const char* text, ActionOutcome* outcome = nullptr);
// Defines the spectra of a definition file: per definition a name and four
// numbers in the "%i" forms (decimal, 0x hexadecimal, 0 octal), a fifth
// number ignored, numbers a definition lacks kept from the previous one.
// The main thread never waits on the file: it is opened without blocking
// and read only when it is a regular file of at most kDefinitionFileMax
// bytes (a FIFO, a device or a larger file is refused with a message);
// at most kDefinitionsMax definitions are read, and of the messages its
// definitions draw the first 10 are printed and the rest counted in one
// line at the end.
constexpr long long kDefinitionFileMax = 4 << 20;  // bytes: every entry once, long names
constexpr int kDefinitionsMax = kSpectrumGroups * kSpectrumItems;
void readSpectrumDefinitions(const char* path, ActionOutcome* outcome = nullptr);
// Releases the first entry (group, then item order) named text.
void releaseSpectrum(const char* text, ActionOutcome* outcome = nullptr);
// Releases every mapped entry; names and numbers stay.
void releaseAllSpectra();
// Releases every entry mapped at cells (a spectrum whose file was shrunk
// under the program, see sasTakeFaultedSpectra). Returns how many.
int releaseSpectrumMapping(const uint32_t* cells);
// Releases the mappings taken off the table whose fills have ended since.
// Optional: every table operation does it too; a caller that wants no
// mapping kept past the fills in progress calls it now and then (cheap when
// nothing waits).
void releaseRetiredSpectra();

/* ------------------------------------------------------------------------ */
/* Histogrammers (acquisition threads)                                       */
/* ------------------------------------------------------------------------ */

// Histograms the format-3 event staged for board b (1 to 8): EventLength[b]
// units of EventBuffer[b] read as 16-bit little-endian words.
void histogramFormat3(int board);
// Histograms the format-4 event staged for board b: EventLength[b] 32-bit
// little-endian words, DataItem pairs in DACQ_KORVEWordOrder.
void histogramFormat4(int board);

// The deltas of the thread that histograms board b added to the cells now
// (also when kFlushIntervalMs have not passed). The acquisition thread
// calls it when idle, before it pauses and at the end of its run; a test
// calls it before it reads the cells. Cheap when nothing is held.
void histogramFlush(int board);
// Flushes board b's deltas when kFlushIntervalMs have passed since the
// last flush; called on every pass (a counter and a compare on most).
constexpr int64_t kFlushIntervalMs = 50;
void histogramFlushDue(int board);

// The same for an event held elsewhere: units 32-bit units at data, read
// under board b's fill guard (b is the board whose thread calls). The two
// above are these with the board's EventBuffer and EventLength.
void histogramBuffer3(int board, const uint8_t* data, int32_t units);
void histogramBuffer4(int board, const uint8_t* data, int32_t units);
