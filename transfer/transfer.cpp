// transfer/transfer.cpp: the TCP transfer client (channels, connection
// set-up, block protocol).
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "counters/counters.h"
#include "platform/platform.h"
#include "services/services.h"

// Holds the one table of channel records and drives each channel's TCP connection. Opening a board
// stores its settings in the record, then transferOpen connects and sends the open block;
// transferMultiTxData sends the later blocks and connects again when the record holds no socket.
// socketHandle decides this: 0 means not connected, and a failed connect, send or receive puts 0
// back through transferClose. Sockets are non-blocking, so waiting happens in waitReady against an
// absolute deadline. Port, mode and buffer sizes are read at connect time and must be set before
// it.
TransferState gTransfer;

namespace {

/* ------------------------------------------------------------------------ */
/* Internal helpers                                                          */
/* ------------------------------------------------------------------------ */

constexpr size_t kTextSize = 256;  // texts are composed in 256 characters

bool validChannel(int channel) { return channel >= 0 && channel < kTransferChannels; }

// Overwrites the record without looking at it, the socket handle included. A caller with a channel
// that may be connected must run transferClose first, or the descriptor is lost.
void initChannel(TransferChannel& ch) {
  ch.blockSize = 16384;
  ch.mode = 1;
  ch.sendBufferKB = 4096;
  ch.receiveBufferKB = 4096;
  ch.headerWord = 1;
  ch.port = 0;
  ch.winsockStarted = 0;
  ch.overlap = 0;
  ch.socketHandle.store(0, std::memory_order_relaxed);
  ch.serverName[0] = '\0';
  ch.sequence = 0;
  ch.boardOpened = 0;
  ch.connectTimeoutMs = kTransferConnectTimeoutMs;
  ch.sendTimeoutMs = kTransferSendTimeoutMs;
  ch.replyTimeoutMs = kTransferReplyTimeoutMs;
}

// Fills the table before main runs. It must stay below gTransfer in this source: statics of one
// source file are initialised in the order of their definitions. A static initialiser elsewhere
// may still run earlier and see zeros instead of these defaults.
struct TableInit {
  TableInit() {
    for (auto& ch : gTransfer.channel) initChannel(ch);
    gTransfer.defaultTransferMode.store(1, std::memory_order_relaxed);
  }
} tableInit;

bool verbose() { return gTransfer.verbose.load(std::memory_order_relaxed) != 0; }

// Handed to foldAdmit inside FoldPlace, so its signature has to match that field.
void logTransfer(int source, int messageClass, const char* text) {
  msgDefineMessage(0, source, messageClass, 0, text);
}

// Whether a report of channel is to be printed in full (foldAdmit). prefix:
// the console line starts with "%d: ".
bool admit(int channel, bool prefix, int consoleFd, int messageClass, const char* text) {
  // consoleFd must name the stream the caller prints to, 1 for stdout and 2 for stderr. The prefix
  // number is -1 for lines without one, while the channel is still passed on its own.
  const FoldPlace place{consoleFd, prefix ? channel : -1, channel, kMsgSourceTransfer,
                        messageClass, logTransfer};
  return foldAdmit(place, text);
}

// Progress: "%d: %s\n" on stdout, logger class 3.
void reportProgress(int channel, const char* text) {
  // A refusal drops the console line and the logger message together, so the two stay in step.
  if (!admit(channel, true, 1, kMsgClassInfo, text)) return;
  printf("%d: %s\n", channel, text);
  msgDefineMessage(0, kMsgSourceTransfer, kMsgClassInfo, 0, text);
}

// Error: "%d: %s\n" on stderr, logger class 5.
void reportFailure(int channel, const char* text) {
  if (!admit(channel, true, 2, kMsgClassError, text)) return;
  fprintf(stderr, "%d: %s\n", channel, text);
  msgDefineMessage(0, kMsgSourceTransfer, kMsgClassError, 0, text);
}

// "Transfer Error %d - %s" for errno, on stderr and to the logger; channel
// only tells the places apart for folding (the line has no prefix).
void reportSocketError(int channel) {
  // Taken before anything else, because formatting and printing may change errno. It is put back
  // at the end so that a caller can still read the cause afterwards.
  int error = errno;
  // strerror's text has no line end of its own; the line carries one.
  std::string reason = systemErrorText(error) + "\n";
  char text[kTextSize];
  boundedFormat(text, sizeof(text), "Transfer Error %d - %s", error, reason.c_str());
  if (admit(channel, false, 2, kMsgClassError, text)) {
    fprintf(stderr, "%s", text);
    msgDefineMessage(0, kMsgSourceTransfer, kMsgClassError, 0, text);
  }
  errno = error;
}

int64_t deadlineAfter(int32_t timeoutMs) {
  // Widening before the multiplication matters: 3000 ms is 3,000,000,000 ns, which does not fit in
  // 32 bits. A timeout of 0 gives a deadline that has passed by the first wait.
  return timeoutMs < 0 ? -1 : platformNowNs() + int64_t{timeoutMs} * 1000000;
}

// Waits until fd is ready for events or the deadline (-1: none) passes.
// 0 ready (or in error: the next call says which), -ETIMEDOUT past the
// deadline, another negative errno when the wait failed.
int waitReady(int fd, short events, int64_t deadlineNs) {
  // Each pass works out the time left from the absolute deadline, so a signal that interrupts
  // poll, or a poll that returns early, does not lengthen the total wait.
  for (;;) {
    int timeout = -1;
    if (deadlineNs >= 0) {
      int64_t left = deadlineNs - platformNowNs();
      if (left <= 0) return -ETIMEDOUT;
      // Rounded up to whole milliseconds: 1 ns left becomes 1 ms and 1,500,000 ns becomes 2 ms.
      // Rounding down would give poll a timeout of 0 in the last millisecond and make this loop
      // spin.
      timeout = static_cast<int>((left + 999999) / 1000000);
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return negErrno();
  }
}

// Connects fd (non-blocking) to address within the deadline. 0, or a
// negative errno (-ETIMEDOUT past the deadline).
int connectWithin(int fd, const sockaddr_in& address, int64_t deadlineNs) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
  // EINTR: the connection goes on in the background, as for EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return negErrno();
  int rc = waitReady(fd, POLLOUT, deadlineNs);
  if (rc != 0) return rc;
  // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
  // otherwise the errno of the failure, which is returned negated.
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return negErrno();
  return -error;
}

// The socket library's start and stop: nothing to do on POSIX; the calls
// always succeed, but the per-channel flag keeps the start/stop pairing.
int socketLibraryStart() { return 0; }
void socketLibraryStop() {}

// Sizes one socket buffer: read (before), set 32 KB, 64 KB, ... up to the
// target until the first refusal, read again (now), report both.
void sizeSocketBuffer(int channel, int fd, int option, int32_t targetKB,
                      const char* failBefore, const char* failAfter, const char* progress) {
  // Stays 0 when the read fails; the failure is reported and the sizing goes on, so the progress
  // line then shows 0.
  int before = 0;
  socklen_t len = sizeof(before);
  if (getsockopt(fd, SOL_SOCKET, option, &before, &len) != 0) {
    reportSocketError(channel);
    reportFailure(channel, failBefore);
  }
  // Growing in steps leaves the largest accepted size in force when a later one is refused. With
  // the initial target of 4096 KB this makes up to 128 calls, the last asking for 4,194,304 bytes.
  // A target below 32 changes nothing.
  for (int32_t kb = 32; kb <= targetKB; kb += 32) {
    int bytes = kb * 1024;
    if (setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0) break;
  }
  // Read back from the kernel, since the size in force need not equal the last size asked for.
  int now = 0;
  len = sizeof(now);
  if (getsockopt(fd, SOL_SOCKET, option, &now, &len) != 0) {
    reportSocketError(channel);
    reportFailure(channel, failAfter);
  }
  char text[kTextSize];
  boundedFormat(text, sizeof(text), progress, before, now);
  reportProgress(channel, text);
}

// A new socket never takes descriptor 0, which the channel record reserves
// for "not connected" (possible when the process runs with stdin closed).
// Non-blocking: every wait on it is a poll with a deadline.
int newStreamSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd == 0) {
    // Duplicates to the lowest free descriptor from 1 up. The non-blocking state is shared by
    // duplicates and carries over; close-on-exec belongs to the single descriptor, hence the
    // CLOEXEC form of the command.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // close may overwrite errno, and when the duplication failed the caller needs that error
    // together with the -1 returned.
    int saved = errno;
    close(fd);
    errno = saved;
    fd = moved;
  }
  return fd;
}

