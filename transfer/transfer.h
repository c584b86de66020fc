// transfer/transfer.h: the TCP transfer client.
//
// Carries full output blocks to the transport-stream server, one TCP
// connection ("channel") per BoardIndex. Channel c of a board connects to
// TS_Port + c - 1. What travels on a connection:
//
//   connect, then the 1024-byte OpenBlock (every mode but 6),
//   then data blocks of exactly blockSize bytes each,
//   in mode 1 a 32-byte ServerReply after the open block and every block.
//
// Mode  block on the wire             open block        reply
//   1   default BlockHeader + data    default, field 0  yes
//   2   data alone                    default, field 2  no
//   3   default BlockHeader + data    default, field 2  no
//   4   data alone                    mode-4 layout     no
//   5   default BlockHeader + data    default, field 2  no
//   6   mode-6 BlockHeader + data     none              no
//   any other value behaves as mode 3.
//
// The header is written in place into the 32 bytes in front of the
// caller's data (no block is copied), so in header modes the caller's
// buffer must own those 32 bytes and blockSize bytes from the header's
// start. A channel that is not connected is connected again by its next
// block; every failed send or receive closes it.
//
// Deadlines: the connect, the sending of each block (open block included)
// and each mode-1 reply have a time limit of the channel's own (the
// Xfer_ConnectTimeout, Xfer_SendTimeout and Xfer_ReplyTimeout settings, in
// milliseconds). Past it the step fails like any failed connect, send or
// receive: reported, channel closed, the block counted as not sent, and
// the next block connects again. So a stalled or silent server never holds
// an acquisition thread for longer than the limits. A block is never sent
// twice: a block whose send or reply failed is dropped, not retried.
//
// Counted here: StatsCounters[kStatConnectFailures] for every connect that
// failed (name, refusal, deadline), [kStatTransferTimeouts] for every
// deadline passed.
//
// Threads: each acquisition thread uses only its own board's channel, so the
// channel records are not locked. The main thread reads socketHandle of a
// channel (transferGetSocket), the default mode, and writes the verbose
// flag: those are atomics. Nothing here allocates.
//
// Console: progress lines "%d: %s\n" (channel, text) on stdout and errors in
// the same form on stderr; both go to the message logger with source 11
// (class 3 progress, class 5 errors). A report repeated fast (a reconnect
// failing on every block during an outage) is folded (platform.h,
// foldAdmit).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

constexpr int kTransferChannels = kBoardCount + 1;  // record 0 and channels 1 to 8
constexpr int kTransferHeaderBytes = 32;   // BlockHeader in front of the data
constexpr int kOpenBlockBytes = 1024;      // OpenBlock
constexpr int kServerReplyBytes = 32;      // ServerReply (mode 1)
constexpr int kServerNameMax = 80;         // serverName, NUL included
constexpr const char* kTransferVersion = "4.0";

// Deadlines when a setting is 0 or less, in milliseconds.
constexpr int32_t kTransferConnectTimeoutMs = 3000;
constexpr int32_t kTransferSendTimeoutMs = 5000;
constexpr int32_t kTransferReplyTimeoutMs = 5000;
// The result of transferMultiTxData for a block that was not sent (or, in
// mode 1, not answered): never a reply status, which is 0 to 65535.
constexpr int32_t kTransferNotSent = -1;

// Default ports when the channel's port is 0, by mode.
constexpr uint16_t kTransferPortDefault = kDefaultTsPort;
constexpr uint16_t kTransferPortMode4 = 6500;
constexpr uint16_t kTransferPortMode6 = 50001;

// Fixed words of the headers.
constexpr uint32_t kHeaderMagic1 = 0x19062002;     // default header, bytes 24-27
constexpr uint32_t kHeaderMagic2 = 0x09592400;     // default header, bytes 28-31
constexpr uint32_t kMode6Word1 = 0xff00e00f;       // mode-6 header word 1
constexpr uint32_t kMode6Word6 = 0x01000017;       // mode-6 header word 6

// One channel. Written only by the thread that uses the channel (an
// acquisition thread, or the main thread for set-up and tests), except
// where a field says otherwise.
struct alignas(64) TransferChannel {
  int32_t blockSize;        // bytes sent for every block, header included
  int32_t mode;             // transfer mode (table above)
  int32_t sendBufferKB;     // target SO_SNDBUF in KB; never changed
  int32_t receiveBufferKB;  // target SO_RCVBUF in KB; never changed
  int32_t headerWord;       // bytes 4-5 of the default header (1)
  uint16_t port;            // server port; 0: chosen by mode at connect
  int32_t winsockStarted;   // socket library started for this channel
  int32_t overlap;          // stored and announced only
  std::atomic<int32_t> socketHandle;  // fd; 0 = not connected (main reads)
  char serverName[kServerNameMax];    // kept for reconnection
  uint32_t sequence;        // sequence number of the next data block
  int32_t boardOpened;      // openBoardTransfer went past its empty-name test
  int32_t connectTimeoutMs; // deadline of a connect
  int32_t sendTimeoutMs;    // deadline of sending one block
  int32_t replyTimeoutMs;   // deadline of one mode-1 reply
};

struct TransferState {
  TransferChannel channel[kTransferChannels];
  std::atomic<int32_t> verbose;              // transferVerbose, low 16 bits
  std::atomic<int32_t> nice;                 // transferNice; stored only
  std::atomic<int32_t> defaultTransferMode;  // mode chosen at start-up
};

