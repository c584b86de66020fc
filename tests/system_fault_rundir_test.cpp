// The run directory under attack and under careless hands: planted links,
// another user's or a world-writable directory, a damaged store or events
// file, a full file system, files removed under a running program, a
// spectrum shrunk while mapped, many clients at once and many restarts.
// Each case runs the real programs and checks that nothing outside the run
// directory was touched, that nothing crashed or hung and that every
// action ran exactly once.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "counters/counters.h"
#include "tests/system_support.h"

namespace {

// Loops are scaled down under the sanitizers: a program start costs about
// ten times more under ASan and a hundred times more under TSan.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 100;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlowdown = 100;
#elif __has_feature(address_sanitizer)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Layout of the store file, as the store defines it: a 64-byte header,
// then 48-byte entries (name[32], kind, offset, size, used).
constexpr off_t kEntryAt = 64;
constexpr off_t kEntryBytes = 48;

void pokeStore(const std::string& path, off_t at, const void* bytes, size_t n) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, n, at), static_cast<ssize_t>(n));
  close(fd);
}

class RunDirFaultTest : public RunSystemTest {
 protected:
  void TearDown() override {
    for (const std::string& dir : mounts_) umount2(dir.c_str(), MNT_DETACH);
    if (extra_.running()) {
      extra_.signal(SIGKILL);
      extra_.waitExit(5000);
    }
    RunSystemTest::TearDown();
    std::error_code ec;
    for (const std::string& dir : scratch_) std::filesystem::remove_all(dir, ec);
  }

  // zivida-ctl on another run directory (or with other options first).
  int ctlOn(const std::string& home, std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--home", home});
    ChildProcess p;
    std::string path = home_ + "/ctlon-" + std::to_string(++ctlCount_) + ".out";
    if (!p.start(kCtl, args, {}, path)) return -1;
    int code = p.waitExit(60000);
    if (out) *out = p.output();
    return code;
  }

  // zivida-dacq on dir until it exits or is ready; its exit code, or -2 if
  // it became ready (then it is left running in extra_).
  int dacqOn(const std::string& dir, std::vector<std::string> env = {}, std::string* out = nullptr) {
    env.push_back("ZIVIDA_HOME=" + dir);
    std::string path = home_ + "/dacqon-" + std::to_string(++ctlCount_) + ".out";
    EXPECT_TRUE(extra_.start(kDacq, {}, env, path));
    int64_t deadline = platformNowNs() + 20'000'000'000LL;
    while (platformNowNs() < deadline) {
      if (!extra_.running()) {
        int code = extra_.waitExit(1000);
        if (out) *out = extra_.output();
        return code;
      }
      if (extra_.output().find("now all ready to start") != std::string::npos) {
        if (out) *out = extra_.output();
        return -2;
      }
      platformSleepMs(5);
    }
    if (out) *out = extra_.output();
    return -1;
  }

  // A directory outside the test's run directory, removed afterwards.
  std::string scratchDir(mode_t mode = 0700) {
    char pattern[] = "/tmp/zivida-scratch-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    chmod(pattern, mode);
    scratch_.push_back(pattern);
    return pattern;
  }

  // Mounts a tmpfs of the size on dir; false (and the reason) if not here.
  bool mountTmpfs(const std::string& dir, const char* size, std::string* why) {
    std::string options = std::string("size=") + size + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = strerror(errno);
      return false;
    }
    mounts_.push_back(dir);
    return true;
  }

  // Takes every free block of the file system of dir into dir/filler.
  static void fillToTheLastBlock(const std::string& dir) {
    int filler = open((dir + "/filler").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    for (off_t size = 1 << 20; size > 0; size /= 2)
      while (posix_fallocate(filler, lseek(filler, 0, SEEK_END), size) == 0) {
      }
    close(filler);
  }

  ChildProcess extra_;
  std::vector<std::string> scratch_, mounts_;
};

/* ------------------------------------------------------------------------ */
/* Planted links and unsafe directories                                      */
/* ------------------------------------------------------------------------ */

