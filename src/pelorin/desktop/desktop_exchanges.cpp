// The FGIS exchanges of journal rows, one file per row in "exchanges",
// request bodies sealed, the folder kept within its budget.

#include <cerrno>
#include <set>

#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "pelorin/session/data_files.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/wire/message.h"
#include "pelorin/session/support_seal.h"
#include "pelorin/desktop/messages.h"

namespace molvex::pelorin {
namespace {

// One byte more than the budget: a file of exactly kExchangeBudget bytes stays below this limit,
// and a read that reaches it proves the file too large without loading the rest.
constexpr size_t kReadLimit = static_cast<size_t>(kExchangeBudget) + 1;

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The exchange files of the folder in listing order; nothing when the folder
// does not exist.
Result<std::optional<std::vector<std::string>>> listExchangeFiles(const std::string& folder) {
  auto all = fs::current().list(folder);
  if (!all) {
    if (all.error().sysErrno() == ENOENT) return std::optional<std::vector<std::string>>{};
    return fail(Error::fromErrno("чтение папки " + goQuote(folder), all.error().sysErrno()));
  }
  // Entries that isExchangeFile rejects are dropped here, so other things placed in the folder are
  // neither counted against the budget nor deleted by pruning or clearing.
  std::vector<std::string> names;
  for (auto& name : *all)
    if (isExchangeFile(folder, name)) names.push_back(std::move(name));
  return std::optional<std::vector<std::string>>(std::move(names));
}

Result<int64_t> fileSize(const std::string& p) {
  auto st = fs::current().lstat(p);
  if (!st) return fail(Error::fromErrno("размер файла " + goQuote(p), st.error().sysErrno()));
  return static_cast<int64_t>(st->size);
}

// Does no sealing itself. Callers must have run protectExchanges on the pairs first, as both
// saveExchanges and readProtectedExchanges do.
Result<void> writeExchanges(const std::string& p, const std::vector<FGISExchange>& pairs) {
  json::Array list;
  for (const auto& e : pairs) list.emplace_back(exchangeJSON(e));
  return syncDesktopWrite(p, json::Value(std::move(list)));
}

// At most limit bytes. Opened without waiting and checked on the
// descriptor, so a FIFO or device in a file's place fails at once.
Result<std::string> readPrefix(const std::string& p, size_t limit) {
  fs::FileSystem& fs = fs::current();
  fs::Fd fd = MX_TRY(fs.open(p, {.noFollow = true, .nonBlock = true, .regularOnly = true}));
  std::string data;
  char buf[1 << 16];
  // The last read is cut to what remains, so data never exceeds limit; a file that ends sooner
  // stops the loop with a zero-length read.
  while (data.size() < limit) {
    size_t n = MX_TRY(fs.read(fd, buf, std::min(sizeof buf, limit - data.size())));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

}  // namespace

// Hashing gives every id a name of fixed length with no path characters in it, whatever the id
// contains.
std::string exchangeName(const std::string& id) { return sha256Hex(id) + ".json"; }

// The length 69 is 64 hexadecimal digits plus the five characters of ".json". Because lstat does
// not follow links, a symbolic link with a fitting name is not an exchange file.
bool isExchangeFile(const std::string& folder, const std::string& name) {
  if (name.size() != 69 || !name.ends_with(".json")) return false;
  for (size_t i = 0; i < 64; ++i)
    if (!hexDigit(name[i])) return false;
  auto st = fs::current().lstat(path::join({folder, name}));
  return st && st->type == fs::FileType::Regular;
}

// The flag beside the list tells whether protectExchanges had to change anything. If it is true,
// the file on disk still holds the earlier form and the caller decides whether to rewrite it.
Result<std::pair<std::vector<FGISExchange>, bool>> readProtectedExchanges(const std::string& p) {
  const std::string data = MX_TRY(readPrefix(p, kReadLimit));
  json::Value v = MX_TRY(decodeJSON(data, 16));
  if (data.size() >= kReadLimit) return fail(msg::kExchangesTooLarge, ErrorKind::Invalid);
  if (!v.isArray()) return fail(msg::kExchangesNotExchanges, ErrorKind::Corrupt);
  std::vector<FGISExchange> list;
  for (const auto& item : v.asArray()) list.push_back(MX_TRY(exchangeFromJSON(item)));
  const bool changed = MX_TRY(protectExchanges(list));
  return std::pair{std::move(list), changed};
}

std::string Desktop::exchangeDir() const { return path::join({root_, "exchanges"}); }

// Fills exchangeSizes_ from disk, rewrites files whose content still had to be sealed, and then
// prunes. The log_ rows must be loaded before this runs: pruning deletes each indexed file that
// has no row, so an empty log_ would cost them all. A missing folder leaves the index unset, which
// readers take as no exchanges.
Result<void> Desktop::indexExchanges() {
  const std::string folder = exchangeDir();
  auto names = MX_TRY(listExchangeFiles(folder));
  if (!names) return {};
  exchangeSizes_.emplace();
  std::optional<Error> unsealed;
  for (const auto& name : *names) {
    const std::string p = path::join({folder, name});
    auto read = readProtectedExchanges(p);
    Result<void> kept;
    if (!read)
      kept = fail(read.error());
    else if (read->second)
      kept = writeExchanges(p, read->first);
    // A file that cannot be read or rewritten does not stop the loop. It is still indexed with its
    // size, so it counts toward the budget and can be pruned; several such files yield one
    // message.
    if (!kept) unsealed = Error(msg::kExchangesUnsealed);
    (*exchangeSizes_)[name] = MX_TRY(fileSize(p));
  }
  // Pruning runs even after a sealing problem, and both errors are then reported together.
  auto pruned = pruneExchanges(kExchangeBudget);
  std::vector<Error> errors;
  if (unsealed) errors.push_back(*unsealed);
  if (!pruned) errors.push_back(pruned.error());
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

// An empty id or an empty list is a success that writes nothing. The pairs are sealed before the
// write, and saving again for the same id replaces its file. The budget is not enforced here; that
// is the task of pruneExchanges.
Result<void> Desktop::saveExchanges(const std::string& id, std::vector<FGISExchange> pairs) {
  if (id.empty() || pairs.empty()) return {};
  const std::string folder = exchangeDir();
  MX_CHECK(fs::makeDirs(folder, 0700));
  (void)MX_TRY(protectExchanges(pairs));
  const std::string name = exchangeName(id);
  const std::string p = path::join({folder, name});
  MX_CHECK(writeExchanges(p, pairs));
  const int64_t size = MX_TRY(fileSize(p));
  // The index may be unset because the folder was missing at indexing or because ClearJournal
  // reset it.
  if (!exchangeSizes_) exchangeSizes_.emplace();
  (*exchangeSizes_)[name] = size;
  return {};
}

// Walks the rows from the newest and keeps files until one does not fit; that one and the files of
// all older rows go, even small ones. With limit 100 and sizes 60, 50, 10 the first leaves 40, the
// 50 stops the walk, and the 10 is deleted too.
Result<void> Desktop::pruneExchanges(int64_t limit) {
  if (!exchangeSizes_ || exchangeSizes_->empty()) return {};
  std::set<std::string> taken;
  int64_t left = limit;
  for (const auto& row : log_) {
    const std::string name = exchangeName(row.id);
    auto it = exchangeSizes_->find(name);
    // Rows without a file cost nothing, and a repeated id is charged only once.
    if (it == exchangeSizes_->end() || taken.contains(name)) continue;
    if (it->second > left) break;
    taken.insert(name);
    left -= it->second;
  }
  const std::string folder = exchangeDir();
  for (auto it = exchangeSizes_->begin(); it != exchangeSizes_->end();) {
    if (taken.contains(it->first)) {
      ++it;
      continue;
    }
    const std::string p = path::join({folder, it->first});
    // The file goes before its index entry. If the removal fails, the entry stays, so the index
    // still matches the disk and a later pruning can try again.
    MX_CHECK(fs::removeFile(p));
    it = exchangeSizes_->erase(it);
  }
  return {};
}

// The caller holds mu_. An id without an indexed file gives an empty list, not an error, since
// pruning may have removed the file while its row remains. Anything sealed during this read is not
// written back.
Result<std::vector<FGISExchange>> Desktop::readExchangesLocked(const std::string& id) {
  const std::string name = exchangeName(id);
  if (!exchangeSizes_ || !exchangeSizes_->contains(name)) return std::vector<FGISExchange>{};
  auto read = readProtectedExchanges(path::join({exchangeDir(), name}));
  if (!read) return fail(read.error().withText(msg::kExchangesUnreadable));
  return std::move(read->first);
}

// The row must still be in the journal, and an empty id matches none. This keeps "row is gone"
// apart from "row has no exchanges".
Result<std::vector<FGISExchange>> Desktop::GetExchanges(const std::string& id) {
  std::lock_guard lock(mu_);
  bool present = false;
  for (const auto& r : log_) present = present || (!id.empty() && r.id == id);
  if (!present) return fail(msg::kExchangesGone, ErrorKind::NotFound);
  return readExchangesLocked(id);
}

// Refuses while an archive is open or when firstID is not the newest row, so rows the user has not
// seen are not wiped. For an empty journal the expected id is the empty string.
Result<void> Desktop::ClearJournal(const std::string& firstID) {
  std::lock_guard lock(mu_);
  if (archive_) return fail(msg::kExchangesArchiveOpen, ErrorKind::Busy);
  const std::string newest = log_.empty() ? std::string() : log_.front().id;
  if (firstID != newest) return fail(msg::kExchangesChanged, ErrorKind::Busy);
  const std::string folder = exchangeDir();
  // Listed before anything is changed, so a folder that cannot be read leaves the journal as it
  // was.
  auto names = listExchangeFiles(folder);
  if (!names) return fail(names.error().withText(msg::kExchangesFolderUnlisted));
  Result<void> w = moveJournalAsideLocked();
  if (w) w = syncDesktopWrite(path::join({root_, "journal.json"}), json::Value(json::Array{}));
  if (!w) return fail(w.error().withText(msg::kExchangesJournalUncleared));
  // Memory is cleared only once the old journal is aside and the empty one written; until then a
  // failure keeps the rows.
  log_.clear();
  exchangeSizes_.reset();
  logErr_.clear();
  if (*names)
    for (const auto& name : **names) {
      const std::string p = path::join({folder, name});
      // One failed removal does not stop the others. What is left has no row any more, so the
      // pruning in a later indexExchanges tries it again. The call reports an error although the
      // journal itself is already empty.
      if (!fs::removeFile(p)) logErr_ = msg::kExchangesFilesLeft;
    }
  if (!logErr_.empty()) return fail(logErr_);
  return {};
}

}  // namespace molvex::pelorin
