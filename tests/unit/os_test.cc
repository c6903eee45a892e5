// The OS layer over temp trees: confinement of openBeneath, file times at both ends of the range,
// directory listings, and children that are clean when they start and gone when their owner goes.
#include "base/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tidefold {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Everything a child wrote, until its output ends (within 10 s: a pipe whose write end stays open
// somewhere never ends).
std::string collect(ChildProcess& child) {
  std::string out;
  char buf[4096];
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (ssize_t n = 0; (n = child.readOnce(buf, sizeof buf)) != 0;) {
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "the output did not end; so far: " << out;
      break;
    }
    pollfd p{child.output(), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
  child.reap(true);
  return out;
}

TEST(RelBeneath, JoinsBelowWhateverTheFirstCharacter) {
  const struct {
    std::string rel, want;
  } cases[] = {{"a/b", "a/b"},   {"/a/b", "a/b"},  {"//a/./b/", "a/b"}, {"", "."},
               {"/", "."},       {".", "."},       {"\\/x", "\\/x"},    {"/../x", "x"},
               {"../x", "../x"}, {"a/../..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(relBeneath(c.rel), c.want) << c.rel;
}

// A directory "dir" that confines, and things around it.
class Beneath : public ::testing::Test {
 protected:
  Beneath() {
    const std::string t = tmp.str();
    test::writeFile(t + "/dir/f", "inside");
    test::writeFile(t + "/dir/sub/g", "sub");
    test::writeFile(t + "/outside", "secret");
    test::writeFile(t + "/outdir/x", "secret2");
    fs::create_symlink("f", t + "/dir/rel-link");
    fs::create_symlink(t + "/dir/f", t + "/dir/abs-link");
    fs::create_symlink(t + "/outside", t + "/dir/out-link");
    fs::create_symlink("../outside", t + "/dir/rel-out");
    fs::create_symlink("../dir/f", t + "/dir/roundtrip");
    fs::create_symlink(t + "/dir/sub", t + "/dir/abs-sub");
    fs::create_symlink(t + "/outdir", t + "/dir/out-dir");
    fs::create_symlink("missing", t + "/dir/dangling");
    dir.reset(::open((t + "/dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  test::TempDir tmp;
  UniqueFd dir;
};

TEST_F(Beneath, OpensOnlyWhatLandsInside) {
  constexpr int kCreate = O_RDWR | O_CREAT | O_NOFOLLOW;
  const struct {
    std::string rel;
    int flags;
    Links links;
    int wantErr;          // 0: opened
    std::string content;  // read from the opened file
    std::string made;     // a path below tmp that exists afterwards ("!" in front: does not)
  } cases[] = {
      {"f", O_RDONLY, Links::landInside, 0, "inside", ""},
      {"/f", O_RDONLY, Links::landInside, 0, "inside", ""},
      {"sub/../f", O_RDONLY, Links::landInside, 0, "inside", ""},
      {"/etc/hostname", O_RDONLY, Links::landInside, ENOENT, "", ""},
      {"../outside", O_RDONLY, Links::landInside, EXDEV, "", ""},
      {"rel-link", O_RDONLY, Links::landInside, 0, "inside", ""},
      {"abs-link", O_RDONLY, Links::landInside, 0, "inside", ""},
      {"roundtrip", O_RDONLY, Links::landInside, 0, "inside", ""},
      {"abs-sub/g", O_RDONLY, Links::landInside, 0, "sub", ""},
      {"out-link", O_RDONLY, Links::landInside, EXDEV, "", ""},
      {"rel-out", O_RDONLY, Links::landInside, EXDEV, "", ""},
      {"out-dir/x", O_RDONLY, Links::landInside, EXDEV, "", ""},
      {"rel-link", O_RDONLY | O_NOFOLLOW, Links::landInside, ELOOP, "", ""},
      {"abs-link", O_RDONLY | O_NOFOLLOW, Links::landInside, ELOOP, "", ""},
      {"rel-link", O_RDONLY, Links::refuse, ELOOP, "", ""},
      {"abs-sub/g", O_RDONLY, Links::refuse, ELOOP, "", ""},
      {"missing", O_RDONLY, Links::landInside, ENOENT, "", ""},
      {"dangling", O_RDONLY, Links::landInside, ENOENT, "", ""},
      {"f\0x"s, O_RDONLY, Links::landInside, EINVAL, "", ""},
      // Creating, as a restore does: never through a link in the last element.
      {"new1", kCreate, Links::landInside, 0, "", "dir/new1"},
      {"abs-sub/new2", kCreate, Links::landInside, 0, "", "dir/sub/new2"},
      {"f", kCreate, Links::landInside, 0, "inside", ""},
      {"out-dir/new3", kCreate, Links::landInside, EXDEV, "", "!outdir/new3"},
      {"out-link", kCreate, Links::landInside, ELOOP, "", ""},
      {"abs-link", kCreate, Links::landInside, ELOOP, "", ""},
      {"dangling", kCreate, Links::landInside, ELOOP, "", "!dir/missing"},
      {"../new4", kCreate, Links::landInside, EXDEV, "", "!new4"},
  };
  for (const auto& c : cases) {
    auto got = openBeneath(dir.get(), c.rel, c.flags, 0666, c.links);
    if (c.wantErr != 0) {
      ASSERT_FALSE(got.ok()) << c.rel;
      EXPECT_EQ(got.error().sysErrno, c.wantErr) << c.rel << ": " << got.error().message;
    } else {
      ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error().message;
      EXPECT_EQ(test::readFd(got.value().get()), c.content) << c.rel;
    }
    if (!c.made.empty()) {
      const bool absent = c.made[0] == '!';
      EXPECT_EQ(fs::exists(tmp.path() / c.made.substr(absent ? 1 : 0)), !absent) << c.rel;
    }
  }
  EXPECT_EQ(test::readFile(tmp.path() / "outside"), "secret");
  EXPECT_EQ(fs::status(tmp.path() / "dir/new1").permissions() & fs::perms::others_exec,
            fs::perms::none);
}

TEST_F(Beneath, TheDirectoryItself) {
  for (const char* rel : {"", "/", "."}) {
    auto got = openBeneath(dir.get(), rel, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(got.ok()) << rel;
    auto st = statFd(got.value().get());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value().kind, FileKind::directory);
  }
}

TEST_F(Beneath, OnlyRegularFilesAndDirectoriesAreOpenedForReading) {
  ASSERT_EQ(::mkfifo((tmp.str() + "/dir/fifo").c_str(), 0644), 0);
  const struct {
    const char* rel;
    FileKind kind;
    bool readable;
  } cases[] = {{"f", FileKind::regular, true},
               {"sub", FileKind::directory, true},
               {"fifo", FileKind::other, false}};
  for (const auto& c : cases) {
    auto got = openBeneath(dir.get(), c.rel, O_PATH);
    ASSERT_TRUE(got.ok()) << c.rel;
    UniqueFd fd = std::move(got.value());
    auto st = statFd(fd.get());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value().kind, c.kind) << c.rel;
    // A FIFO opened for reading would block right here.
    EXPECT_EQ(openForReading(fd, st.value().kind), 0) << c.rel;
    EXPECT_EQ((::fcntl(fd.get(), F_GETFL) & O_PATH) == 0, c.readable) << c.rel;
  }
}

TEST(StatFd, TimesAtBothEndsOfTheRange) {
  // ext4 keeps 1901..2446; tmpfs keeps anything.
  const test::ScopedEnv tmpdir("TMPDIR", fs::is_directory("/dev/shm") ? "/dev/shm" : nullptr);
  const test::TempDir t;
  const FileTime cases[] = {{10413792000, 999999999},  // 2300-01-01
                            {-11676096000, 1},         // 1600-01-01
                            {-1, 500000000},           // half a second before 1970
                            {0, 0}};
  int kept = 0;
  for (const FileTime& want : cases) {
    const std::string p = t.str() + "/f";
    test::writeFile(p, "12345");
    const timespec ts[2] = {{want.sec, want.nsec}, {want.sec, want.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    const UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
    auto st = statFd(fd.get());
    ASSERT_TRUE(st.ok());
    struct stat raw {};
    ASSERT_EQ(::stat(p.c_str(), &raw), 0);
    if (raw.st_mtim.tv_sec != want.sec) continue;  // the file system clamps this one
    ++kept;
    EXPECT_EQ(st.value().modTime, want);
    EXPECT_EQ(st.value().size, 5);
    EXPECT_EQ(st.value().kind, FileKind::regular);
  }
  EXPECT_GE(kept, 3);
  // Order is the instants' order, also across the ends of a 64-bit nanosecond count.
  EXPECT_LT((FileTime{-11676096000, 0}), (FileTime{-1, 999999999}));
  EXPECT_LT((FileTime{-1, 999999999}), (FileTime{0, 0}));
  EXPECT_LT((FileTime{9223372036, 854775807}), (FileTime{10413792000, 0}));
  EXPECT_NE((FileTime{-11676096000, 0}), (FileTime{-11676096000 + 18446744073, 709551616}));
}

TEST(DirListing, EveryEntryWithItsKind) {
  const test::TempDir t;
  test::writeFile(t.path() / "file", "x");
  fs::create_directories(t.path() / "dir");
  fs::create_symlink("dir", t.path() / "link");
  ASSERT_EQ(::mkfifo((t.str() + "/fifo").c_str(), 0644), 0);
  // More than one read's worth of records.
  for (int i = 0; i < 1500; ++i) fs::create_directories(t.path() / std::to_string(i));
  const UniqueFd fd(::open(t.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const bool directoriesOnly : {false, true}) {
    DirListing listing(directoriesOnly);
    for (int round = 0; round < 2; ++round) {
      ::lseek(fd.get(), 0, SEEK_SET);
      EXPECT_FALSE(listing.read(fd.get()).has_value());
      std::vector<std::string> seen;
      for (const auto& e : listing.entries()) {
        const std::string name = listing.name(e);
        seen.push_back(name);
        const FileKind want = name == "file"   ? FileKind::regular
                              : name == "link" ? FileKind::symlink
                              : name == "fifo" ? FileKind::other
                                               : FileKind::directory;
        EXPECT_EQ(e.kind, want) << name;
      }
      // The directories only: "dir" and the 1500 numbered ones.
      EXPECT_EQ(seen.size(), directoriesOnly ? 1501U : 1504U);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "."), 0);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), ".."), 0);
    }
  }
}

TEST(Spawn, OneStreamEmptyStdinAndTheDescriptorHandedOver) {
  const test::TempDir t;
  test::writeFile(t.path() / "passed", "handed over\n");
  const UniqueFd passed(::open((t.str() + "/passed").c_str(), O_RDONLY | O_CLOEXEC));
  auto child = spawnCaptured({"sh", "-c",
                              "printf 'out '; printf 'err ' >&2; printf '%s ' \"$0\" \"$1\"; cat; "
                              "cat /dev/fd/3",
                              "arg 0", "arg 1"},
                             passed.get());
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ(collect(child.value()), "out err arg 0 arg 1 handed over\n");
}

TEST(Spawn, CleanStateInTheChild) {
  // What the calling thread blocks or ignores, and descriptors without close-on-exec, stay here.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldTerm {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(stray, 57), 0);

  auto child = spawnCaptured({"sh", "-c",
                              "grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                              "for n in 3 4 57; do [ -e /dev/fd/$n ] && echo fd $n; done; exit 0"});
  ::close(57);
  ::close(stray);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.ok());
  const std::string got = collect(child.value());
  EXPECT_EQ(got, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A child starts from a table of its own that holds none of our descriptors, not from a copy of
// all of them (which it would close again at exec: a cost that grows with every connection).
TEST(Spawn, TheChildGetsNoCopyOfOurDescriptors) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < 300; ++i) held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.back());
  auto child = spawnCaptured({"sh", "-c", "exec grep FDSize /proc/self/status"});
  ASSERT_TRUE(child.ok());
  // The kernel's smallest table; a copy of ours would have room for at least 512.
  EXPECT_EQ(collect(child.value()), "FDSize:\t64\n");
}

// More children starting at once than there are descriptors kept to start them through: each
// gets its own arguments, its own file handed over and all of its output, and every output ends.
TEST(Spawn, ManyAtOnceEachGetsItsOwn) {
  const test::TempDir t;
  constexpr int kThreads = 12;
  constexpr int kEach = 20;
  for (int i = 0; i < kThreads; ++i) {
    test::writeFile(t.path() / std::to_string(i), "file " + std::to_string(i) + "\n");
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      const std::string want = std::string(n).append("\nfile ").append(n).append("\n");
      const UniqueFd passed(::open((t.str() + "/" + n).c_str(), O_RDONLY | O_CLOEXEC));
      for (int k = 0; k < kEach; ++k) {
        auto child = spawnCaptured({"sh", "-c", "echo \"$0\"; cat /dev/fd/3", n}, passed.get());
        if (!child.ok() || collect(child.value()) != want) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(test::noChildren());
}

TEST(Spawn, FailuresCarryTheirErrno) {
  auto missing = spawnCaptured({"tidefold-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sysErrno, ENOENT);
  EXPECT_EQ(missing.error().message, "spawn tidefold-no-such-program: no such file or directory");
  auto nul = spawnCaptured({"echo", "a\0b"s});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().sysErrno, EINVAL);
  EXPECT_FALSE(spawnCaptured({}).ok());
}

// The program is searched for on PATH as execvp does: a file there that may not be run sends the
// search on, and is the failure when nothing else is found.
TEST(Spawn, TheSearchOnPath) {
  const test::TempDir t;
  const std::string locked = t.str() + "/locked";
  const std::string open = t.str() + "/open";
  test::writeFile(locked + "/tf-prog", "#!/bin/sh\necho locked\n");
  test::writeScript(open + "/tf-prog", "echo open");
  const struct {
    std::string path;
    int err;  // 0: runs and prints "open"
  } cases[] = {
      {locked + ":" + open, 0},
      {t.str() + "/missing:" + open, 0},
      {locked, EACCES},
      {locked + ":" + t.str() + "/missing", EACCES},
      {t.str() + "/missing", ENOENT},
  };
  for (const auto& c : cases) {
    const test::ScopedEnv path("PATH", c.path.c_str());
    auto child = spawnCaptured({"tf-prog"});
    if (c.err != 0) {
      ASSERT_FALSE(child.ok()) << c.path;
      EXPECT_EQ(child.error().sysErrno, c.err) << c.path;
      continue;
    }
    ASSERT_TRUE(child.ok()) << c.path << ": " << child.error().message;
    EXPECT_EQ(collect(child.value()), "open\n") << c.path;
  }
  // A name with a "/" is not searched for.
  auto direct = spawnCaptured({open + "/tf-prog"});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(collect(direct.value()), "open\n");
  EXPECT_TRUE(test::noChildren());
}

TEST(Spawn, TheOwnerTakesItsChildAlong) {
  const std::size_t fds = test::openFdCount();
  pid_t pid = -1;
  {
    auto child = spawnCaptured({"sleep", "30"});
    ASSERT_TRUE(child.ok());
    // Moved, not killed.
    ChildProcess owner = std::move(child.value());
    pid = owner.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(owner.reap(false));
  }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(test::noChildren());
  EXPECT_EQ(test::openFdCount(), fds);
}

}  // namespace
}  // namespace tidefold
