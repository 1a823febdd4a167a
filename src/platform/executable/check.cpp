/*
 * Opens a candidate once and judges it through that one descriptor, so the type check and the
 * reads concern the same file even if the path is replaced meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/executable/executable.h"

namespace molvex::executable {
namespace {

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread may return less than asked, so the loop goes on until n bytes or the end of the file. At
// the end the string is cut to what came, so callers must check its size.
Result<std::string> readAt(int fd, const std::string& path, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::fromErrno("чтение \"" + path + "\"", errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

#ifdef MOLVEX_TEST_BUILD
// The test machine's own format: a 64-bit ELF file for this processor.
Verdict judgeELF(std::string_view h) {
  if (h.size() < 20 ||
      h.substr(0, 4) !=
          "\x7f"
          "ELF" ||
      h[4] != 2)
    return Verdict::NotExecutable;
  // The two bytes are read as little-endian: 3E 00 gives 62. The cast to uint8_t keeps a byte such
  // as B7 from being sign-extended.
  const unsigned machine = unsigned(uint8_t(h[18])) | (unsigned(uint8_t(h[19])) << 8);
#if defined(__x86_64__)
  const unsigned own = 62;  // EM_X86_64
#elif defined(__aarch64__)
  const unsigned own = 183;  // EM_AARCH64
#else
  const unsigned own = 0;
#endif
  return machine == own ? Verdict::Accepted : Verdict::MissingArchitecture;
}
#endif

}  // namespace

Result<Verdict> checkInstallable(const std::string& path) {
  int raw;
  // O_NOFOLLOW makes a symbolic link at the end of the path an open error, and O_NONBLOCK keeps a
  // FIFO without a writer from stalling the open before the regular-file test can refuse it.
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(Error::fromErrno("открытие \"" + path + "\"", errno));
  File file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::fromErrno("чтение сведений о \"" + path + "\"", errno));
  if (!S_ISREG(st.st_mode)) return Verdict::NotExecutable;
#ifdef MOLVEX_TEST_BUILD
  return judgeELF(MX_TRY(readAt(file.get(), path, 0, 20)));
#else
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto cpus = MX_TRY(
      universalArchitectures([&](uint64_t offset, size_t n) { return readAt(file.get(), path, offset, n); }, size));
  return judgeUniversal(cpus);
#endif
}

}  // namespace molvex::executable
