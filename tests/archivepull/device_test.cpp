#include "archivepull/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "platform/fs/layer.h"
#include "support/tempdir.h"

namespace molvex::archivepull {
namespace {

const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class DeviceTest : public ::testing::Test {
 protected:
  molvex::test::TempDir dir;
  std::string seedFile() const { return dir.file(kDeviceSeedFile); }
  std::string error(std::string_view server = "https://lab.example.com") {
    auto d = archiveDevice(dir.path(), server);
    return d ? std::string("<ok>") : d.error().text();
  }
};

TEST_F(DeviceTest, FirstUseWritesTheSeedOnceAndTheTokenStaysTheSame) {
  auto first = archiveDevice(dir.path(), "https://lab.example.com");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(validDeviceToken(first->Token));
  struct stat st {};
  ASSERT_EQ(::stat(seedFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 66);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = molvex::test::readTestFile(seedFile());
  ASSERT_EQ(text.size(), 66u);
  EXPECT_EQ(text.front(), '"');
  EXPECT_EQ(text.back(), '"');
  EXPECT_TRUE(validDeviceToken(text.substr(1, 64)));
  // The seed is the key, never the token.
  EXPECT_EQ(text.find(first->Token), std::string::npos);

  auto second = archiveDevice(dir.path(), "https://lab.example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Token, first->Token);
  EXPECT_EQ(molvex::test::readTestFile(seedFile()), text);
  EXPECT_EQ(second->ComputerName, archiveComputerName());
}

TEST_F(DeviceTest, TokenIsTheHMACOfTheLowerCasedServer) {
  molvex::test::writeTestFile(seedFile(), "\"" + kSeedHex + "\"\n");  // a newline after the string is fine
  auto a = archiveDevice(dir.path(), "https://LAB.example.com");
  auto b = archiveDevice(dir.path(), "https://lab.example.com");
  auto c = archiveDevice(dir.path(), "https://other.example.com");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Token, b->Token);
  EXPECT_NE(a->Token, c->Token);
  std::string seed = hexDecode(kSeedHex).value();
  EXPECT_EQ(b->Token, hexEncode(hmacSha256(seed, "molvex-archive-device-v1:https://lab.example.com")));
}

TEST_F(DeviceTest, DamagedOrForeignSeedFilesAreRefusedAndKept) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"\"" + asciiUpper(kSeedHex) + "\"", "привязка архивного компьютера повреждена"},
      {"\"" + kSeedHex.substr(2) + "\"", "привязка архивного компьютера повреждена"},
      {kSeedHex, "привязка архивного компьютера повреждена"},
      {"\"" + kSeedHex + "\"" + std::string(129 - 66, ' '), "не удалось прочитать привязку архивного компьютера"},
  };
  for (const auto& c : cases) {
    molvex::test::writeTestFile(seedFile(), c.content);
    EXPECT_EQ(error(), c.want) << c.content;
    EXPECT_EQ(molvex::test::readTestFile(seedFile()), c.content);
  }
}

TEST_F(DeviceTest, LinkedSeedIsRefused) {
  molvex::test::writeTestFile(dir.file("real.json"), "\"" + kSeedHex + "\"");
  ASSERT_EQ(::symlink(dir.file("real.json").c_str(), seedFile().c_str()), 0);
  EXPECT_EQ(error(), "не удалось прочитать привязку архивного компьютера");
  ::unlink(seedFile().c_str());
  ASSERT_EQ(::mkdir(seedFile().c_str(), 0700), 0);
  EXPECT_EQ(error(), "не удалось прочитать привязку архивного компьютера");
}

TEST(ComputerNameTest, Cleaning) {
  std::string cyr = std::string(96, 'a') + "жb";  // "ж" begins at byte 96: kept whole
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"lab\tpc", "lab pc"},
      {"  lab-pc \n", "lab-pc"},
      {std::string(120, 'x'), std::string(97, 'x')},
      {cyr, std::string(96, 'a') + "ж"},
      {"", "Архивный компьютер"},
      {"\t \x01", "Архивный компьютер"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanComputerName(c.raw), c.want) << c.raw;
}

// The first use's seed write through each failing step, and a power cut
// after each: no seed file or the whole one, never a temporary left; a
// failure gives the saving error and the next use creates the seed; a seed
// whose token was handed out survives the power cut, as the server knows
// the computer by it.
TEST_F(DeviceTest, SeedFaultTableLeavesNoSeedOrAWholeOne) {
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int err;
    const char* match;
  } cells[] = {
      {"write", fs::Call::Write, ENOSPC, "/.write-"},
      {"fsync", fs::Call::Sync, EIO, "/.write-"},
      {"rename", fs::Call::Rename, EACCES, "/archive-device.json"},
      {"folder flush", fs::Call::SyncFolder, EIO, ""},
      {"unflushed data dropped", std::nullopt, 0, ""},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    ::unlink(seedFile().c_str());
    Result<Device> r;
    {
      molvex::test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, 1, c.err, c.match);
      r = archiveDevice(dir.path(), "https://lab.example.com");
      if (c.call) {
        EXPECT_EQ(faults.fired(), 1);
      }
      faults.dropUnflushed();
    }
    if (c.call) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "не удалось сохранить привязку архивного компьютера");
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    struct stat st {};
    if (::lstat(seedFile().c_str(), &st) == 0) {
      EXPECT_EQ(st.st_size, 66);
      auto again = archiveDevice(dir.path(), "https://lab.example.com");
      ASSERT_TRUE(again) << again.error().text();
      if (r) {
        EXPECT_EQ(again->Token, r->Token);
      }
    } else {
      EXPECT_EQ(errno, ENOENT);
      EXPECT_FALSE(r);
      EXPECT_TRUE(archiveDevice(dir.path(), "https://lab.example.com"));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".write-")) << e.path();
  }
}

}  // namespace
}  // namespace molvex::archivepull