// Keeps at most 79 characters and always ends the text: a name of 100 characters leaves 79 and a
// NUL at index 79. Passing the record's own serverName is normal, as transferOpen and the
// reconnect in transferMultiTxData do, and returns at once.
void copyName(TransferChannel& ch, const char* name) {
  if (name == ch.serverName) return;
  size_t n = strnlen(name, kServerNameMax - 1);
  memmove(ch.serverName, name, n);
  ch.serverName[n] = '\0';
}

// Byte order differs from field to field. With blockSize 16384 (0x4000), mode 4 writes 00 40 00 00
// at offset 4, and every layout writes 00 00 40 00 at offset 12. Bytes not set here must go out as
// zero, hence the memset.
void buildOpenBlock(const TransferChannel& ch, int32_t blockFlag, uint8_t* block) {
  memset(block, 0, kOpenBlockBytes);
  uint32_t size = static_cast<uint32_t>(ch.blockSize);
  if (ch.mode == 4) {
    putLE32(block + 0, 1);
    putLE32(block + 4, size);
  } else {
    putBE16(block + 0, ch.mode == 1 ? 0 : 2);
    putBE16(block + 2, static_cast<uint16_t>(blockFlag));
    putLE16(block + 4, 1);
  }
  putBE32(block + 12, size);
  // Sits at the offset where writeDefaultHeader puts the length, and has the same bits as the
  // length of -1 that selects the open block.
  putBE32(block + 16, 0xffffffffu);
}

