// sim/sim.h: the simulated crate, a software model of the board firmware
// behind the driver's control codes, served through a DriverPort.
//
// Start-up installs it when ZIVIDA_SIM is set and ZIVIDA_DRIVER is not
// (boardDriverInstallFromEnv); it also builds as the driver plugin
// zivida-sim-driver.so (simplugin.cpp), which reads ZIVIDA_SIM itself; tests
// configure it directly with simConfigure and read back what it received
// (simRecords) and what it made (simCounts, simGenerate).
//
// What a board answers:
//   - IOCTL_GET_BOARD_ID: bytes 0-3 the device number (LE), byte 4 the
//     firmware revision 1, byte 5 the board id.
//   - FPGA registers 0 to 255 (others fail with EINVAL). 0x1C: writing 8
//     then 9 arms the FPGA side, 0 disarms it. 0x74: writing A << 16
//     selects module register A; reading returns (A << 16) | value (XOR
//     echo_xor). 0x70: writing (A << 16) | V stores V into module register
//     A. The others just hold what was written.
//   - Module registers 0 to 0xFFFF, 16 bits each. 0x30 reads `trace`,
//     0x82 reads (width << 12) | channels; both and 0x32 are read-only.
//     0x32 bit 0: a block is ready; bit 1: the board is armed. 0x39: bit 2
//     arms the module side; a rising bit 0 re-arms (see below); a rising
//     bit 9 resets the timestamp clock to ts_start. The channel registers
//     (and every other address) hold what was written.
//   - IOCTL_RTDEX_RESET: discards a block made but not yet read in full
//     and clears the error counters. IOCTL_GET_RTDEX_ERROR: RX overrun
//     (failed reads since the last reset), TX underrun (short reads).
//   - IOCTL_RTDEX_SET_LENGTH: must precede every read; a read whose byte
//     count differs from 4 x the length last set, or without a length set
//     since the last read, fails with EINVAL.
//   Input buffers must have exactly the size of the control's layout and
//   output buffers at least that size, else the control fails with EINVAL
//   (EFAULT for a null buffer of nonzero size, ENOTTY for an unknown code,
//   EBADF for a handle the crate never gave out).
//
// The block cycle: a board is armed when module register 0x39 bit 2 is set
// and FPGA register 0x1C was written 8 then 9. An armed board makes a block
// ready (0x32 bit 0) as soon as it has data (at once, or when `rate` allows).
// Reads return the ready block's bytes in order; when all 4096 bytes have
// been read the ready bit drops and the board waits for a re-arm (a rising
// bit 0 of 0x39) before it makes the next block. A re-arm while a block is
// ready but not read in full serves that block again from its start, so a
// failed read loses nothing. A read while no block is ready fails with
// ETIMEDOUT (notready=zero: succeeds with 0 bytes); the buffer is not
// touched.
//
// Waiting (the port's wait): a reader sleeps on a futex until one of its
// boards has a block ready: at the time the rate model makes it ready, or
// at once when an arm or re-arm by another thread lets it make one. A board
// without a rate is ready as soon as it is armed and re-armed; a board
// that waits for a re-arm, is not armed or makes no more blocks is waited
// for until the timeout.
//
// Blocks: 4096 bytes. With width 4 (or 0) each 32-bit word carries two
// 16-bit values, low half first (2048 values); with any other width one
// value in the low half (1024 values; the high half holds 0xA5A5 on trace
// values and 0 elsewhere). A trace is L values, L = (trace & 0xFFF) x 2 for
// width 4 or 0, else trace & 0xFFF:
//   0 header: 0xEAD | channel << 12 (ADC hit), or 0xDAC | k << 12 with k
//     0, 1, 2 for the records of ids 16, 17, 18;
//   1..3 timestamp bits 0-15, 16-31, 32-47;
//   4..L-5 samples (values below 0x800);
//   L-4, L-3 first and second trailer values (bit 15 clear, zero for the
//     id-16..18 records); L-2, L-1 timestamp words 1 and 2 again.
// Traces follow each other from value 0; the rest of the block that cannot
// hold a whole trace is zero. ADC hits are spread over channels 0 to
// min(channels, 16) - 1 (0 counts as 16); their timestamps increase by 1
// to 2 x tick - 1 ticks. Channel, step and the first two trailer values
// come from 1024 candidate hits drawn once per board from the seed and
// taken in turn (so they repeat every 1024 candidates; the timestamps do
// not). An id-16 record is made at every multiple of
// 0x10000 ticks (the first one above ts_start), placed before the first ADC
// hit at or after it; an id-17 (id-18) record follows every id17_every
// (id18_every) ADC hits with the timestamp of that hit. With L below 8 or
// above the values of a block the board makes blocks of zeros only. No
// value of a cut trace (below) has 0xEAD or 0xDAC in its low 12 bits.
// Everything is a function of the configuration and the seed (mixed with
// the device number, so boards differ under one seed).
//
// ZIVIDA_SIM is a comma-separated list of key=value items. Numbers are
// decimal or 0x hex; lists are separated by ':'; a key written key@D=value
// applies to device number D only, after the keys that apply to all.
//
//   Crate (no @):
//     boards=N           N boards on device numbers 0 to N-1 (0 to 128)
//     devices=LIST       device numbers, e.g. 3:7 or 0-9 (0 to 127; the
//                        program tries 0 to 64 only)
//     ids=LIST           board id byte of each device in order (one value:
//                        all devices); default 0x82
//     record=N           register/control records kept per board (4096);
//                        later ones are only counted as dropped
//   Per board (also key@D=value):
//     id=N               board id byte (0 to 255)
//     trace=N            module register 0x30 (0 to 0xFFFF; default 16)
//     width=N            readout width field of 0x82 (0 to 15; default 4)
//     channels=N         channel field of 0x82 (0 to 255; default 16)
//     seed=N             default 1
//     hits=N             ADC hits, after which the board makes no more
//                        blocks (the last block is completed with zeros);
//                        unset: no end
//     rate=R             ADC hits per second (decimal, > 0); unset: a block
//                        is made as soon as the board is re-armed
//     tick=N             mean ticks between ADC hits (1 to 1000000; 100)
//     ts_start=N         timestamp clock after a reset (below 2^48; 0)
//     id17_every=N       one id-17 record after every N ADC hits (0: none)
//     id18_every=N       one id-18 record after every N ADC hits (0: none)
//   Faults (every N counts from 1; 0 or unset: off):
//     short_every=N      every Nth read moves only half of what it asks
//                        (whole words; reads of less than 8 bytes in full)
//     fail_every=N       every Nth read fails with EIO and moves nothing
//     noheader_every=N   every Nth block holds no header: values below
//                        0x800 only, no hit made
//     cut_every=N        every Nth block ends with the first L/2 values of
//                        an ADC trace, after zeros filling the space that
//                        cannot hold a whole trace; the next block begins
//                        with the trace's other values. The cut trace is
//                        counted in cutTraces, not as a hit.
//     jump_small_every=N every Nth ADC hit has a timestamp 1 to 7 ticks
//     jump_medium_every=N  (8 to 16384, 16385 to 81920 ticks) below the
//     jump_large_every=N   ADC hit made before it (the decoder's reference;
//                        a jump that does not fit below that timestamp
//                        waits for a later hit). The clock is not moved.
//     badtrailer_every=N every Nth ADC hit has bad trailer values, chosen
//                        by badtrailer_mask (default 0xF): 1 first value
//                        bit 15 set, 2 second value bit 15 set, 4 third
//                        value not timestamp word 1, 8 fourth value not
//                        timestamp word 2
//     stall_after=N      the board never raises its ready bit again after
//                        N blocks were made (0: from the start)
//     echo_xor=N         XORed into every word read from FPGA register 0x74
//     fail_ctl=LIST      controls (codes) that fail with EIO on the board
//     notready=fail|zero what a read without a ready block does
//   Detector-like content (none given: the uniform candidates above):
//     peaks=LINES        first trailer values from Gaussian lines
//                        MEAN:SIGMA[:WEIGHT] separated by '/' (up to 16;
//                        mean 0 to 32767, sigma and weight above 0)
//     background=F[:M]   a fraction F (0 to 1) of the hits from an
//                        exponential continuum of mean M cells (default a
//                        third of the highest line's mean, else 1000)
//     pulse=R:D:N        trace samples: a pulse of rise R and decay D
//                        samples (R < D), starting a fifth into the trace,
//                        on a baseline of 0x100 with Gaussian noise of N;
//                        its height grows with the first trailer value (128
//                        levels up to the highest line's mean + 4 sigma)
//     channel_weights=W0:W1:...  relative hit rates of channels 0, 1, ...
//                        (unlisted channels: 0, so never hit)
//                        With any of these a board draws 65536 candidates
//                        instead of 1024 (from its own stream of the seed).
//     replay=FILE        the board serves the 4096-byte blocks of FILE (a
//                        raw data storage file) in order, then no more;
//                        the block content keys above are then unused.
//                        trace and width not given come from the run
//                        record FILE.json beside it when there is one
//
// Threads: every function may be called from any thread; each board has a
// lock of its own, so one reader thread per board and the main thread's
// register sequences run side by side. simConfigure and simResetForTest
// replace the whole crate: call them only while nothing uses the port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"
#include "formats/formats.h"

