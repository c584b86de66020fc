// Raw data storage: every block read in full, as received; switching and
// closing files while acquisition threads write; a full disk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <csignal>
#include <thread>

#include "tests/readout_fixture.h"

namespace {

// Builds the string from the iterator range, so zero bytes inside a block are kept and the length
// stays that of the block.
std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Returns void because ASSERT_NE needs it. A failed open ends this helper only, and the calling
// test runs on with the failure recorded.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// One byte value through the whole block: the tag tells which write produced a block, and a block
// mixed from two writes shows up as unequal bytes.
std::vector<uint8_t> patternBlock(uint8_t tag) { return std::vector<uint8_t>(kBlockBytes, tag); }

class RawStorageTest : public ReadoutTest {};

// Drives storage through dacq_readout, not by direct writes. The trace has 4 leading values, 8
// samples and 4 trailer values, which fills the board's trace length of 16, so the first call
// decodes one trace and returns 1.
TEST_F(RawStorageTest, BlocksReadInFullAreStoredAsReceived) {
  const std::string path = data_ + "/raw.dat";
  ASSERT_NE(rawStorageOpen(path.c_str()), 0);
  EXPECT_TRUE(rawStorageIsOpen());
  addTestBoard(1, 16, 2);  // width 2: the upper halves are stored too
  TraceSpec t;
  t.timestamp = 0x123456789ABCULL;
  t.samples = rampSamples(8);
  const std::vector<uint8_t> a = blockOf(traceOf(t), 2, 0xBEEF);
  // No values, so the lower halves are all 0 and hold no header, while the upper halves carry
  // 0x1234. The block decodes to nothing yet is still recognisable in the file.
  const std::vector<uint8_t> b = blockOf({}, 2, 0x1234);
  queueBlock(1, a);
  queueBlock(1, {});  // failed read: nothing stored
  queueBlock(1, b);
  EXPECT_EQ(dacq_readout(1), 1);
  // Drops what is left of the first block, so that the next call has to read from the device. That
  // read meets the empty queue entry and fails; the call after it gets block b.
  gBoards.Run[1].DataAvailable = 0;
  EXPECT_EQ(dacq_readout(1), 0);
  EXPECT_EQ(dacq_readout(1), 0);  // no header: stored all the same
  rawStorageClose();
  EXPECT_FALSE(rawStorageIsOpen());
  // The two blocks lie directly behind each other: the failed read between them leaves no gap or
  // filler.
  EXPECT_EQ(readFile(path), bytesOf(a) + bytesOf(b));
}

TEST_F(RawStorageTest, ReopenSwitchesFilesAndAFailedOpenStoresNothing) {
  const std::string first = data_ + "/first.dat", second = data_ + "/second.dat";
  ASSERT_NE(rawStorageOpen(first.c_str()), 0);
  EXPECT_EQ(rawStorageWrite(patternBlock(1).data(), kBlockBytes), 1);
  ASSERT_NE(rawStorageOpen(second.c_str()), 0);
  EXPECT_EQ(rawStorageWrite(patternBlock(2).data(), kBlockBytes), 1);
  EXPECT_EQ(readFile(first), bytesOf(patternBlock(1)));
  // The second file is still open here, so a stored block must be readable without a close.
  EXPECT_EQ(readFile(second), bytesOf(patternBlock(2)));

  // An existing file is never emptied: the open is refused naming it, and
  // the file open before is closed all the same.
  ActionOutcome refused;
  EXPECT_EQ(rawStorageOpen(first.c_str(), &refused), 0);
  EXPECT_EQ(refused.result, kResultBadParameter);
  EXPECT_EQ(std::string(refused.text),
            "raw data storage " + first + " refused: the file exists; remove it first to write a new one");
  EXPECT_FALSE(rawStorageIsOpen());
  EXPECT_EQ(readFile(first), bytesOf(patternBlock(1)));
  unlink(first.c_str());
  ASSERT_NE(rawStorageOpen(first.c_str()), 0) << "removed first, the name can be used again";
  // The file is created by the open itself, empty, before any block is written.
  EXPECT_EQ(readFile(first), "");

  // This failed open also closes the new first file. The write below therefore returns 0, and the
  // first file is still empty at the end.
  EXPECT_EQ(rawStorageOpen((data_ + "/no/such/dir/raw.dat").c_str()), 0);
  EXPECT_FALSE(rawStorageIsOpen());
  EXPECT_EQ(rawStorageWrite(patternBlock(3).data(), kBlockBytes), 0);
  EXPECT_EQ(rawStorageOpen(""), 0);
  EXPECT_EQ(rawStorageOpen(nullptr), 0);
  rawStorageClose();  // nothing open: nothing happens
  EXPECT_EQ(readFile(first), "");
  EXPECT_EQ(readFile(second), bytesOf(patternBlock(2)));
}

// What a run control or another member of a group run directory could
// plant or name so that the program overwrites a file: each is refused
// with a sentence naming it, and nothing is written through it.
TEST_F(RawStorageTest, OnlyANewFileOutsideTheRunDirectoryIsCreated) {
  const std::string victim = data_ + "/victim";
  writeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (data_ + "/link").c_str()), 0);
  // The target does not exist, so an open that followed this link would create it.
  ASSERT_EQ(symlink((data_ + "/nowhere").c_str(), (data_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((data_ + "/dir").c_str(), 0700), 0);
  // A FIFO has no reader here; a plain blocking open for writing would hang the test instead of
  // failing.
  ASSERT_EQ(mkfifo((data_ + "/fifo").c_str(), 0600), 0);
  // Only the record's name is taken, not taken.raw itself: the refusal must come from the path
  // with ".json" added.
  writeFile(data_ + "/taken.raw.json", "{}");
  // Makes the parent of the spectra/Pattern case exist, so that its refusal is about the location
  // and not about a missing directory.
  ASSERT_EQ(mkdir((home_ + "/spectra").c_str(), 0700), 0);
  // The run directory reached through a link to it, and from outside.
  ASSERT_EQ(symlink(home_.c_str(), (data_ + "/home-link").c_str()), 0);
  // why is the end of the refusal sentence, after "refused: ". The case with "/dir/../../" climbs
  // from data_/dir to the parent of data_ and down into the run directory, so it relies on data_
  // and home_ having the same parent: /t/data/dir/../../home/x.raw is /t/home/x.raw.
  struct Case {
    std::string path;
    int32_t result;
    std::string why;
  } cases[] = {
      {victim, kResultBadParameter, "the file exists; remove it first to write a new one"},
      {data_ + "/link", kResultBadParameter, "it is a symbolic link"},
      {data_ + "/dangling", kResultBadParameter, "it is a symbolic link"},
      {data_ + "/dir", kResultBadParameter, "it is a directory"},
      {data_ + "/dir/", kResultBadParameter, "it is a directory"},
      {data_ + "/fifo", kResultBadParameter, "it is a FIFO"},
      {data_ + "/taken.raw", kResultBadParameter,
       "its run record " + data_ + "/taken.raw.json exists; remove it first"},
      {home_ + "/netvars", kResultBadParameter, "it is inside the run directory " + home_},
      {home_ + "/spectra/Pattern", kResultBadParameter,
       "it is inside the run directory " + home_},
      {data_ + "/home-link/new.raw", kResultBadParameter,
       "it is inside the run directory " + home_},
      {data_ + "/dir/../../" + home_.substr(home_.rfind('/') + 1) + "/x.raw", kResultBadParameter,
       "it is inside the run directory " + home_},
      {data_ + "/missing/x.raw", kResultBadParameter,
       "its directory " + data_ + "/missing cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    ActionOutcome o;
    // A new capture for each case, so the text compared holds this refusal alone.
    StderrCapture err;
    EXPECT_EQ(rawStorageOpen(c.path.c_str(), &o), 0) << c.path;
    std::string said = err.text();
    EXPECT_EQ(o.result, c.result) << c.path;
    const std::string sentence = "raw data storage " + c.path + " refused: " + c.why;
    EXPECT_EQ(std::string(o.text), sentence);
    // The stderr line is the outcome's sentence with a capital first letter and a newline: "raw
    // data ..." becomes "Raw data ...".
    EXPECT_EQ(said, "R" + sentence.substr(1) + "\n") << "the refusal is said on stderr too";
    EXPECT_EQ(rawStorageWrite(patternBlock(7).data(), kBlockBytes), 0);
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/nowhere")) << "no file made through a link";
  EXPECT_FALSE(std::filesystem::exists(home_ + "/x.raw"));
  // A link earlier in the path is the user's own choice of directory.
  ASSERT_EQ(symlink((data_ + "/dir").c_str(), (data_ + "/dir-link").c_str()), 0);
  ActionOutcome o;
  ASSERT_NE(rawStorageOpen((data_ + "/dir-link/new.raw").c_str(), &o), 0) << o.text;
  EXPECT_EQ(rawStorageWrite(patternBlock(8).data(), kBlockBytes), 1);
  rawStorageClose();
  EXPECT_EQ(readFile(data_ + "/dir/new.raw"), bytesOf(patternBlock(8)));
}

// Four writers store blocks while the main thread goes through 40 files, some closed before the
// next open and others switched while open. Each block must end up whole, in exactly one file, or
// be reported as not stored.
TEST_F(RawStorageTest, FilesHoldWholeBlocksWhileThreadsWriteAndTheMainThreadSwitches) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (uint8_t tag = 1; tag <= 4; ++tag)
    writers.emplace_back([tag, &stop, &written] {
      const std::vector<uint8_t> block = patternBlock(tag);
      for (int i = 0; i < 3000 && !stop.load(); ++i) {
        // Adds 1 for a stored block and 0 when no file is open, so the sum is the number of blocks
        // the files must hold.
        written += rawStorageWrite(block.data(), kBlockBytes);
        std::this_thread::yield();
      }
    });
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(data_ + "/raw" + std::to_string(i) + ".dat");
    rawStorageOpen(files.back().c_str());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (i % 3 == 0) rawStorageClose();
  }
  rawStorageClose();
  stop = true;
  for (std::thread& t : writers) t.join();
  // Without this, a run that stored nothing would pass the final comparison as 0 equal to 0.
  EXPECT_GT(written.load(), 0);

  int64_t blocks = 0;
  for (const std::string& f : files) {
    const std::string text = readFile(f);
    ASSERT_EQ(text.size() % kBlockBytes, 0u) << f;
    for (size_t at = 0; at < text.size(); at += kBlockBytes) {
      const char tag = text[at];
      EXPECT_TRUE(tag >= 1 && tag <= 4) << f << " at " << at;
      // Compares the full block with its first byte repeated, which catches two writers' data
      // interleaved within one block.
      EXPECT_EQ(text.compare(at, kBlockBytes, std::string(kBlockBytes, tag)), 0) << f << " at " << at;
      ++blocks;
    }
  }
  EXPECT_EQ(blocks, written.load());
}

// A file size limit plays the full disk. At 2 * 4096 + 100 = 8292 bytes, two blocks fit and the
// third is written only in part, so the storage must cut the file back to 8192.
TEST_F(RawStorageTest, FullDiskCutsTheFileBackToWholeBlocks) {
  const std::string path = data_ + "/raw.dat";
  ASSERT_NE(rawStorageOpen(path.c_str()), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it leaves the
  // write to fail with EFBIG.
  void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 2 * kBlockBytes + 100;  // the third block gets 100 bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The test compares differences, so drops counted earlier in the process do not matter.
  const int64_t droppedBefore = rawStorageDroppedBlocks();

  StdoutCapture out;
  EXPECT_EQ(rawStorageWrite(patternBlock(1).data(), kBlockBytes), 1);
  EXPECT_EQ(rawStorageWrite(patternBlock(2).data(), kBlockBytes), 1);
  EXPECT_EQ(rawStorageWrite(patternBlock(3).data(), kBlockBytes), 0);
  EXPECT_EQ(rawStorageWrite(patternBlock(4).data(), kBlockBytes), 0);
  EXPECT_EQ(readFile(path).size(), 2u * kBlockBytes);

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, savedHandler);
  // The file stayed open through the failures. With the partial bytes cut off, block 5 lands
  // directly behind block 2.
  EXPECT_EQ(rawStorageWrite(patternBlock(5).data(), kBlockBytes), 1);
  rawStorageClose();
  // Reported once per file, on the console.
  EXPECT_EQ(out.text(), "Raw data storage write failed with error 27: " + systemErrorText(EFBIG) + "\n");
  // Blocks 3 and 4 are both counted, although only one line was printed.
  EXPECT_EQ(rawStorageDroppedBlocks() - droppedBefore, 2);
  EXPECT_EQ(readFile(path), bytesOf(patternBlock(1)) + bytesOf(patternBlock(2)) + bytesOf(patternBlock(5)));
}

}  // namespace