// Offset 12 carries the whole block size, header included, and offset 16 only the data bytes
// filled. The sequence is written as it stands; transferMultiTxData advances it after the send
// succeeds.
void writeDefaultHeader(const TransferChannel& ch, int32_t blockFlag, int32_t length,
                        uint8_t* h) {
  putBE16(h + 0, ch.mode == 1 ? 0 : 2);
  putBE16(h + 2, static_cast<uint16_t>(blockFlag));
  putLE16(h + 4, static_cast<uint16_t>(ch.headerWord));
  putLE16(h + 6, 0);
  putBE32(h + 8, ch.sequence);
  putBE32(h + 12, static_cast<uint32_t>(ch.blockSize));
  putBE32(h + 16, static_cast<uint32_t>(length));
  putBE32(h + 20, 0);
  putBE32(h + 24, kHeaderMagic1);
  putBE32(h + 28, kHeaderMagic2);
}

void writeMode6Header(const TransferChannel& ch, uint8_t* h) {
  // The size travels as a count of 32-bit words in the upper half of word 0: 16384 bytes are 4096
  // words, so the bytes are 10 00 00 00. Sixteen bits hold at most 65535 words, or 262140 bytes.
  uint32_t words = (static_cast<uint32_t>(ch.blockSize) / 4) & 0xffffu;
  putBE32(h + 0, words << 16);
  putBE32(h + 4, kMode6Word1);
  memset(h + 8, 0, 16);
  putBE32(h + 24, kMode6Word6);
  putBE32(h + 28, ch.sequence);
}

// True for every value but 2 and 4, unknown modes included. It decides both whether the 32 bytes
// before the data are written and whether the sequence advances.
bool headerMode(int mode) { return mode != 2 && mode != 4; }

}  // namespace

/* ------------------------------------------------------------------------ */
/* Settings                                                                  */
/* ------------------------------------------------------------------------ */

void transferResetForTest() {
  for (int c = 0; c < kTransferChannels; ++c) {
    // Must come before initChannel, which sets the handle to 0 without closing it.
    transferClose(c);
    initChannel(gTransfer.channel[c]);
  }
  gTransfer.verbose.store(0, std::memory_order_relaxed);
  gTransfer.nice.store(0, std::memory_order_relaxed);
  gTransfer.defaultTransferMode.store(1, std::memory_order_relaxed);
}