constexpr int kSimMaxDevices = 128;  // device numbers 0 to 127
constexpr uint32_t kSimBlockBytes = kBlockBytes;

// Configures the crate from a ZIVIDA_SIM text, replacing any earlier
// configuration (every handle given out before becomes invalid). Returns 0,
// or -1 with a message on stderr naming the bad item; the crate is then
// left empty (no device opens).
int simConfigure(const char* text);
// The port to install with deviceSetPort.
const DriverPort* simPort();
// Start-up: if ZIVIDA_SIM is set, configures the crate from it and installs
// its port. Returns 1 installed, 0 not set, -1 bad configuration.
int simInstallFromEnv();
// Start-up of a program that reads boards: the driver plugin ZIVIDA_DRIVER
// names (device/driverplugin.h; ZIVIDA_SIM is then left to the plugin),
// else the built-in crate when ZIVIDA_SIM is set, else no port. Returns 1
// installed, 0 none, -1 refused, with a message on stderr.
int boardDriverInstallFromEnv(const char* program);
// Tests: an empty crate, no records, no handles.
void simResetForTest();

// The device number behind a handle the crate gave out, or -1.
int simDeviceOfHandle(DeviceHandle handle);
// Every device name the port was asked to open since the last configure,
// in order (also names that did not open).
std::vector<std::string> simOpenLog();