// A link planted for each file of the run directory: the programs refuse
// it with a message and the victim file outside is never touched.
TEST_F(RunDirFaultTest, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  struct Case {
    const char* leaf;
    std::vector<std::string> ctlArgs;  // run after start-up (empty: none)
    bool dacqRefuses;                  // zivida-dacq does not start
  };
  const Case cases[] = {
      {"dacq.lock", {}, true},
      {"netvars", {}, true},
      {"events", {}, true},
      {"messages.log", {"reset"}, false},
      {"ctl.lock", {"reset"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    std::string dir = scratchDir();
    std::string victim = scratchDir() + "/victim";
    writeText(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + c.leaf).c_str()), 0);
    std::string out;
    int code = dacqOn(dir, {}, &out);
    if (c.dacqRefuses) {
      EXPECT_EQ(code, 3) << out;
      EXPECT_NE(out.find("it is a symbolic link"), std::string::npos) << out;
    } else {
      ASSERT_EQ(code, -2) << out;
      std::string ctlOut;
      int rc = ctlOn(dir, c.ctlArgs, &ctlOut);
      if (std::string(c.leaf) == "ctl.lock") {
        EXPECT_EQ(rc, 1) << ctlOut;
        EXPECT_NE(ctlOut.find("it is a symbolic link"), std::string::npos) << ctlOut;
      } else {
        EXPECT_EQ(rc, 0) << ctlOut;
      }
      extra_.signal(SIGTERM);
      extra_.waitExit(10000);
    }
    EXPECT_EQ(readFile(victim), "precious\n");
  }
}

// spectra/ linked to another directory: refused by both programs; no
// file appears there and a file of that name keeps its bytes.
TEST_F(RunDirFaultTest, ALinkedSpectraDirectoryIsRefused) {
  std::string elsewhere = scratchDir();
  writeText(elsewhere + "/Pattern", std::string(64, 'x'));
  ASSERT_EQ(ctl({"set", "--create", "X", "1"}), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (home_ + "/spectra").c_str()), 0);
  std::string out;
  EXPECT_EQ(ctl({"spectrum", "create", "New", "64"}, &out), 2) << out;
  EXPECT_NE(out.find("symbolic link"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/New"));
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=3"));
  EXPECT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}, &out), 1) << out;
  EXPECT_NE(out.find("Pattern"), std::string::npos) << out;
  EXPECT_TRUE(dacq_.waitForOutput("Failed to allocate space for spectrum Pattern", 10000));
  EXPECT_NE(dacq_.output().find("symbolic link"), std::string::npos);
  EXPECT_EQ(readFile(elsewhere + "/Pattern"), std::string(64, 'x'));
}

// Run directories that are not safe: the run directory itself a link,
// open to others, a FIFO in its place; and the ones that are missing or
// not accessible, told apart in the message.
TEST_F(RunDirFaultTest, UnsafeRunDirectoriesAreRefusedByBothPrograms) {
  std::string base = scratchDir(0755);
  std::string target = scratchDir();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int dacqCode, ctlCode;
    const char* message;
  };
  const Case cases[] = {
      {"link", [&](const std::string& p) { symlink(target.c_str(), p.c_str()); }, 3, 2,
       "is refused: it is a symbolic link"},
      {"open", [](const std::string& p) { mkdir(p.c_str(), 0777); chmod(p.c_str(), 0777); }, 3, 2,
       "is refused: it is writable by others"},
      {"group", [](const std::string& p) { mkdir(p.c_str(), 0770); chmod(p.c_str(), 0770); }, 3, 2,
       "is refused: it is writable by its group but not shared by it"},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, 3, 2, "is refused: it is a FIFO, not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = base + "/" + c.name;
    c.make(dir);
    std::string out;
    EXPECT_EQ(dacqOn(dir, {}, &out), c.dacqCode) << out;
    EXPECT_NE(out.find("run directory " + dir + " " + c.message), std::string::npos) << out;
    EXPECT_NE(out.find("owner uid " + std::to_string(geteuid())), std::string::npos) << out;
    EXPECT_EQ(ctlOn(dir, {"list"}, &out), c.ctlCode) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(ctlOn(dir, {"set", "--create", "X", "1"}), c.ctlCode);
  }
  EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing was made through the link";
  std::string out;
  EXPECT_EQ(ctlOn(base + "/missing", {"list"}, &out), 1);
  EXPECT_NE(out.find("run directory " + base + "/missing does not exist"), std::string::npos) << out;
}