// Stores the size unchecked; a value of 0 or less is turned down later, when transferMultiTxData
// is about to send a block of data.
int32_t transferSetBlockSize(int channel, int32_t size) {
  if (!validChannel(channel)) return -1;
  gTransfer.channel[channel].blockSize = size;
  printf("Setting Transfer Block Size %d\n", size);
  return 0;
}

int32_t transferSetMode(int channel, int32_t mode) {
  if (!validChannel(channel)) return -1;
  gTransfer.channel[channel].mode = mode;
  printf("Setting Transfer Mode %d\n", mode);
  return 0;
}

int32_t transferSetOverlap(int channel, int32_t overlap) {
  if (!validChannel(channel)) return -1;
  gTransfer.channel[channel].overlap = overlap;
  printf("Setting Overlap Mode %d\n", overlap);
  return 0;
}

// One value for the whole process: channel is not used, and the last call wins whichever channel
// it names.
int32_t transferSetNice(int channel, int32_t value) {
  gTransfer.nice.store(value, std::memory_order_relaxed);
  printf("Setting nice %d\n", value);
  return 0;
}

int32_t transferSetPort(int channel, int32_t port) {
  if (!validChannel(channel)) return -1;
  // Only the low 16 bits remain, so 65536 becomes 0, which means "choose by mode". The new port
  // takes effect at the next connect.
  gTransfer.channel[channel].port = static_cast<uint16_t>(port);
  return 0;
}

int32_t transferSetVerbose(int32_t value) {
  // A value with no bits in the low 16, such as 65536, counts as off.
  gTransfer.verbose.store(value & 0xffff, std::memory_order_relaxed);
  return 0;
}

int32_t transferSetTimeouts(int channel, int32_t connectMs, int32_t sendMs, int32_t replyMs) {
  if (!validChannel(channel)) return -1;
  TransferChannel& ch = gTransfer.channel[channel];
  // Since 0 and negative values become the defaults, a channel's own limits are positive and the
  // "no limit" case of deadlineAfter does not arise from them.
  ch.connectTimeoutMs = connectMs > 0 ? connectMs : kTransferConnectTimeoutMs;
  ch.sendTimeoutMs = sendMs > 0 ? sendMs : kTransferSendTimeoutMs;
  ch.replyTimeoutMs = replyMs > 0 ? replyMs : kTransferReplyTimeoutMs;
  return 0;
}

int32_t transferGetSocket(int channel) {
  if (!validChannel(channel)) return 0;
  return gTransfer.channel[channel].socketHandle.load(std::memory_order_relaxed);
}

int32_t transferGetBlockSize(int channel) {
  return validChannel(channel) ? gTransfer.channel[channel].blockSize : 0;
}

int32_t transferGetMode(int channel) {
  return validChannel(channel) ? gTransfer.channel[channel].mode : 0;
}

// Channels of boards already opened keep their mode; a board picks up the new default in its next
// openBoardTransfer.
void transferSetDefaultMode(int32_t mode) {
  gTransfer.defaultTransferMode.store(mode, std::memory_order_relaxed);
  gTransfer.channel[0].mode = mode;
}

int32_t transferDefaultMode() {
  return gTransfer.defaultTransferMode.load(std::memory_order_relaxed);
}

/* ------------------------------------------------------------------------ */
/* Connection                                                                */
/* ------------------------------------------------------------------------ */

void transferReportError() { reportSocketError(0); }

// Leaves the name, port, mode and sequence alone, so the channel can be connected again. Calling
// it on an idle channel does nothing. close may change errno, so failure paths report the error
// first and close afterwards.
void transferClose(int channel) {
  if (!validChannel(channel)) return;
  TransferChannel& ch = gTransfer.channel[channel];
  int fd = ch.socketHandle.load(std::memory_order_relaxed);
  if (fd != 0) {
    close(fd);
    ch.socketHandle.store(0, std::memory_order_relaxed);
  }
  if (ch.winsockStarted) {
    socketLibraryStop();
    ch.winsockStarted = 0;
  }
}

