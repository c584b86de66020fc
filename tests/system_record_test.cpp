// tests/system_record_test.cpp: zivida-tsrecv --record with the real
// zivida-dacq on the simulated crate: a recorded run holds what was sent
// (checked by an independent decoder of the --out dumps,
// tests/tsrecv_record_check.py, and against the crate's own generator),
// runs and their numbers, a live reader, a killed recorder, the coincidence
// index, conversion, and the disk faults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/system_support.h"

namespace {

class RecordTest : public RunSystemTest {
 protected:
  void SetUp() override {
    RunSystemTest::SetUp();
    dir_ = home_ + "/runs";
  }
  // tests/tsrecv_record_check.py ARGS...: its exit code, its output in *out.
  int check(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> full = {std::string(ZIVIDA_SOURCE_DIR) + "/tests/tsrecv_record_check.py"};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess p;
    if (!p.start("/usr/bin/python3", full, {}, home_ + "/check-" + std::to_string(++checks_) + ".out"))
      return -1;
    int rc = p.waitExit(120000);
    *out = p.output();
    return rc;
  }
  // The value of "key": N in a summary printed by check summary.
  static int64_t jsonValue(const std::string& json, const std::string& path) {
    size_t at = 0;
    std::string key;
    std::string rest = path;
    while (!rest.empty()) {
      size_t dot = rest.find('.');
      key = rest.substr(0, dot);
      rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
      at = json.find("\"" + key + "\": ", at);
      if (at == std::string::npos) return -1;
    }
    return std::strtoll(json.c_str() + at + key.size() + 4, nullptr, 10);
  }
  std::string summaryOf(const std::string& file) {
    std::string out;
    EXPECT_EQ(check({"summary", file}, &out), 0) << out;
    return out;
  }
  // The receiver with --record DIR (and extra), format f, boards channels.
  void startRecorder(int format, int channels, std::vector<std::string> extra,
                     bool samePort = false) {
    std::vector<std::string> args = {"--record", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(startReceiver(3, format, channels, args, samePort));
  }
  // zivida-dacq on sim with the stream settings, set up.
  void prepare(const std::string& sim, int format, int resort = 1) {
    configureStream();
    set("Format_Option", format);
    set("DACQ_ReSortFlag", resort);
    ASSERT_TRUE(startDacq(sim));
    ASSERT_EQ(ctl({"setup"}), 0);
    ASSERT_EQ(ctl({"reset"}), 0);
  }
  // One run of boards that run dry: start, settle, stop.
  void runToTheEnd() {
    ASSERT_EQ(ctl({"start"}), 0);
    waitRunIdle();
    ASSERT_EQ(ctl({"stop"}), 0);
  }
  // Waits until the receiver said that run file f is complete.
  bool waitRecorded(const std::string& file, int timeoutMs = 30000) {
    return waitUntil([&] { return receiver_->output().find("recorded to " + file) != std::string::npos; },
                     timeoutMs);
  }
  std::string dir_;  // --record DIR
  int checks_ = 0;
};

std::string runFile(const std::string& dir, const char* name) { return dir + "/" + name; }

/* ------------------------------------------------------------------------ */
/* What was sent                                                             */
/* ------------------------------------------------------------------------ */

// Both formats, time ordering on: every hit, sample and sync record of the
// stream is in the file, in order, and the hits are the crate's.
TEST_F(RecordTest, RecordedRunEqualsWhatWasSent) {
  for (int format : {4, 3}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const std::string out = home_ + "/out" + std::to_string(format);
    const std::string dir = home_ + "/runs" + std::to_string(format);
    dir_ = dir;
    startRecorder(format, 2, {"--out", out, "--home", home_});
    prepare("boards=2,trace=20,width=2,seed=" + std::to_string(30 + format) +
                ",hits=15000,id17_every=40,jump_small_every=11",
            format);
    runToTheEnd();
    const int run = get("DACQ_RunNumber");
    char name[32];
    snprintf(name, sizeof name, "run-%06d.h5", run);
    const std::string file = dir + "/" + name;
    ASSERT_TRUE(waitRecorded(file)) << receiver_->output();
    std::string summary = stopReceiver();
    std::string text;
    ASSERT_EQ(check({"sent", out, file, std::to_string(format)}, &text), 0) << text;
    const SimCounts a = made(0), b = made(1);
    const int64_t records = format == 4 ? a.sync16 + a.special17 + a.special18 + b.sync16 +
                                              b.special17 + b.special18
                                        : a.sync16 + b.sync16;
    // ok BOARDS HITS SAMPLES RECORDS: trace 20 at width 2 is 12 samples a hit.
    EXPECT_EQ(text, "ok 2 " + std::to_string(a.adcHits + b.adcHits) + " " +
                        std::to_string(12 * (a.adcHits + b.adcHits)) + " " +
                        std::to_string(records) + "\n");
    EXPECT_EQ(summaryValue(summary, "adc_hits"), 30000);
    EXPECT_EQ(summaryValue(summary, "unrecorded_blocks"), 0);
    std::string s = summaryOf(file);
    EXPECT_EQ(jsonValue(s, "attrs.run_number"), run);
    EXPECT_EQ(jsonValue(s, "attrs.format"), format);
    EXPECT_EQ(jsonValue(s, "attrs.complete"), 1);
    EXPECT_NE(s.find("\"settings\": \"{"), std::string::npos) << "the settings of --home";
    EXPECT_EQ(jsonValue(s, "board_1.attrs.sequence_errors"), 0);
    EXPECT_EQ(jsonValue(s, "board_1.attrs.blocks"), summaryValue(summary, "blocks") -
                                                        jsonValue(s, "board_2.attrs.blocks"));
    if (format == 4) {
      // The example of the README on this run: its totals and its picture.
      const std::string png = home_ + "/example.png";
      ChildProcess example;
      ASSERT_TRUE(example.start("/usr/bin/python3",
                                {std::string(ZIVIDA_SOURCE_DIR) + "/examples/read_run.py", file,
                                 "--board", "2", "--channel", "3", "--png", png},
                                {}, home_ + "/example.out"));
      ASSERT_EQ(example.waitExit(120000), 0) << example.output();
      const std::string said = example.output();
      EXPECT_NE(said.find("run " + std::to_string(run) + ", format 4"), std::string::npos) << said;
      EXPECT_NE(said.find("board_1: " + std::to_string(a.adcHits) + " hits, " +
                          std::to_string(12 * a.adcHits) + " samples"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("picture: " + png), std::string::npos) << said;
      // A PNG of 11 x 4 inches at 80 dpi: signature and IHDR size.
      const std::string picture = readFile(png);
      ASSERT_GT(picture.size(), 1000u);
      EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      const uint8_t* ihdr = reinterpret_cast<const uint8_t*>(picture.data()) + 16;
      EXPECT_EQ(getBE32(ihdr), 880u);
      EXPECT_EQ(getBE32(ihdr + 4), 320u);
    }
    ctl({"terminate"});
    dacq_.waitExit(5000);
  }
}

/* ------------------------------------------------------------------------ */
/* Runs and their numbers                                                    */
/* ------------------------------------------------------------------------ */

// Three runs into one receiver with --home: one complete file each under
// the program's run number; a file already there is never touched and its
// run goes to the next free name. The files hold every hit, none twice.
TEST_F(RecordTest, SeveralRunsGiveOneCompleteFileEach) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  const std::string planted = runFile(dir_, "run-000002.h5");
  { std::ofstream(planted) << "not a run"; }
  startRecorder(4, 2, {"--home", home_});
  prepare("boards=2,trace=16,width=4,seed=5,rate=20000", 4);
  for (int run = 1; run <= 3; ++run) {
    ASSERT_EQ(ctl({"start"}), 0);
    platformSleepMs(700);
    ASSERT_EQ(ctl({"stop"}), 0);
    EXPECT_EQ(get("DACQ_RunNumber"), run);
    const char* name = run == 1 ? "run-000001.h5" : run == 2 ? "run-000002-2.h5" : "run-000003.h5";
    ASSERT_TRUE(waitRecorded(runFile(dir_, name))) << receiver_->output();
  }
  std::string summary = stopReceiver();
  EXPECT_EQ(readFile(planted), "not a run");
  EXPECT_NE(receiver_->output().find("run-000002.h5 exists already; recording to " +
                                     runFile(dir_, "run-000002-2.h5")),
            std::string::npos);
  int64_t hits = 0;
  for (const char* name : {"run-000001.h5", "run-000002-2.h5", "run-000003.h5"}) {
    std::string s = summaryOf(runFile(dir_, name));
    EXPECT_EQ(jsonValue(s, "attrs.complete"), 1) << name;
    const int64_t h = jsonValue(s, "board_1.attrs.hits") + jsonValue(s, "board_2.attrs.hits");
    EXPECT_GT(h, 0) << name;
    EXPECT_EQ(jsonValue(s, "board_1.lengths.timestamp"), jsonValue(s, "board_1.attrs.hits"));
    hits += h;
  }
  EXPECT_EQ(hits, summaryValue(summary, "adc_hits"));
}

// Without --home the recorder numbers the runs itself and a restarted one
// goes on counting.
TEST_F(RecordTest, OwnCounterGoesOnAfterARestart) {
  for (int receiver = 0; receiver < 2; ++receiver) {
    startRecorder(4, 1, {}, receiver > 0);
    if (receiver == 0) prepare("boards=1,trace=16,width=4,seed=6,rate=20000", 4);
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(ctl({"start"}), 0);
      platformSleepMs(400);
      ASSERT_EQ(ctl({"stop"}), 0);
      char name[32];
      snprintf(name, sizeof name, "run-%06d.h5", 2 * receiver + run + 1);
      ASSERT_TRUE(waitRecorded(runFile(dir_, name))) << receiver_->output();
    }
    stopReceiver();
  }
  EXPECT_EQ(readFile(dir_ + "/run-counter"), "4\n");
}

/* ------------------------------------------------------------------------ */
/* Reading live, and after a kill                                            */
/* ------------------------------------------------------------------------ */

// A SWMR reader sees the run grow, and every row it read while the run was
// written (hit tables and samples) is that row of the finished file: no row
// is shown before its bytes are there.
TEST_F(RecordTest, LiveReaderSeesTheRunGrow) {
  startRecorder(4, 1, {});
  prepare("boards=1,trace=16,width=4,seed=8,rate=20000", 4);
  ASSERT_EQ(ctl({"start"}), 0);
  std::string out;
  const std::string file = runFile(dir_, "run-000001.h5"), seen = home_ + "/seen.npz";
  ASSERT_EQ(check({"live", file, "3", seen}, &out), 0) << out;
  ASSERT_EQ(ctl({"stop"}), 0);
  // "sizes A B C ...": at least three readings, each larger.
  std::vector<int64_t> sizes;
  std::istringstream in(out.substr(out.find("sizes") + 6));
  for (int64_t n; in >> n;) sizes.push_back(n);
  ASSERT_GE(sizes.size(), 3u) << out;
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_GT(sizes[i], sizes[i - 1]) << out;
  ASSERT_TRUE(waitRecorded(file)) << receiver_->output();
  stopReceiver();
  EXPECT_EQ(check({"livesame", file, seen}, &out), 0) << out;
}

// A recorder killed mid-run leaves a file that opens after h5clear -s and
// holds what was flushed: rows in every hit table, complete 0.
TEST_F(RecordTest, KilledRecorderLeavesAReadableFile) {
  startRecorder(4, 2, {});
  prepare("boards=2,trace=16,width=4,seed=9,rate=20000", 4);
  ASSERT_EQ(ctl({"start"}), 0);
  platformSleepMs(2500);
  killReceiver();
  ASSERT_EQ(ctl({"stop"}), 0);
  const std::string file = runFile(dir_, "run-000001.h5");
  ChildProcess clear;
  ASSERT_TRUE(clear.start("/usr/bin/h5clear", {"-s", file}, {}, home_ + "/h5clear.out"));
  ASSERT_EQ(clear.waitExit(20000), 0) << clear.output();
  std::string s = summaryOf(file);
  EXPECT_EQ(jsonValue(s, "attrs.complete"), 0);
  for (const char* board : {"board_1", "board_2"}) {
    const int64_t rows = jsonValue(s, std::string(board) + ".lengths.timestamp");
    EXPECT_GT(rows, 10000) << s;  // two seconds at 20000 hits/s, flushed twice a second
    EXPECT_EQ(jsonValue(s, std::string(board) + ".lengths.trailer2"), rows);
    EXPECT_EQ(jsonValue(s, std::string(board) + ".lengths.sample_count"), rows);
  }
}

/* ------------------------------------------------------------------------ */
/* Coincidences                                                              */
/* ------------------------------------------------------------------------ */

// Every hit in exactly one event, event_index rising from 0, each event
// within the window of its first hit; also with a channel that connected,
// sent its open block and then nothing (it is not waited for forever).
TEST_F(RecordTest, CoincidenceIndexIsWellFormed) {
  startRecorder(4, 4, {"--coincidence", "300", "--compress"});
  prepare("boards=3,trace=16,width=4,seed=12,hits=20000", 4);
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port_ + 3));
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::vector<uint8_t> open(1024, 0);
  open[1] = 2;  // mode 3's open block: 0x0002, 0, 1 (LE), block size, 0xFFFFFFFF
  open[4] = 1;
  putBE32(open.data() + 12, 65536);
  putBE32(open.data() + 16, 0xFFFFFFFFu);
  ASSERT_EQ(send(silent, open.data(), open.size(), MSG_NOSIGNAL), 1024);
  runToTheEnd();
  close(silent);
  const std::string file = runFile(dir_, "run-000001.h5");
  ASSERT_TRUE(waitRecorded(file)) << receiver_->output();
  stopReceiver();
  std::string out;
  ASSERT_EQ(check({"coincidence", file, "300"}, &out), 0) << out;
  std::istringstream in(out.substr(3));
  int64_t events = 0, hits = 0, late = -1;
  in >> events >> hits >> late;
  EXPECT_EQ(hits, 60000);
  EXPECT_GT(events, 0);
  EXPECT_LT(events, hits) << "three boards at these rates share events";
  EXPECT_EQ(late, 0);
}

