// A fresh private folder per test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace molvex::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a file for a test fixture (0600), creating nothing else.
void writeTestFile(const std::string& path, const std::string& data);
std::string readTestFile(const std::string& path);

}  // namespace molvex::test