namespace {

// Expects a channel without a socket, because the new descriptor is stored over the old handle;
// transferReconnect closes first for that reason. On failure the channel is left idle.
int32_t connectChannel(int channel, const char* name) {
  assert(validChannel(channel) && name != nullptr);
  TransferChannel& ch = gTransfer.channel[channel];
  char text[kTextSize];

  boundedFormat(text, sizeof(text), "TCP transfer library version %s", kTransferVersion);
  if (admit(channel, false, 1, kMsgClassInfo, text)) {
    printf("%s\n", text);
    msgDefineMessage(0, kMsgSourceTransfer, kMsgClassInfo, 0, text);
  }

  if (!ch.winsockStarted) {
    int code = socketLibraryStart();
    if (code != 0) {
      errno = code;
      reportSocketError(channel);
      reportFailure(channel, "WSAStartup failed:");
      return -1;
    }
    ch.winsockStarted = 1;
  }

  // The chosen port is kept in the record. A later change of mode therefore does not choose again
  // unless the port is set back to 0.
  if (ch.port == 0) {
    ch.port = ch.mode == 4 ? kTransferPortMode4
              : ch.mode == 6 ? kTransferPortMode6
                             : kTransferPortDefault;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ch.port);
  bool addressValid = true;
  char first = name[0];
  // The numeric form is tried before the look-up. A name that is not numeric and does not begin
  // with an ASCII letter is not looked up either, and fails below with EINVAL.
  if (inet_aton(name, &address.sin_addr) != 0) {
    // A dotted address in any of its classic forms: no look-up.
  } else if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
      boundedFormat(text, sizeof(text), "Cannot resolve address [%s]: ", name);
      reportFailure(channel, text);
      transferClose(channel);
      return -1;
    }
    // Takes the first result only. The AF_INET hint makes the cast valid, and the address must be
    // copied before the list is freed.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  } else {
    // Not a dotted address: the connect step fails for it.
    addressValid = false;
  }

  int fd = newStreamSocket();
  // Stored before connecting so that transferClose can find and close the socket if the connect
  // fails. Another thread may thus see a non-zero handle while the connection is still being made.
  if (fd > 0) ch.socketHandle.store(fd, std::memory_order_relaxed);

  // Buffers are sized before the connect because TCP agrees on its window scale during the
  // handshake; a larger receive buffer set later could not raise that scale.
  sizeSocketBuffer(channel, fd, SO_SNDBUF, ch.sendBufferKB, "getsockopt() #1 failed:  ",
                   "getsockopt() #2 failed:  ", "TCP socket send buffer was %d - now %d");
  sizeSocketBuffer(channel, fd, SO_RCVBUF, ch.receiveBufferKB, "getsockopt() #3 failed:  ",
                   "getsockopt() #4 failed:  ", "TCP socket receive buffer was %d - now %d");

  boundedFormat(text, sizeof(text), "TCP socket created OK - now connecting to %s port %d", name,
                ch.port);
  reportProgress(channel, text);

  int rc;
  if (!addressValid) {
    rc = -EINVAL;
  } else if (fd < 0) {
    rc = negErrno();  // as the failed socket() and the buffer steps left it
  } else {
    rc = connectWithin(fd, address, deadlineAfter(ch.connectTimeoutMs));
    // A connect past its deadline counts twice, here as a timeout and in transferConnect as a
    // connect failure.
    if (rc == -ETIMEDOUT) statsAdd(kStatTransferTimeouts);
  }
  if (rc != 0) {
    // reportSocketError reads its cause from errno, while the steps above return it negated.
    errno = -rc;
    reportSocketError(channel);
    reportFailure(channel, "connect() failed:  ");
    transferClose(channel);
    return -1;
  }
  boundedFormat(text, sizeof(text), "Connected to %s port %d", name, ch.port);
  reportProgress(channel, text);
  return 0;
}

}  // namespace

// Counts one failure per attempt, whichever step failed. A bad channel or null name returns before
// any attempt and is not counted.
int32_t transferConnect(int channel, const char* name) {
  if (!validChannel(channel) || name == nullptr) return -1;
  int32_t rc = connectChannel(channel, name);
  if (rc != 0) statsAdd(kStatConnectFailures);
  return rc;
}

int32_t transferReconnect(int channel, const char* name) {
  if (!validChannel(channel) || name == nullptr) return -1;
  TransferChannel& ch = gTransfer.channel[channel];
  // Reset before the attempt, so numbering starts afresh even if this connect fails and a later
  // one succeeds.
  ch.sequence = ch.mode == 6 ? 1 : 0;
  transferClose(channel);
  copyName(ch, name);
  return transferConnect(channel, ch.serverName);
}

