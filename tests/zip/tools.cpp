/*
 * Helpers for the ZIP tests that run outside tools, build and read archives, and load or edit raw
 * bytes. The tool helpers all go through run(), which turns a finished process into a status and
 * its captured output. writeZip() and readAllEntries() use the library's own Writer and Reader
 * instead, so either side can be checked against the outside tools. SparseSink copies a pipe into
 * a file on its own thread, and finish() must return before its byte count and file are final.
 */
#include "zip/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "molvex_test_dirs.h"

#ifndef MOLVEX_PYTHON3
#define MOLVEX_PYTHON3 "python3"
#endif

namespace molvex::zip::test {

namespace {

// Resetting to -1 makes a second call do nothing, which lets SparseSink::finish() run again from
// the destructor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ToolRun run(const std::vector<std::string>& argv, const std::string& input) {
  ToolRun result;
  ProcessOptions options;
  options.stdinData = input;
  options.outputLimit = size_t{1} << 30;  // some tests read whole inflated entries back
  auto r = runProcess(Context::background(), argv, options);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return result;
  }
  // A process killed by a signal gets -1, so it cannot pass for one that exited with 0.
  result.status = r->signal == 0 ? r->exitCode : -1;
  result.out = std::move(r->out);
  result.err = std::move(r->err);
  return result;
}

ToolRun python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{MOLVEX_PYTHON3, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The file is named after kind alone, so a second call with the same dir and kind names the same
// path. The path is returned even when the script fails; the failure is only recorded.
std::string fixture(const std::string& dir, const std::string& kind, const std::vector<std::string>& args) {
  const std::string path = dir + "/" + kind + ".zip";
  std::vector<std::string> argv{MOLVEX_PYTHON3, std::string(MOLVEX_SOURCE_DIR) + "/tests/zip/make_fixture.py", kind,
                                path};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun r = run(argv);
  EXPECT_TRUE(r.ok()) << kind << ": " << r.out << r.err;
  return path;
}

// testzip() looks entries up by name, while the loop reads by ZipInfo, so entries sharing a name
// are each read too.
void expectPythonAccepts(const std::string& path) {
  ToolRun r = python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("testzip: " + bad)
    for i in z.infolist():
        z.read(i)
print("ok")
)",
                     {path});
  EXPECT_TRUE(r.ok()) << r.out << r.err;
}

void expectUnzipAccepts(const std::string& path, const std::vector<std::string>& names) {
  std::vector<std::string> argv{"unzip", "-tq", path};
  argv.insert(argv.end(), names.begin(), names.end());
  ToolRun r = run(argv);
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out << r.err;
}

// Returns the lines of each entry's section, without the text before the first entry. The local
// header offset is left out in both its forms, so an entry's position does not affect the result.
std::vector<std::vector<std::string>> zipinfoEntries(const std::string& path) {
  ToolRun r = run({"zipinfo", "-v", path});
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  std::vector<std::vector<std::string>> entries;
  std::istringstream in(r.out);
  std::string line;
  bool skipNext = false;
  while (std::getline(in, line)) {
    if (line.rfind("Central directory entry #", 0) == 0) {
      entries.emplace_back();
      std::getline(in, line);  // the dashes
      continue;
    }
    if (entries.empty()) continue;
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (line.find("offset of local header from start of archive") != std::string::npos) {
      skipNext = true;  // the hexadecimal form follows on its own line
      continue;
    }
    entries.back().push_back(line);
  }
  return entries;
}

void writeZip(const std::string& path, const std::vector<Item>& items) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  {
    // The inner block destroys the Writer while fd is still open; fd is closed only afterwards.
    Writer w(fd);
    for (const Item& it : items) {
      auto r = w.addEntry({.name = it.name, .method = it.method}, it.content);
      EXPECT_TRUE(r) << r.error().text();
    }
    auto r = w.close();
    EXPECT_TRUE(r) << r.error().text();
  }
  ::close(fd);
}

// An entry that fails is reported and left out, so the result can be shorter than r.entries().
std::vector<std::pair<std::string, std::string>> readAllEntries(const Reader& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : r.entries()) {
    auto s = r.open(e);
    if (!s) {
      ADD_FAILURE() << e.name << ": " << s.error().text();
      continue;
    }
    auto data = s->readAll(SIZE_MAX);
    if (!data) {
      ADD_FAILURE() << e.name << ": " << data.error().text();
      continue;
    }
    out.emplace_back(e.name, *data);
  }
  return out;
}

Drain drain(EntryReader& e, size_t step) {
  Drain d;
  std::string buf(step, '\0');
  for (;;) {
    auto r = e.read(buf.data(), buf.size());
    if (!r) {
      // The bytes read before the error stay in d.data.
      d.error = r.error();
      return d;
    }
    if (*r == 0) return d;
    d.data.append(buf, 0, *r);
  }
}

SparseSink::SparseSink(const std::string& path) {
  file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(file_, 0) << std::strerror(errno);
  EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
  ::fcntl(pipe_[0], F_SETPIPE_SZ, 1 << 20);  // fewer, larger reads; the default works too
  thread_ = std::thread([this] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(pipe_[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Comparing the buffer with itself shifted by one shows that all bytes equal the first,
      // which is zero. For n = 4 bytes 0 to 2 are compared with 1 to 3; for n = 1 the first test
      // decides alone. One nonzero byte makes the whole chunk get written.
      const bool zero = buf[0] == 0 && std::memcmp(buf.data(), buf.data() + 1, static_cast<size_t>(n) - 1) == 0;
      if (zero)
        ::lseek(file_, n, SEEK_CUR);
      else if (::write(file_, buf.data(), static_cast<size_t>(n)) != n)
        ADD_FAILURE() << "sparse sink write";
      total_ += static_cast<uint64_t>(n);
    }
    // A trailing hole needs the length set explicitly.
    if (::ftruncate(file_, static_cast<off_t>(total_)) != 0) ADD_FAILURE() << "sparse sink truncate";
  });
}

// The write end must close first: until then the thread's read() sees no end of input and join()
// would wait forever. The thread uses the other two descriptors, so they close after the join,
// which also makes total_ ready to read.
uint64_t SparseSink::finish() {
  closeFd(pipe_[1]);
  if (thread_.joinable()) thread_.join();
  closeFd(pipe_[0]);
  closeFd(file_);
  return total_;
}

SparseSink::~SparseSink() { finish(); }

// A file that cannot be opened gives an empty string and no test failure.
std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void putFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  EXPECT_TRUE(f.good()) << path;
}

void patch16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Overwrites four bytes in place, low byte first: 0x04034b50 becomes 50 4b 03 04. The caller must
// keep at + 3 inside the string.
void patch32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace molvex::zip::test
