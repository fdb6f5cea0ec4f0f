#include "base/fs.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ferrow {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrow-fs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FsTest, WriteFilePartsWritesTheConcatenationAndKeepsTheMode) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(fs::WriteFile(p, "old content that is longer", 0600));
  // More parts than one gathered write takes, empty ones among them.
  std::vector<std::string> owned;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    owned.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    want += owned.back();
  }
  std::vector<std::string_view> parts(owned.begin(), owned.end());
  ASSERT_TRUE(fs::WriteFileParts(p, parts, 0644));
  EXPECT_EQ(*fs::ReadFile(p), want);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FsTest, ReadFileOfExactSizeAndEmptyFiles) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{1} << 20}) {
    std::string p = dir_ + "/r" + std::to_string(n);
    std::string data(n, 'x');
    ASSERT_TRUE(fs::WriteFile(p, data, 0644));
    auto r = fs::ReadFile(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
  }
}

// A bounded read refuses a file above its bound, by the size the file
// shows before it reads or, for a file that shows less than it holds (as
// it does when it grows during the read), when the read passes the bound.
TEST_F(FsTest, BoundedReadRefusesLargerFiles) {
  std::string p = dir_ + "/b";
  ASSERT_TRUE(fs::WriteFile(p, std::string(100, 'x'), 0644));
  struct Case {
    std::string path;
    size_t max;
    bool ok;
  } cases[] = {
      {p, 100, true},
      {p, 1000, true},
      {p, 99, false},
      {p, 0, false},
      // Its size reads 0, its text is longer than 100 bytes.
      {"/proc/self/status", 100, false},
      {"/proc/self/status", 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " at " + std::to_string(c.max));
    auto r = fs::ReadFile(c.path, c.max);
    ASSERT_EQ(bool(r), c.ok) << (r ? "read " + std::to_string(r->size()) + " bytes" : r.error().message());
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::kResourceExhausted));
      EXPECT_EQ(r.error().message(),
                "read " + c.path + ": file too large: more than " + std::to_string(c.max) + " bytes");
    }
  }
}

// Other threads create files and start children while a file is written:
// the write must never change the process umask, even for a moment. A child
// process that dies at its first umask call shows it (a test of the race
// itself would only catch it now and then); the new file still gets the
// mode less the umask, the kernel applying it.
TEST_F(FsTest, WriteFileAtomicNeverChangesTheUmaskAndAppliesIt) {
  std::string fresh = dir_ + "/fresh", old = dir_ + "/old";
  ASSERT_TRUE(fs::WriteFile(old, "x", 0604));
  ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::umask(027);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_umask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    if (!fs::WriteFileAtomic(fresh, "new", 0666)) ::_exit(4);
    if (!fs::WriteFileAtomic(old, "again", 0600)) ::_exit(5);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(st)) << "the write called umask (killed by signal " << WTERMSIG(st) << ")";
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  struct stat sb {};
  ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);  // 0666 less the umask 027
  EXPECT_EQ(*fs::ReadFile(fresh), "new");
  ASSERT_EQ(::stat(old.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0604u);  // an existing file keeps its mode
  EXPECT_EQ(*fs::ReadFile(old), "again");
}

}  // namespace
}  // namespace ferrow