// Started as root with a second user (uid 65534) on the machine: a run
// directory that user made first (the default location of root's) or
// owns is refused by root's programs, and root's own is refused to that
// user: "owned by someone else", "not accessible" and "missing" told
// apart.
TEST_F(RunDirFaultTest, AnotherUsersRunDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second uid";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  std::string base = scratchDir(0755);
  auto asNobody = [&](std::vector<std::string> args, std::string* out) {
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     buildDir() + "/" + kCtl};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess p;
    EXPECT_TRUE(p.start("/usr/bin/setpriv", full, {}, home_ + "/nobody.out"));
    int code = p.waitExit(30000);
    *out = p.output();
    return code;
  };
  // The user plants root's default run directory ($XDG_RUNTIME_DIR/zivida).
  std::string runtime = base + "/runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  std::string out;
  ASSERT_EQ(asNobody({"--home", runtime + "/zivida", "set", "--create", "X", "1"}, &out), 1)
      << "the user may not create it here: " << out;
  chmod(runtime.c_str(), 0777);
  ASSERT_EQ(asNobody({"--home", runtime + "/zivida", "set", "--create", "X", "1"}, &out), 0) << out;
  chmod(runtime.c_str(), 0755);
  EXPECT_EQ(dacqOn("", {"ZIVIDA_HOME=", "XDG_RUNTIME_DIR=" + runtime}, &out), 3) << out;
  EXPECT_NE(out.find("run directory " + runtime + "/zivida is refused: it is owned by someone "
                     "else, not by you (owner uid 65534"),
            std::string::npos)
      << out;
  // Root's directory, as the user sees it.
  std::string mine = base + "/mine";
  ASSERT_EQ(ctlOn(mine, {"set", "--create", "X", "1"}), 0);
  chmod(mine.c_str(), 0755);  // readable, still root's
  EXPECT_EQ(asNobody({"--home", mine, "get", "X"}, &out), 2) << out;
  EXPECT_NE(out.find("owned by someone else"), std::string::npos) << out;
  // The user's own directory, closed to itself.
  std::string closed = base + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0000), 0);
  ASSERT_EQ(chown(closed.c_str(), 65534, 65534), 0);
  EXPECT_EQ(asNobody({"--home", closed, "get", "X"}, &out), 1) << out;
  EXPECT_NE(out.find("is not accessible"), std::string::npos) << out;
  EXPECT_EQ(asNobody({"--home", base + "/none", "get", "X"}, &out), 1) << out;
  EXPECT_NE(out.find("does not exist"), std::string::npos) << out;
}