/* ------------------------------------------------------------------------ */
/* What a board received                                                     */
/* ------------------------------------------------------------------------ */

constexpr uint32_t kSimOpRead = 1;  // SimRecord.op of a device read

// One control or read a board received, in order of arrival.
struct SimRecord {
  uint32_t op;      // the control code, or kSimOpRead
  uint32_t reg;     // HSREG controls: the FPGA register number
  uint32_t value;   // WRITE_SET_HSREG: value written; GET_HSREG: value
                    // returned; RTDEX_RESET: first | second << 8;
                    // SET_LENGTH: words; GET_BOARD_ID: board id;
                    // read: bytes asked for
  uint32_t length;  // read: bytes moved
  int32_t result;   // 0, or -1
  int32_t error;    // errno of a failure, else 0
};

// Copy of the records of device number dev (empty when it does not exist).
std::vector<SimRecord> simRecords(int dev);
// Records not kept because the board's record store was full.
uint64_t simRecordsDropped(int dev);
// Forgets the records of every board.
void simClearRecords();

/* ------------------------------------------------------------------------ */
/* What a board made                                                         */
/* ------------------------------------------------------------------------ */

struct SimCounts {
  uint64_t blocksMade;         // blocks made ready
  uint64_t blocksDelivered;    // blocks read in full
  uint64_t blocksDiscarded;    // dropped unread by an RTDEx reset
  uint64_t noheaderBlocks;     // made without a header
  uint64_t cutTraces;          // traces cut at a block end (not hits)
  uint64_t adcHits;            // complete ADC traces in blocks made
  uint64_t sync16;             // id-16 records in blocks made
  uint64_t special17;          // id-17 records in blocks made
  uint64_t special18;          // id-18 records in blocks made
  uint64_t adcHitsDelivered;   // the same, in blocks read in full
  uint64_t sync16Delivered;
  uint64_t special17Delivered;
  uint64_t special18Delivered;
  uint64_t jumpsSmall;         // injected backward timestamps (made)
  uint64_t jumpsMedium;
  uint64_t jumpsLarge;
  uint64_t badTrailers;        // ADC hits made with bad trailer values
  uint64_t reads;              // device reads received
  uint64_t readsFailed;        // failed by fail_every
  uint64_t readsShort;         // shortened by short_every
};

// Counts of device number dev since the last configure: 0, or -1 when no
// such device.
int simCounts(int dev, SimCounts* counts);

// One trace as made, for tests that predict what a decoder finds.
struct SimHit {
  uint32_t block;        // index of the block in the sequence, from 0
  uint32_t offset;       // value index of the header in that block
  uint16_t header;       // header value
  int32_t id;            // 0 to 15 ADC channel, 16 to 18 records
  uint64_t timestamp;    // 48-bit timestamp as written
  uint16_t trailer[4];   // the four trailer values as written
  uint8_t cut;           // 1: first part of a trace cut at the block end
  uint8_t jump;          // 0 none, 1 small, 2 medium, 3 large
  uint8_t badTrailer;    // bad trailer bits applied (badtrailer_mask)
};

// The blocks device number dev of configuration text makes, in order, for
// a reader that reads each block in full and re-arms (timing keys and read
// faults do not change them), up to maxBlocks or until the board makes no
// more: the blocks of the first run after simConfigure (a later start
// resets the timestamp clock; the hit count and the candidates go on). Appends the block bytes to *blocks and the traces to *hits (either
// may be null). Does not touch the configured crate. Returns the number of
// blocks, or -1 for a bad text or device.
int simGenerate(const char* text, int dev, uint32_t maxBlocks, std::vector<uint8_t>* blocks,
                std::vector<SimHit>* hits);

/* ------------------------------------------------------------------------ */
/* Direct access for tests                                                   */
/* ------------------------------------------------------------------------ */

// Module register of device number dev: value 0 to 0xFFFF, or -1.
int32_t simModuleRegister(int dev, uint32_t address);
// Stores a module register value directly (read-only ones too, bypassing
// every side effect). 0, or -1 when no such device.
int simSetModuleRegister(int dev, uint32_t address, uint16_t value);
// The clock of the rate model: steady nanoseconds. A test puts in its own
// (null: the steady clock again) so that pacing is checked without waiting.
using SimClock = int64_t (*)();
void simSetClockForTest(SimClock clock);

// 1 when device number dev has a block ready, 0 when not, -1 no device.
// Like a status read, it lets an armed board make its next block.
int simBlockReady(int dev);