extern TransferState gTransfer;

// Every channel back to its initial values (sockets closed), verbose and
// nice 0, default mode 1. For tests.
void transferResetForTest();

/* Settings ---------------------------------------------------------------- */
// Each takes the channel first and returns 0, or -1 for a channel number
// outside 0 to 8 (nothing changed).

int32_t transferSetBlockSize(int channel, int32_t size);  // "Setting Transfer Block Size %d\n"
int32_t transferSetMode(int channel, int32_t mode);       // "Setting Transfer Mode %d\n"
int32_t transferSetOverlap(int channel, int32_t overlap); // "Setting Overlap Mode %d\n"
int32_t transferSetNice(int channel, int32_t value);      // "Setting nice %d\n"
int32_t transferSetPort(int channel, int32_t port);       // low 16 bits, silent
int32_t transferSetVerbose(int32_t value);                // low 16 bits, silent
// The three deadlines in milliseconds (0 or less: the default); silent.
int32_t transferSetTimeouts(int channel, int32_t connectMs, int32_t sendMs, int32_t replyMs);
// The socket of the channel, 0 when not connected. Any thread.
int32_t transferGetSocket(int channel);
// The channel's block size (bytes on the wire per block), 0 for a bad channel.
int32_t transferGetBlockSize(int channel);
// The channel's transfer mode, 0 for a bad channel.
int32_t transferGetMode(int channel);

// defaultTransferMode: set once by start-up from Xfer_Option (1, 3, 4, 5 or
// 6); openBoardTransfer copies it into a board's channel; the main thread
// reads it. Stored in record 0's mode as well.
void transferSetDefaultMode(int32_t mode);
int32_t transferDefaultMode();

/* Connection -------------------------------------------------------------- */

// Connects the channel to name at the channel's port (0: by mode), after
// sizing the socket buffers, within the connect deadline. The name is taken
// as an IPv4 address in any form inet_aton takes (127.0.0.1, 127.1,
// 0x7f000001); else, when it starts with an ASCII letter, looked up as a
// host name; else it fails at the connect step. Returns 0 when connected,
// -1 when a step failed (reported and counted; channel idle).
int32_t transferConnect(int channel, const char* name);
// Resets the sequence (0, or 1 in mode 6), closes, keeps the name (cut to
// 79 characters) and connects. Result of transferConnect.
int32_t transferReconnect(int channel, const char* name);
// Keeps the name, reconnects and sends the open block. The failed connect's
// result, or the open block's transferMultiTxData result.
int32_t transferOpen(int channel, const char* name);
// Closes the socket (if any) and stops the socket library (if started).
void transferClose(int channel);
// Reports errno as "Transfer Error %d - %s\n" on stderr and to the logger.
void transferReportError();

/* Blocks ------------------------------------------------------------------ */

// Sends one block on the channel (connecting first if needed).
//   data      the caller's data area (header modes write 32 bytes before it);
//             null for the open block
//   blockFlag 0 control block, > 0 data block (the sequence advances)
//   length    -1: the OpenBlock; 0 or more: the data bytes filled (travels
//             in the default header; the bytes sent are always blockSize)
// Result: in mode 1 the status of the server's reply (0 to 65535); 0 when
// the block was sent, or when there was nothing to send (modes 2 and 4
// with blockFlag 0, the open block in mode 6); kTransferNotSent when the
// block could not be sent or its reply did not come (reported, channel
// closed), when the channel could not be connected, and for a bad channel
// or a channel without a usable block size.
int32_t transferMultiTxData(int channel, uint8_t* data, int32_t blockFlag, int32_t length);
// Whether a transfer is still in progress: sends are synchronous, so 0.
int32_t transferTxBusy(int channel);
// Sends count bytes (with the verbose dump) within timeoutMs (negative: no
// limit); count, or -1 when a send fails (errno ETIMEDOUT past the limit).
// Never raises SIGPIPE.
int32_t sendAll(int socket, const uint8_t* bytes, int32_t count, int32_t timeoutMs = -1);
// Receives count bytes within timeoutMs (negative: no limit); count, fewer
// when the peer closed first, -1 when a receive fails (errno ETIMEDOUT past
// the limit).
int32_t recvAll(int socket, uint8_t* buffer, int32_t count, int flags, int32_t timeoutMs = -1);

/* The program's use ------------------------------------------------------- */

// What a board's channel is configured with when it opens: copies of
// NetVars start-up reads (the block size after the output buffer size
// rule, Xfer_Overlap, Xfer_Priority and the three deadlines after their
// defaults).
struct TransferChannelSettings {
  int32_t blockSize = 0;         // bytes
  int32_t overlap = 0;           // Xfer_Overlap
  int32_t priority = 0;          // Xfer_Priority
  int32_t connectTimeoutMs = 0;  // Xfer_ConnectTimeout
  int32_t sendTimeoutMs = 0;     // Xfer_SendTimeout
  int32_t replyTimeoutMs = 0;    // Xfer_ReplyTimeout
};

// Configures (the block size, the default mode, port basePort + board - 1,
// the overlap, the priority and the deadlines of settings) and opens
// board's channel. 0 when the name is empty (nothing done), else the result
// of transferOpen. Called by the board's acquisition thread.
int32_t openBoardTransfer(const char* serverName, int32_t basePort, int board,
                          const TransferChannelSettings& settings);
// Closes board's channel and says so, unless its loop was started without a
// server name.
void closeBoardTransfer(int board);