// A directory shared by a lab group (set-group-id, group-writable, closed
// to others): accepted from a member who does not own it, and its files,
// made by another member, serve it.
TEST_F(RunDirFaultTest, AGroupSharedRunDirectoryServesItsMembers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second uid";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  std::string lab = scratchDir(0755) + "/lab";
  ASSERT_EQ(mkdir(lab.c_str(), 0700), 0);
  ASSERT_EQ(chown(lab.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(lab.c_str(), 02770), 0);
  ASSERT_EQ(ctlOn(lab, {"set", "--create", "X", "41"}), 0);
  struct stat st;
  ASSERT_EQ(::stat((lab + "/netvars").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 65534u);
  auto asMember = [&](std::vector<std::string> args, std::string* out) {
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     buildDir() + "/" + kCtl, "--home", lab};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess p;
    EXPECT_TRUE(p.start("/usr/bin/setpriv", full, {}, home_ + "/member.out"));
    int code = p.waitExit(30000);
    *out = p.output();
    return code;
  };
  std::string out;
  EXPECT_EQ(asMember({"get", "X"}, &out), 0) << out;
  EXPECT_EQ(out, "41\n");
  EXPECT_EQ(asMember({"set", "X", "42"}, &out), 0) << out;
  EXPECT_EQ(ctlOn(lab, {"get", "X"}, &out), 0);
  EXPECT_EQ(out, "42\n");
  // Someone else's directory, shared with a group the user is not in.
  ASSERT_EQ(chown(lab.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(lab.c_str(), 02770), 0);
  EXPECT_EQ(asMember({"get", "X"}, &out), 2) << out;
  EXPECT_NE(out.find("it is owned by someone else"), std::string::npos) << out;
}

/* ------------------------------------------------------------------------ */
/* Damaged files                                                             */
/* ------------------------------------------------------------------------ */

// One entry of the store overwritten in ways a crash or a hostile writer
// could leave it: both programs refuse the store, naming the file and the
// entry, and neither dies of a signal.
TEST_F(RunDirFaultTest, ADamagedStoreIsRefusedNeverRead) {
  struct Case {
    const char* name;
    off_t at;  // within entry 1
    std::string bytes;
    const char* message;
  };
  auto le = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const Case cases[] = {
      {"offset far out", 36, le(0xFFFFFF00u), "its value lies outside the data area"},
      {"size of another kind", 40, le(4096), "its size does not fit its kind"},
      {"unknown kind", 32, le(9), "its kind is unknown"},
      {"name unterminated", 0, std::string(32, 'A'), "its name is not terminated"},
      {"name with a newline", 0, std::string("Y\nZ\0", 4), "not printable ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netvarClose();
    std::filesystem::remove(home_ + "/netvars");
    ASSERT_EQ(ctl({"set", "--create", "A", "1"}), 0);
    ASSERT_EQ(ctl({"set", "--create", "B", "2"}), 0);
    pokeStore(home_ + "/netvars", kEntryAt + kEntryBytes + c.at, c.bytes.data(), c.bytes.size());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"get", "A"}, {"list"}, {"stats"}, {"reset"}}) {
      std::string out;
      int rc = ctl(args, &out);
      EXPECT_EQ(rc, 1) << args[0] << ": " << out;
      EXPECT_NE(out.find("NetVar store " + home_ + "/netvars is damaged: entry 1"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(dacqOn(home_, {}, &out), 3) << out;
    EXPECT_NE(out.find("is damaged: entry 1"), std::string::npos) << out;
  }
  // The header's counts as well.
  uint32_t count = 100000;
  pokeStore(home_ + "/netvars", 16, &count, 4);
  std::string out;
  EXPECT_EQ(ctl({"list"}, &out), 1);
  EXPECT_NE(out.find("its header counts 100000 entries"), std::string::npos) << out;
}

// A damaged events file: zivida-dacq ends with code 3 and a message
// instead of running unreachable.
TEST_F(RunDirFaultTest, ADamagedEventsFileEndsStartUpWithCodeThree) {
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=5"));
  ASSERT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(10000), 16);
  uint32_t count = 5000;  // slots handed out: more than the file has
  pokeStore(home_ + "/events", 12, &count, 4);
  std::string out;
  EXPECT_EQ(dacqOn(home_, {}, &out), 3) << out;
  EXPECT_NE(out.find("events file is damaged"), std::string::npos) << out;
  EXPECT_NE(out.find("the signal events cannot be created"), std::string::npos) << out;
}

// A store with no room for the program's own variables: code 3 naming the
// variable, before the boards are touched.
TEST_F(RunDirFaultTest, AFullStoreEndsStartUpNamingTheVariable) {
  // Fill the entry table with variables the program does not use.
  for (int i = 0; i < 512; ++i) assignNetInt(("Fill" + std::to_string(i)).c_str(), 0, 1, i);
  netvarClose();
  std::string out;
  EXPECT_EQ(dacqOn(home_, {"ZIVIDA_SIM=boards=1,trace=16,width=4"}, &out), 3) << out;
  EXPECT_NE(out.find("cannot create or map its NetVar PID_EXEC"), std::string::npos) << out;
  EXPECT_EQ(out.find("Module"), std::string::npos) << "no board was touched: " << out;
  EXPECT_EQ(out.find("Creating Signal Events"), std::string::npos) << out;
}

/* ------------------------------------------------------------------------ */
/* Space                                                                     */
/* ------------------------------------------------------------------------ */

// A run directory on a full tmpfs: no store can be made (the program
// refuses to start, zivida-ctl set fails) and nothing half-made is left;
// with room for the store but not for a spectrum, the spectrum is refused
// and the program runs on.
TEST_F(RunDirFaultTest, AFullFileSystemIsAnErrorNeverASignal) {
  std::string tiny = home_ + "/tiny";
  ASSERT_EQ(mkdir(tiny.c_str(), 0700), 0);
  std::string why;
  if (!mountTmpfs(tiny, "256k", &why)) GTEST_SKIP() << "no tmpfs mount here: " << why;
  std::string out;
  EXPECT_EQ(dacqOn(tiny, {}, &out), 3) << out;
  EXPECT_NE(out.find("Cannot create NetVar store " + tiny + "/netvars: No space left on device"),
            std::string::npos)
      << out;
  EXPECT_EQ(ctlOn(tiny, {"set", "--create", "X", "1"}, &out), 1) << out;
  EXPECT_FALSE(std::filesystem::exists(tiny + "/netvars")) << "nothing half-made";

  std::string small = home_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_TRUE(mountTmpfs(small, "1400k", &why)) << why;
  ASSERT_EQ(dacqOn(small, {"ZIVIDA_SIM=boards=1,trace=16,width=4,seed=9"}, &out), -2) << out;
  EXPECT_EQ(ctlOn(small, {"spectrum", "create", "Big", "1048576"}, &out), 1) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(small + "/spectra/Big")) << "nothing half-made";
  EXPECT_EQ(ctlOn(small, {"spectrum", "create", "Fits", "4096"}), 0);
  // The disk full to the last block: a new variable still has its room.
  fillToTheLastBlock(small);
  EXPECT_EQ(ctlOn(small, {"set", "--create", "NewVariable", "5"}, &out), 0) << out;
  EXPECT_EQ(ctlOn(small, {"get", "NewVariable"}, &out), 0);
  EXPECT_EQ(out, "5\n");
  EXPECT_EQ(ctlOn(small, {"setup"}), 0);
  EXPECT_EQ(ctlOn(small, {"define-spectrum", "Fits 0 0 0 0"}), 0);
  EXPECT_EQ(ctlOn(small, {"terminate"}), 0);
  EXPECT_EQ(extra_.waitExit(10000), 16) << extra_.output();
}

// The pid in dacq.lock is only the hint a second program names: when the
// full file system takes no byte of it, zivida-dacq says so and runs on,
// and the lock (the flock of the directory) still refuses a second one.
TEST_F(RunDirFaultTest, APidThatCannotBeWrittenIsReportedAndTheLockStillHolds) {
  std::string full = home_ + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  std::string why;
  if (!mountTmpfs(full, "1400k", &why)) GTEST_SKIP() << "no tmpfs mount here: " << why;
  // A first run makes the files of the run directory; the disk is then
  // filled to the last block and only dacq.lock must be made anew.
  std::string out;
  const std::vector<std::string> sim = {"ZIVIDA_SIM=boards=1,trace=16,width=4,seed=9"};
  ASSERT_EQ(dacqOn(full, sim, &out), -2) << out;
  ASSERT_EQ(ctlOn(full, {"terminate"}), 0);
  ASSERT_EQ(extra_.waitExit(10000), 16) << extra_.output();
  ASSERT_EQ(unlink((full + "/dacq.lock").c_str()), 0);
  fillToTheLastBlock(full);

  ASSERT_EQ(dacqOn(full, sim, &out), -2) << out;
  EXPECT_NE(out.find("zivida-dacq: cannot write its pid into " + full +
                     "/dacq.lock: No space left on device"),
            std::string::npos)
      << out;
  ChildProcess second;
  ASSERT_TRUE(second.start(kDacq, {}, {"ZIVIDA_HOME=" + full}, home_ + "/second.out"));
  EXPECT_EQ(second.waitExit(10000), 3);
  EXPECT_NE(second.output().find("another zivida-dacq (pid unknown) runs on this run directory"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(ctlOn(full, {"terminate"}), 0);
  EXPECT_EQ(extra_.waitExit(10000), 16) << extra_.output();
}

// A spectrum file cut to nothing while the program fills it: the program
// reports it, releases that spectrum and goes on; another spectrum keeps
// counting.
TEST_F(RunDirFaultTest, ASpectrumShrunkUnderTheProgramIsReleasedNotFatal) {
  ASSERT_TRUE(startReceiver(3, 4, 1));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("Format_Option", 4);
  set("DACQ_HistEnable", 1);
  set("DACQ_TxEnable", 1);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=12,rate=20000"));
  ASSERT_EQ(ctl({"spectrum", "create", "Pattern", "1048576"}), 0);
  ASSERT_EQ(ctl({"spectrum", "create", "Other", "1048576"}), 0);
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}), 0);
  ASSERT_EQ(ctl({"define-spectrum", "Other 1 0 0 0"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(kStatPassOutput, 200, 30000));
  ASSERT_EQ(truncate((home_ + "/spectra/Pattern").c_str(), 0), 0);
  EXPECT_TRUE(dacq_.waitForOutput(
      "Spectrum Pattern was shrunk under the program (its file no longer covers its cells); "
      "released\n", 20000))
      << dacq_.output();
  auto sum = [&](const std::string& name) { return spectrumFileSum(home_ + "/spectra/" + name); };
  uint64_t before = sum("Other");
  EXPECT_TRUE(waitUntil([&] { return sum("Other") > before; }, 20000)) << "Other stopped counting";
  EXPECT_EQ(ctl({"stop"}), 0);
  EXPECT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(10000), 16) << dacq_.output();
  stopReceiver();
}

/* ------------------------------------------------------------------------ */
/* Files removed under a running program; a second program                  */
/* ------------------------------------------------------------------------ */

// rm of the store, the events or the lock file under a running program:
// it notices, says so and ends, and the program started next on the
// directory never runs beside it.
TEST_F(RunDirFaultTest, RemovedFilesEndTheProgramAndNoSecondRunsBesideIt) {
  for (const char* leaf : {"netvars", "events", "dacq.lock"}) {
    SCOPED_TRACE(leaf);
    netvarClose();
    ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=2"));
    std::string out;
    EXPECT_EQ(dacqOn(home_, {}, &out), 3) << "a second program is refused: " << out;
    EXPECT_NE(out.find("another zivida-dacq (pid " + std::to_string(dacq_.pid()) + ") runs"),
              std::string::npos)
        << out;
    ASSERT_EQ(unlink((home_ + "/" + leaf).c_str()), 0);
    int second = dacqOn(home_, {}, &out);
    if (second == -2) {
      EXPECT_FALSE(dacq_.running()) << "two programs on one run directory";
      extra_.signal(SIGTERM);
      extra_.waitExit(10000);
    } else {
      EXPECT_EQ(second, 3) << out;
    }
    EXPECT_EQ(dacq_.waitExit(10000), 1);
    EXPECT_NE(dacq_.output().find(std::string("zivida-dacq: ") + leaf +
                                  " was removed from the run directory"),
              std::string::npos)
        << dacq_.output();
  }
}

/* ------------------------------------------------------------------------ */
/* Clients                                                                   */
/* ------------------------------------------------------------------------ */

class ConcurrentClients : public RunDirFaultTest, public ::testing::WithParamInterface<int> {};

// N clients, each a loop of its own zivida-ctl processes sending actions
// that print a line naming their own text (a definition file that does
// not exist) alternating with an undefined USR2 code: every action ran
// exactly once, with its own code and text, and every client got its own
// action's outcome (exit 1 with the reason, never a time-out).
TEST_P(ConcurrentClients, EveryActionRunsExactlyOnce) {
  const int clients = GetParam();
  const int actions = kSlowdown > 1 ? 60 : 300;
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=8"));
  std::vector<std::unique_ptr<ChildProcess>> loops;
  std::string ctlPath = buildDir() + "/" + kCtl;
  for (int c = 0; c < clients; ++c) {
    const std::string file = "/nonexistent/c" + std::to_string(c) + "-$i";
    std::string script =
        "fail=0; i=0; while [ $i -lt " + std::to_string(actions / 2) +
        " ]; do r=$(\"$0\" --home \"$1\" action usr1 4 " + file +
        " 2>&1); [ $? -eq 1 ] && [ \"${r#*" + file +
        " cannot be opened}\" != \"$r\" ] || fail=$((fail+1)); "
        "r=$(\"$0\" --home \"$1\" action usr2 5 2>&1); [ $? -eq 1 ] && "
        "[ \"${r#*USR2 is undefined}\" != \"$r\" ] || fail=$((fail+1)); "
        "i=$((i+1)); done; echo failures=$fail";
    auto p = std::make_unique<ChildProcess>();
    ASSERT_TRUE(p->start("/bin/sh", {"-c", script, ctlPath, home_}, {},
                         home_ + "/client-" + std::to_string(c) + ".out"));
    loops.push_back(std::move(p));
  }
  for (int c = 0; c < clients; ++c) {
    EXPECT_EQ(loops[c]->waitExit(240000), 0);
    EXPECT_NE(loops[c]->output().find("failures=0\n"), std::string::npos) << loops[c]->output();
  }
  ASSERT_EQ(ctl({"interrupt"}), 0);
  std::string out = dacq_.output();
  EXPECT_EQ(countOf(out, "Undefined action requested SIGUSR2 (5)\n"), clients * actions / 2);
  EXPECT_EQ(countOf(out, "Unable to open spectrum definition file /nonexistent/c"),
            clients * actions / 2);
  for (int c = 0; c < clients; ++c)
    for (int i = 0; i < actions / 2; ++i)
      ASSERT_EQ(countOf(out, "/nonexistent/c" + std::to_string(c) + "-" + std::to_string(i) + "\n"), 1)
          << "client " << c << " action " << i;
  EXPECT_EQ(countOf(out, "Undefined action requested SIGUSR1"), 0) << "a code crossed signals";
}

INSTANTIATE_TEST_SUITE_P(Clients, ConcurrentClients, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Clients"; });

// A client killed between its stores leaves EXEC_Action set with no
// signal on its way: the next client says what happened and how to clear
// it; clear-pending clears it, and actions run again.
TEST_F(RunDirFaultTest, AStalePendingActionIsExplainedAndCleared) {
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=4"));
  ASSERT_EQ(ctl({"set", "EXEC_Action", "9"}), 0);  // as a client that died here
  std::string out;
  EXPECT_EQ(ctl({"--timeout", "0.5", "reset"}, &out), 1);
  EXPECT_NE(out.find("an earlier action is still pending (EXEC_Action 9, EXEC_Signal 0)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("'zivida-ctl clear-pending'"), std::string::npos) << out;
  EXPECT_EQ(countOf(dacq_.output(), "ZIVIDA state now Reset"), 0);
  EXPECT_EQ(ctl({"clear-pending"}, &out), 0);
  EXPECT_EQ(out, "cleared EXEC_Action 9, EXEC_Signal 0\n");
  EXPECT_EQ(ctl({"clear-pending"}, &out), 0);
  EXPECT_EQ(out, "nothing pending\n");
  EXPECT_EQ(ctl({"reset"}), 0);
  EXPECT_EQ(countOf(dacq_.output(), "ZIVIDA state now Reset"), 1);
}

/* ------------------------------------------------------------------------ */
/* Restarts                                                                  */
/* ------------------------------------------------------------------------ */

// Many start and terminate cycles on one run directory: the event slots
// of ended programs are reused, so the last program still answers; the
// log grows by a few lines per cycle only.
TEST_F(RunDirFaultTest, AThousandRestartsOnOneRunDirectory) {
  const int cycles = 1000 / kSlowdown;
  for (int i = 0; i < cycles; ++i) {
    std::string out;
    ASSERT_EQ(dacqOn(home_, {}, &out), -2) << "cycle " << i << ": " << out;
    ASSERT_EQ(ctl({"terminate"}), 0) << "cycle " << i;
    ASSERT_EQ(extra_.waitExit(10000), 16) << "cycle " << i;
  }
  std::string out;
  ASSERT_EQ(dacqOn(home_, {"ZIVIDA_SIM=boards=1,trace=16,width=4"}, &out), -2) << out;
  EXPECT_EQ(ctl({"setup"}), 0);
  EXPECT_EQ(get("DACQ_State"), 1);
  EXPECT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(extra_.waitExit(10000), 16);
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/messages.log").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1024 * (cycles + 1)) << "a few lines per cycle";
  EXPECT_EQ(countOf(readFile(home_ + "/messages.log"), "wait error"), 0);
}

/* ------------------------------------------------------------------------ */
/* Names, text and the files outside the run directory                      */
/* ------------------------------------------------------------------------ */

// Names with control characters or blanks are refused; text printed from
// the store is escaped, so no line of zivida-ctl's output can be forged.
TEST_F(RunDirFaultTest, NamesArePrintableAndTextIsEscaped) {
  for (const std::string& name : {std::string("A\nB"), std::string("A B"), std::string("A\x1b")}) {
    std::string out;
    EXPECT_EQ(ctl({"set", name, "1"}, &out), 2) << out;
    EXPECT_EQ(ctl({"set-string", name, "x"}), 2);
    EXPECT_EQ(ctl({"spectrum", "create", name, "64"}), 2);
  }
  ASSERT_EQ(ctl({"set-string", "--create", "S", "line\nPID_EXEC int 1"}), 0);
  std::string out;
  ASSERT_EQ(ctl({"get", "S"}, &out), 0);
  EXPECT_EQ(out, "line\\nPID_EXEC int 1\n");
  ASSERT_EQ(ctl({"list"}, &out), 0);
  EXPECT_EQ(splitLines(out).size(), 1u) << out;
}

// Raw data storage and replay files must be regular files: a directory,
// a FIFO or a device is refused with a message, nothing hangs.
TEST_F(RunDirFaultTest, RawStorageAndReplayFilesMustBeRegularFiles) {
  std::string dir = scratchDir();
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=6"));
  for (const std::string& path : {dir, fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ASSERT_GE(ctl({"--timeout", "10", "raw-open", path}), 0);
    EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + path + " (0)\n", 10000));
  }
  std::string out = dacq_.output();
  EXPECT_NE(out.find("Raw data storage " + dir + " refused: it is a directory"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Raw data storage " + fifo + " refused: it is a FIFO"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Raw data storage /dev/null refused: it exists and is not a regular file"),
            std::string::npos)
      << out;
  ASSERT_EQ(ctl({"terminate"}), 0);
  dacq_.waitExit(10000);
  for (const std::string& path : {dir, fifo}) {
    std::string text;
    EXPECT_EQ(dacqOn(home_, {"ZIVIDA_SIM=boards=1,trace=16,width=4,replay=" + path}, &text), 3)
        << text;
    EXPECT_NE(text.find("is not a regular file"), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// A member of a group run directory asks the other member's program to
// store raw data over files of that other member: a private file the first
// member cannot even read, the same file through a link the first member
// owns, and the program's own store and log. Each is refused and named in
// the outcome; no file is emptied, written or created beside it.
TEST_F(RunDirFaultTest, AGroupMemberCannotMakeAnotherMembersProgramOverwriteFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run two uids";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  constexpr int kOwner = 64999, kMember = 65534, kGroup = 65534;
  const std::string top = scratchDir(0755);
  const std::string lab = top + "/lab";
  const std::string mine = top + "/owner-private";  // the owner's, closed to the member
  const std::string theirs = top + "/member";       // the member's own folder
  ASSERT_EQ(mkdir(lab.c_str(), 0700), 0);
  ASSERT_EQ(chown(lab.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(chmod(lab.c_str(), 02770), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  const std::string secret = mine + "/results.dat";
  std::ofstream(secret) << "the owner's results";
  ASSERT_EQ(chown(secret.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(chown(mine.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), kMember, kMember), 0);

  // The owner's zivida-dacq on the group directory.
  const std::string id = "--reuid=" + std::to_string(kOwner);
  const std::string gid = "--regid=" + std::to_string(kGroup);
  ChildProcess dacq;
  ASSERT_TRUE(dacq.start("/usr/bin/setpriv",
                         {id, gid, "--clear-groups", buildPath(kDacq)},
                         {"ZIVIDA_HOME=" + lab, "ZIVIDA_SIM=boards=1,trace=16,width=4,rate=1000"},
                         home_ + "/owner-dacq.out"));
  ASSERT_TRUE(dacq.waitForOutput("Data Acquisition now all ready to start\n", 20000))
      << dacq.output();
  auto asMember = [&](std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> full = {"--reuid=" + std::to_string(kMember),
                                     "--regid=" + std::to_string(kGroup), "--clear-groups",
                                     buildPath(kCtl), "--home", lab};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess p;
    EXPECT_TRUE(p.start("/usr/bin/setpriv", full, {}, home_ + "/member-" +
                        std::to_string(++ctlCount_) + ".out"));
    int code = p.waitExit(30000);
    if (out) *out = p.output();
    return code;
  };
  // The member plants a link to the owner's file in a folder of its own.
  ASSERT_EQ(symlink(secret.c_str(), (theirs + "/link.raw").c_str()), 0);
  ASSERT_EQ(lchown((theirs + "/link.raw").c_str(), kMember, kMember), 0);
  std::string logBefore = readFile(lab + "/messages.log");
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {secret, "the file exists; remove it first to write a new one"},
      {theirs + "/link.raw", "it is a symbolic link"},
      {lab + "/netvars", "it is inside the run directory " + lab},
      {lab + "/messages.log", "it is inside the run directory " + lab},
      {lab + "/new.raw", "it is inside the run directory " + lab},
      // A new name in the member's folder: the owner may not write there.
      {theirs + "/new.raw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    ASSERT_GE(asMember({"raw-open", c.path}, &out), 0) << out;
    EXPECT_TRUE(dacq.waitForOutput("Raw data storage on " + c.path + " (0)\n", 10000))
        << dacq.output();
    ASSERT_GE(asMember({"get", "EXEC_ResultText"}, &out), 0);
    if (c.why.empty()) {
      EXPECT_EQ(out, "raw data storage " + c.path + " cannot be created: Permission denied\n");
    } else {
      EXPECT_EQ(out, "raw data storage " + c.path + " refused: " + c.why + "\n");
    }
    ASSERT_GE(asMember({"get", "EXEC_Result"}, &out), 0);
    EXPECT_NE(out, "0\n") << "not done";
  }
  EXPECT_EQ(readFile(secret), "the owner's results");
  struct stat st;
  EXPECT_NE(lstat((secret + ".json").c_str(), &st), 0) << "no record beside the owner's file";
  EXPECT_NE(lstat((lab + "/netvars.json").c_str(), &st), 0);
  EXPECT_NE(lstat((lab + "/new.raw").c_str(), &st), 0);
  EXPECT_NE(lstat((theirs + "/new.raw").c_str(), &st), 0);
  // The store and the log are the program's still: it answers, the log grew.
  std::string out;
  EXPECT_EQ(asMember({"get", "DACQ_State"}, &out), 0) << out;
  EXPECT_EQ(readFile(lab + "/messages.log").compare(0, logBefore.size(), logBefore), 0);
  asMember({"terminate"});
  EXPECT_EQ(dacq.waitExit(20000), 16) << dacq.output();
}

}  // namespace
