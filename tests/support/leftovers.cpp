#include "support/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>

namespace molvex::test {

namespace stdfs = std::filesystem;

void age(const std::string& p, double hours) {
  const time_t then = ::time(nullptr) - static_cast<time_t>(hours * 3600);
  struct timeval tv[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

void ageTree(const std::string& p, double hours) {
  std::error_code ec;
  if (stdfs::is_directory(stdfs::symlink_status(p, ec)))
    for (const auto& e : stdfs::directory_iterator(p, ec)) ageTree(e.path().string(), hours);
  age(p, hours);
}

bool present(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(folder + "/" + n);
  }
  return out;
}

OutsideLock::OutsideLock(const std::string& path)
    : child_({"/usr/bin/flock", "-o", path, "/bin/sh", "-c", "echo locked; exec sleep 60"}) {
  EXPECT_EQ(child_.readLine(), "locked");
}

}  // namespace molvex::test