int32_t transferOpen(int channel, const char* name) {
  if (!validChannel(channel) || name == nullptr) return -1;
  TransferChannel& ch = gTransfer.channel[channel];
  copyName(ch, name);
  int32_t rc = transferReconnect(channel, ch.serverName);
  if (rc != 0) return rc;
  // In mode 1 this may be a positive reply status, so a non-zero result alone does not mean
  // failure; kTransferNotSent does.
  return transferMultiTxData(channel, nullptr, 0, -1);
}

/* ------------------------------------------------------------------------ */
/* Blocks                                                                    */
/* ------------------------------------------------------------------------ */

int32_t sendAll(int socket, const uint8_t* bytes, int32_t count, int32_t timeoutMs) {
  if (verbose()) {
    printf("sending %d bytes\n", count);
    for (int32_t i = 0; i < count; ++i) {
      printf(" 0x%02x", bytes[i]);
      if ((i + 1) % 16 == 0) printf("\n");
    }
    printf("\n");
  }
  // The clock starts after the verbose dump, so slow console output does not use up the sending
  // time.
  const int64_t deadline = deadlineAfter(timeoutMs);
  int32_t sent = 0;
  while (sent < count) {
    // Sends first and polls only when the socket buffer is full. send may take part of the bytes,
    // so the loop goes on from sent. MSG_DONTWAIT keeps the call from blocking even on a blocking
    // socket.
    ssize_t n = send(socket, bytes + sent, static_cast<size_t>(count - sent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      int rc = waitReady(socket, POLLOUT, deadline);
      // Leaves the cause in errno, which failBlock tests to count a timeout.
      if (rc != 0) return errnoResult(rc);
      continue;
    }
    sent += static_cast<int32_t>(n);
  }
  return count;
}

int32_t recvAll(int socket, uint8_t* buffer, int32_t count, int flags, int32_t timeoutMs) {
  const int64_t deadline = deadlineAfter(timeoutMs);
  int32_t got = 0;
  while (got < count) {
    ssize_t n = recv(socket, buffer + got, static_cast<size_t>(count - got), flags | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      int rc = waitReady(socket, POLLIN, deadline);
      if (rc != 0) return errnoResult(rc);
      continue;
    }
    // The peer closed its side: the short count tells this apart from an error, which gives -1.
    if (n == 0) break;
    got += static_cast<int32_t>(n);
  }
  return got;
}

int32_t transferTxBusy(int channel) { return 0; }

namespace {

// A send or receive of channel failed (errno tells why): reported as
// "Transfer Error", then what; a deadline passed is counted; the channel
// is closed. The block counts as not sent.
int32_t failBlock(int channel, const char* what) {
  if (errno == ETIMEDOUT) statsAdd(kStatTransferTimeouts);
  reportSocketError(channel);
  reportFailure(channel, what);
  // Part of a block may already be on the stream. Blocks follow each other by fixed size, so
  // sending on over the same connection would put the server out of step; a new connection starts
  // at a block boundary.
  transferClose(channel);
  return kTransferNotSent;
}

}  // namespace

int32_t transferMultiTxData(int channel, uint8_t* data, int32_t blockFlag, int32_t length) {
  if (!validChannel(channel)) return kTransferNotSent;
  TransferChannel& ch = gTransfer.channel[channel];

  if (ch.socketHandle.load(std::memory_order_relaxed) == 0) {
    // The inner call sends the open block and finds the socket set, so it does not connect again.
    // Success is judged by the handle and not by its result, because a mode-1 status may be any
    // value from 0 to 65535; a failed open block has closed the channel.
    if (transferReconnect(channel, ch.serverName) == 0) transferMultiTxData(channel, nullptr, 0, -1);
    if (ch.socketHandle.load(std::memory_order_relaxed) == 0) return kTransferNotSent;
  }
  int fd = ch.socketHandle.load(std::memory_order_relaxed);

  uint8_t openBlock[kOpenBlockBytes];
  const uint8_t* bytes;
  int32_t count;
  if (length < 0) {
    if (ch.mode == 6) return 0;
    buildOpenBlock(ch, blockFlag, openBlock);
    bytes = openBlock;
    count = kOpenBlockBytes;
  } else {
    if (data == nullptr) return kTransferNotSent;
    if (!headerMode(ch.mode)) {
      // Without a header nothing on the wire would mark a control block as different from data.
      if (blockFlag == 0) return 0;
      bytes = data;
    } else {
      // Points into the caller's buffer, whose 32 bytes before data are overwritten on every call.
      uint8_t* header = data - kTransferHeaderBytes;
      if (ch.mode == 6) {
        writeMode6Header(ch, header);
      } else {
        writeDefaultHeader(ch, blockFlag, length, header);
      }
      bytes = header;
    }
    // Counted from bytes, not from data: with blockSize 16384 a header mode carries 16352 bytes of
    // data area, modes 2 and 4 all 16384. length does not shorten the send.
    count = ch.blockSize;
    // A channel without a usable block size sends nothing (and so never
    // waits in mode 1 for the reply to a block that did not go).
    if (count <= 0) return kTransferNotSent;
  }

  if (sendAll(fd, bytes, count, ch.sendTimeoutMs) < 0) return failBlock(channel, "send() failed: ");
  if (verbose()) printf("Sent %d bytes to server\n", count);

  if (!headerMode(ch.mode)) return 0;
  // Only data blocks advance the number, and only once fully sent. This happens before the mode-1
  // reply is awaited; if that reply fails, the reconnect resets the number anyway.
  if (blockFlag > 0 && length >= 0) ch.sequence += 1;
  if (ch.mode != 1) return 0;

  uint8_t reply[kServerReplyBytes];
  int32_t got = recvAll(fd, reply, kServerReplyBytes, 0, ch.replyTimeoutMs);
  if (got < 0) return failBlock(channel, "recv() failed: ");
  // A close by the server sets no errno, so this case is reported without a "Transfer Error" line
  // instead of going through failBlock.
  if (got < kServerReplyBytes) {
    reportFailure(channel, "Server closed connection\n");
    transferClose(channel);
    return kTransferNotSent;
  }
  if (verbose()) printf("Received %d bytes from server\n", kServerReplyBytes);
  // The status is bytes 2 and 3, high byte first: 01 02 gives 258. Being unsigned, it cannot be
  // mistaken for kTransferNotSent.
  return getBE16(reply + 2);
}

/* ------------------------------------------------------------------------ */
/* The program's use                                                         */
/* ------------------------------------------------------------------------ */

int32_t openBoardTransfer(const char* serverName, int32_t basePort, int board,
                          const TransferChannelSettings& settings) {
  if (serverName == nullptr || serverName[0] == '\0') return 0;
  // Record 0 belongs to no board, so the range is narrower than that of validChannel.
  if (board < 1 || board >= kTransferChannels) return -1;
  // With a base port of 5000, board 3 uses 5002.
  int32_t port = basePort + board - 1;
  // Set before connecting, so closeBoardTransfer announces the end even for a board whose connect
  // failed.
  gTransfer.channel[board].boardOpened = 1;
  consoleWriteBounded(kTextSize,
                      "Data Acquisition using transport stream server %s on port %d for board %d "
                      "initialising\n",
                      serverName, port, board);
  // All settings go in before transferOpen, which uses the port and deadlines to connect and the
  // mode and block size to build the open block.
  transferSetBlockSize(board, settings.blockSize);
  transferSetMode(board, transferDefaultMode());
  transferSetPort(board, port);
  transferSetOverlap(board, settings.overlap);
  transferSetNice(board, settings.priority);
  transferSetTimeouts(board, settings.connectTimeoutMs, settings.sendTimeoutMs,
                      settings.replyTimeoutMs);
  return transferOpen(board, serverName);
}

void closeBoardTransfer(int board) {
  if (board < 1 || board >= kTransferChannels) return;
  TransferChannel& ch = gTransfer.channel[board];
  if (!ch.boardOpened) return;
  // Cleared first, so a second call returns without closing or announcing again.
  ch.boardOpened = 0;
  transferClose(board);
  consoleWriteBounded(kTextSize,
                      "Data Acquisition using transport stream server for board %d terminated\n",
                      board);
}
