// Raw data storage: every block read in full, as received; switching and
// closing files while acquisition threads write; a full disk.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "tests/readout_fixture.h"

namespace {

// Checks raw data storage both through dacq_readout and by direct rawStorageWrite calls. The
// direct tests use blocks filled with a single tag byte, so a file's content shows which blocks it
// holds and whether one is torn. Files are written under home_ and then checked against the blocks
// that were accepted. The threaded test lets four writers race the open and close calls, and the
// last test lowers the process's file size limit to act as a full disk.
std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::vector<uint8_t> patternBlock(uint8_t tag) { return std::vector<uint8_t>(kBlockBytes, tag); }

class RawStorageTest : public ReadoutTest {};

TEST_F(RawStorageTest, BlocksReadInFullAreStoredAsReceived) {
  const std::string path = home_ + "/raw.dat";
  ASSERT_NE(rawStorageOpen(path.c_str()), 0);
  EXPECT_TRUE(rawStorageIsOpen());
  addTestBoard(1, 16, 2);  // width 2: the upper halves are stored too
  TraceSpec t;
  t.timestamp = 0x123456789ABCULL;
  t.samples = rampSamples(8);
  const std::vector<uint8_t> a = blockOf(traceOf(t), 2, 0xBEEF);
  const std::vector<uint8_t> b = blockOf({}, 2, 0x1234);
  queueBlock(1, a);
  queueBlock(1, {});  // failed read: nothing stored
  queueBlock(1, b);
  EXPECT_EQ(dacq_readout(1), 1);
  // Drops what is left of block a, so that the next call has to read again and meets the failed
  // read.
  gBoards.Run[1].DataAvailable = 0;
  EXPECT_EQ(dacq_readout(1), 0);
  EXPECT_EQ(dacq_readout(1), 0);  // no header: stored all the same
  rawStorageClose();
  EXPECT_FALSE(rawStorageIsOpen());
  EXPECT_EQ(readFile(path), bytesOf(a) + bytesOf(b));
}

TEST_F(RawStorageTest, ReopenSwitchesFilesAndAFailedOpenStoresNothing) {
  const std::string first = home_ + "/first.dat", second = home_ + "/second.dat";
  ASSERT_NE(rawStorageOpen(first.c_str()), 0);
  EXPECT_EQ(rawStorageWrite(patternBlock(1).data(), kBlockBytes), 1);
  ASSERT_NE(rawStorageOpen(second.c_str()), 0);
  EXPECT_EQ(rawStorageWrite(patternBlock(2).data(), kBlockBytes), 1);
  EXPECT_EQ(readFile(first), bytesOf(patternBlock(1)));
  EXPECT_EQ(readFile(second), bytesOf(patternBlock(2)));

  // Reopening an existing file empties it.
  ASSERT_NE(rawStorageOpen(first.c_str()), 0);
  EXPECT_EQ(readFile(first), "");

  // The failed open still closes first.dat, which was open until here, so the write below returns
  // 0 and leaves both files as they were.
  EXPECT_EQ(rawStorageOpen((home_ + "/no/such/dir/raw.dat").c_str()), 0);
  EXPECT_FALSE(rawStorageIsOpen());
  EXPECT_EQ(rawStorageWrite(patternBlock(3).data(), kBlockBytes), 0);
  EXPECT_EQ(rawStorageOpen(""), 0);
  EXPECT_EQ(rawStorageOpen(nullptr), 0);
  rawStorageClose();  // nothing open: nothing happens
  EXPECT_EQ(readFile(first), "");
  EXPECT_EQ(readFile(second), bytesOf(patternBlock(2)));
}

TEST_F(RawStorageTest, FilesHoldWholeBlocksWhileThreadsWriteAndTheMainThreadSwitches) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (uint8_t tag = 1; tag <= 4; ++tag)
    writers.emplace_back([tag, &stop, &written] {
      const std::vector<uint8_t> block = patternBlock(tag);
      for (int i = 0; i < 3000 && !stop.load(); ++i) {
        // The call returns 1 for a stored block and 0 while no file is open, so the sum is the
        // number of blocks the files must hold.
        written += rawStorageWrite(block.data(), kBlockBytes);
        std::this_thread::yield();
      }
    });
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(home_ + "/raw" + std::to_string(i) + ".dat");
    rawStorageOpen(files.back().c_str());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Two rounds in three switch straight from one open file to the next; the others leave a gap
    // in which writes return 0.
    if (i % 3 == 0) rawStorageClose();
  }
  rawStorageClose();
  stop = true;
  // Joined before the files are read, so that written no longer changes.
  for (std::thread& t : writers) t.join();
  EXPECT_GT(written.load(), 0);

  int64_t blocks = 0;
  for (const std::string& f : files) {
    const std::string text = readFile(f);
    ASSERT_EQ(text.size() % kBlockBytes, 0u) << f;
    for (size_t at = 0; at < text.size(); at += kBlockBytes) {
      const char tag = text[at];
      EXPECT_TRUE(tag >= 1 && tag <= 4) << f << " at " << at;
      EXPECT_EQ(text.compare(at, kBlockBytes, std::string(kBlockBytes, tag)), 0) << f << " at " << at;
      ++blocks;
    }
  }
  // Fails if a block was lost during a switch, or was stored although its write returned 0.
  EXPECT_EQ(blocks, written.load());
}

TEST_F(RawStorageTest, FullDiskCutsTheFileBackToWholeBlocks) {
  const std::string path = home_ + "/raw.dat";
  ASSERT_NE(rawStorageOpen(path.c_str()), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; with it ignored, a write past the limit fails with EFBIG
  // instead.
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, since a process may raise that again up to its unchanged hard
  // limit.
  limited.rlim_cur = 2 * kBlockBytes + 100;  // the third block gets 100 bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int64_t droppedBefore = rawStorageDroppedBlocks();

  StdoutCapture out;
  EXPECT_EQ(rawStorageWrite(patternBlock(1).data(), kBlockBytes), 1);
  EXPECT_EQ(rawStorageWrite(patternBlock(2).data(), kBlockBytes), 1);
  EXPECT_EQ(rawStorageWrite(patternBlock(3).data(), kBlockBytes), 0);
  // The file is back at two blocks, so block 4 meets the same limit and is the second one dropped.
  EXPECT_EQ(rawStorageWrite(patternBlock(4).data(), kBlockBytes), 0);
  EXPECT_EQ(readFile(path).size(), 2u * kBlockBytes);

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, savedHandler);
  // Block 5 has to land directly behind block 2, which shows that the cut also moved the write
  // position back.
  EXPECT_EQ(rawStorageWrite(patternBlock(5).data(), kBlockBytes), 1);
  rawStorageClose();
  // Reported once per file, on the console.
  EXPECT_EQ(out.text(), "Raw data storage write failed with error 27: " + systemErrorText(EFBIG) + "\n");
  EXPECT_EQ(rawStorageDroppedBlocks() - droppedBefore, 2);
  EXPECT_EQ(readFile(path), bytesOf(patternBlock(1)) + bytesOf(patternBlock(2)) + bytesOf(patternBlock(5)));
}

}  // namespace