/* ------------------------------------------------------------------------ */
/* Conversion                                                                */
/* ------------------------------------------------------------------------ */

// --convert of the --out dumps and of the raw data storage file of the same
// run gives the recorded datasets.
TEST_F(RecordTest, ConvertReproducesARecordedRun) {
  // The raw data storage file lies outside the run directory, where the
  // program creates it.
  const std::string out = home_ + "/out", raw = data_ + "/run.raw";
  startRecorder(4, 1, {"--out", out});
  prepare("boards=1,trace=20,width=2,seed=14,hits=12000,jump_small_every=9,jump_medium_every=31",
          4);
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  runToTheEnd();
  ASSERT_EQ(ctl({"raw-close"}), 0);
  const std::string file = runFile(dir_, "run-000001.h5");
  ASSERT_TRUE(waitRecorded(file)) << receiver_->output();
  stopReceiver();
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
  };
  const Case cases[] = {{"--out files", {out + "/channel-1.dat"}}, {"raw data storage", {raw}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = home_ + "/converted-" + std::to_string(&c - cases) + ".h5";
    std::vector<std::string> args = {"--convert"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    args.insert(args.end(), {"--to", to, "--format", "4"});
    ChildProcess p;
    ASSERT_TRUE(p.start(kTsrecv, args, {}, home_ + "/convert.out"));
    ASSERT_EQ(p.waitExit(60000), 0) << p.output();
    std::string text;
    EXPECT_EQ(check({"same", file, to}, &text), 0) << text;
  }
}

/* ------------------------------------------------------------------------ */
/* Disk faults                                                               */
/* ------------------------------------------------------------------------ */

// A DIR that cannot hold files, and a disk that fills during the run: said
// once, the lost part counted, and the stream checked and delivered whole.
TEST_F(RecordTest, DiskFaultsLoseOnlyTheRecording) {
  struct Case {
    const char* name;
    bool tmpfs;
  };
  for (const Case& c : {Case{"DIR is a file", false}, Case{"full disk", true}}) {
    SCOPED_TRACE(c.name);
    dir_ = home_ + "/" + (c.tmpfs ? "small" : "notadir");
    struct Unmount {
      std::string dir;
      bool on = false;
      ~Unmount() {
        if (on) umount2(dir.c_str(), MNT_DETACH);
      }
    } unmount{dir_};
    if (c.tmpfs) {
      ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
      if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m") != 0) {
        fprintf(stderr, "skipped the full disk: no tmpfs mount here: %s\n", strerror(errno));
        continue;
      }
      unmount.on = true;
    } else {
      std::ofstream(dir_) << "a file";
    }
    startRecorder(4, 1, {});
    prepare("boards=1,trace=64,width=4,seed=15,hits=40000", 4);
    runToTheEnd();
    platformSleepMs(500);
    std::string summary = stopReceiver();
    EXPECT_EQ(summaryValue(summary, "adc_hits"), 40000) << summary;
    EXPECT_EQ(summaryValue(summary, "format_errors"), 0);
    EXPECT_GT(summaryValue(summary, "unrecorded_blocks"), 0) << summary;
    std::string said = receiver_->output();
    if (c.tmpfs) {
      EXPECT_EQ(countOf(said, "what cannot be recorded is counted as lost"), 1) << said;
      EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("run 1 is not recorded: cannot create " + dir_ + "/run-000001.h5"),
                std::string::npos)
          << said;
    }
    EXPECT_EQ(countOf(said, "blocks ("), 1) << "the lost part said once at the end\n" << said;
    ctl({"terminate"});
    dacq_.waitExit(5000);
  }
}

}  // namespace
