#include "backup/copy_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backup/detail/item_codecs.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "support/tempdir.h"

namespace molvex::backup {
namespace {

constexpr int64_t kMtime = 1'700'000'000;

class LocalHashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.file("d").c_str(), 0700), 0);
    root_.emplace(fs::Root::open(dir_.path()).value());
  }
  // A file of the copy with the listed time; its item.
  FileItem put(const std::string& rel, const std::string& content) {
    test::writeTestFile(dir_.file(rel), content);
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, dir_.file(rel).c_str(), times, 0), 0);
    return {rel, static_cast<int64_t>(content.size()), kMtime};
  }
  test::TempDir dir_;
  std::optional<fs::Root> root_;
};

// A read that fails halfway through a large file leaves nothing of it in
// the hasher: the next file checked is judged by its own digest.
TEST_F(LocalHashesTest, AFailedReadLeavesTheNextFileItsOwnDigest) {
  const std::string large((1 << 20) + 10, 'L'), small = "small file";
  const FileItem big = put("d/big", large), next = put("d/next", small);
  CopyTarget target(*root_);
  LocalHashes hashes(Context::background(), target);
  test::FaultFileSystem faults;
  {
    fs::ScopedFileSystem scoped(faults);
    faults.failCall(fs::Call::Read, 2, EIO, "big");
    auto failed = hashes.matches(big, sha256(large), {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().sysErrno(), EIO);
  }
  EXPECT_EQ(hashes.matches(next, sha256(small), {}).value(), true);
  EXPECT_EQ(hashes.matches(big, sha256(large), {}).value(), true);
  EXPECT_EQ(hashes.matches(next, sha256("other"), {}).value(), false);
}

// The one-file form takes the server's digest as text: only lower-case
// hex names a digest.
TEST_F(LocalHashesTest, OnlyALowerCaseDigestMatches) {
  const FileItem f = put("d/f", "content");
  const std::string hex = sha256Hex("content");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CopyTarget target(*root_);
  struct Case {
    std::string sha256;
    bool matches;
  } cases[] = {{hex, true}, {upper, false}, {hex.substr(1), false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256);
    EXPECT_EQ(matchesLocalHash(Context::background(), target, {f.path, f.size, f.mtime, c.sha256}, {}).value(),
              c.matches);
  }
}

}  // namespace
}  // namespace molvex::backup
