/*
 * Finds server paths that would collide by hashing each path's folded form and looking for equal
 * hashes. Keys collect in memory and are written out as a sorted run when there are enough of
 * them; equal neighbours are caught during that write, so check() has to compare only keys of
 * different runs. Each run is read back by file offset through its own small buffer, while new
 * runs are still appended to the same file. The first duplicate ends the call with an Invalid
 * error.
 */
#include "backup/path_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include "backup/messages.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::backup {
namespace {

constexpr size_t kWriteBuffer = 64 << 10;
constexpr size_t kReadBuffer = 4096;

Error duplicate() { return Error(msg::kDuplicate, ErrorKind::Invalid); }

}  // namespace

// One sorted stretch of the scratch file read through its own buffer.
struct PathIndex::Run {
  const fs::Fd* fd;
  uint64_t next;  // file offset of the next unread byte
  uint64_t left;  // keys not yet taken into `current`
  Key current{};
  std::vector<uint8_t> buf;
  size_t pos = 0;

  Result<void> advance() {
    if (pos == buf.size()) {
      // Whole keys only, at most 128 of them: with 10 left it reads 320 bytes, with 1000 left
      // 4096. left must be above zero on entry, or the copy below would take a key from an empty
      // buffer.
      size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBuffer, left * 32));
      want -= want % 32;
      buf.resize(want);
      auto got = fs::readFullAt(fs::current(), *fd, next, reinterpret_cast<char*>(buf.data()), want);
      if (!got) return fail(Error::fromErrno("чтение списка путей", got.error().sysErrno()));
      if (*got != want) return fail(Error::fromErrno("чтение списка путей", EIO));
      next += want;
      pos = 0;
    }
    std::memcpy(current.data(), buf.data() + pos, 32);
    pos += 32;
    --left;
    return {};
  }
};

namespace {

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

PathIndex::Key PathIndex::keyOf(std::string_view serverPath) {
  // ASCII, the common case, is its own normal form, and folds to lower case.
  if (ascii(serverPath)) {
    std::string folded(serverPath);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return sha256(folded);
  }
  return sha256(nfc(caseFold(nfc(serverPath))));
}

// Must give the same key as keyOf(). ASCII is folded in pieces of at most 256 bytes, so a 600-byte
// path enters the hash as 256, 256 and 88 bytes and needs no string of its own.
PathIndex::Key PathIndex::Keys::of(std::string_view serverPath) {
  if (!ascii(serverPath)) {
    hash_.update(folded_.of(serverPath));
    return hash_.finish();
  }
  char lower[256];
  for (size_t at = 0; at < serverPath.size(); at += sizeof lower) {
    const size_t n = std::min(sizeof lower, serverPath.size() - at);
    for (size_t i = 0; i < n; ++i) {
      const char c = serverPath[at + i];
      lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    hash_.update(lower, n);
  }
  return hash_.finish();
}

PathIndex::PathIndex(fs::Fd file) : file_(std::move(file)) {
  // Writes go on at the end of what the file holds.
  auto info = fs::current().fstat(file_);
  offset_ = info ? info->size : 0;
  keys_.reserve(1024);
}

PathIndex::~PathIndex() = default;

Result<void> PathIndex::add(std::string_view serverPath) {
  keys_.push_back(keyer_.of(serverPath));
  if (keys_.size() >= kIndexKeysInMemory) return flush();
  return {};
}

Result<void> PathIndex::flush() {
  if (keys_.empty()) return {};
  std::sort(keys_.begin(), keys_.end());
  const uint64_t start = offset_;
  std::string buf;
  buf.reserve(kWriteBuffer);
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0 && keys_[i] == keys_[i - 1]) return fail(duplicate());
    buf.append(reinterpret_cast<const char*>(keys_[i].data()), 32);
    if (buf.size() >= kWriteBuffer) {
      MX_CHECK(fs::current().writeAll(file_, buf));
      buf.clear();
    }
  }
  MX_CHECK(fs::current().writeAll(file_, buf));
  offset_ += keys_.size() * 32;
  auto run = std::make_unique<Run>(Run{&file_, start, keys_.size()});
  // Loads the run's first key, by which the heap in check() orders the runs.
  MX_CHECK(run->advance());
  runs_.push_back(std::move(run));
  keys_.clear();
  return {};
}

Result<void> PathIndex::check(const Context& ctx) {
  MX_CHECK(flush());
  merged_ = false;
  // A single run had its neighbours compared while it was written.
  if (runs_.size() < 2) return ctx.check();
  merged_ = true;
  // The queue keeps its largest element on top, so the comparison is turned round to bring out the
  // smallest key.
  auto later = [](const Run* a, const Run* b) { return b->current < a->current; };
  std::priority_queue<Run*, std::vector<Run*>, decltype(later)> heap(later);
  for (auto& r : runs_) heap.push(r.get());
  bool havePrevious = false;
  Key previous{};
  while (!heap.empty()) {
    MX_CHECK(ctx.check());
    Run* r = heap.top();
    heap.pop();
    // Keys come out in ascending order over all runs, so equal keys of two runs follow each other
    // directly.
    if (havePrevious && r->current == previous) return fail(duplicate());
    previous = r->current;
    havePrevious = true;
    if (r->left > 0) {
      MX_CHECK(r->advance());
      heap.push(r);
    }
  }
  return {};
}

}  // namespace molvex::backup
