// Helpers of the ZIP tests: running the real tools (Info-ZIP, python3) from
// an argument vector, and small conveniences around the reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zip/zip.h"

namespace molvex::zip::test {

struct ToolRun {
  int status = -1;  // exit code, or -1 after a signal
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// Runs argv[0] (looked up in PATH) with stdin from `input`.
ToolRun run(const std::vector<std::string>& argv, const std::string& input = "");

// python3 -c script args...
ToolRun python(const std::string& script, const std::vector<std::string>& args = {});

// Runs make_fixture.py KIND into dir/KIND.zip and returns the path.
std::string fixture(const std::string& dir, const std::string& kind, const std::vector<std::string>& args = {});

// Python's ZipFile(path).testzip() is None and every entry reads.
void expectPythonAccepts(const std::string& path);
// `unzip -t` reports no errors (optionally only for the named entries).
void expectUnzipAccepts(const std::string& path, const std::vector<std::string>& names = {});

// The per-entry sections of `zipinfo -v`, keyed in order, with the lines
// that depend on the entry's position (offsets, entry numbers) left out.
std::vector<std::vector<std::string>> zipinfoEntries(const std::string& path);

// Writes with a fresh Writer into a new file and closes it.
struct Item {
  std::string name;
  std::string content;
  uint16_t method = kDeflated;
};
void writeZip(const std::string& path, const std::vector<Item>& items);

// Every entry's content through EntryReader (failing the test on errors).
std::vector<std::pair<std::string, std::string>> readAllEntries(const Reader& r);

// Reads an entry to its end in small steps; returns the bytes delivered
// before the stream's error (or end) and the error, if any.
struct Drain {
  std::string data;
  std::optional<Error> error;
};
Drain drain(EntryReader& e, size_t step = 4096);

// A file written through a pipe, with every all-zero chunk left as a hole:
// a sequential writer's 4 GiB of zeros cost no disk. Give fd() to the
// writer, then call finish() to close the pipe and wait for the file.
class SparseSink {
 public:
  explicit SparseSink(const std::string& path);
  ~SparseSink();
  int fd() const { return pipe_[1]; }
  uint64_t finish();  // bytes received

 private:
  int pipe_[2] = {-1, -1};
  int file_ = -1;
  uint64_t total_ = 0;
  std::thread thread_;
};

std::string fileBytes(const std::string& path);
void putFile(const std::string& path, const std::string& bytes);

// A little-endian patch inside a byte string.
void patch16(std::string& s, size_t at, uint16_t v);
void patch32(std::string& s, size_t at, uint32_t v);

}  // namespace molvex::zip::test
