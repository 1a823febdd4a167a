#include "archive/detail/listing.h"

#include <algorithm>
#include <cerrno>

#include "archive/detail/codec.h"
#include "archive/detail/entry_table.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record_view.h"
#include "archive/detail/signatures.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/layer.h"

namespace molvex::archive::detail {

namespace {

// Whether a revision folder holds a name, as its listing showed; unknown
// when the folder was not listed (the readers then look for themselves).
enum class Has : uint8_t { No, Yes, Unknown };

struct Listed {
  uint32_t index = 0;
  Has retention = Has::Unknown;
  Has signatures = Has::Unknown;
};

Error folderError(const std::string& dir, const Error& e) {
  return Error::fromErrno("чтение папки " + goQuote(dir), e.sysErrno());
}

class Lister {
 public:
  Lister(std::string packages, EntryTable& table) : packages_(std::move(packages)), table_(table) {}

  // The names under "packages" in byte order; nothing when it is missing.
  Result<std::vector<std::string>> open() {
    auto folder = fs_.open(packages_, {.folder = true});
    if (!folder) {
      if (folder.error().sysErrno() == ENOENT) return std::vector<std::string>{};
      return fail(folderError(packages_, folder.error()));
    }
    folder_ = std::move(*folder);
    auto names = fs_.listAt(folder_);
    if (!names) return fail(folderError(packages_, names.error()));
    std::sort(names->begin(), names->end());
    return names;
  }

  // The revision folder of name into the table, unless it is not a folder
  // or vanished meanwhile.
  Result<void> read(const std::string& name, std::vector<Listed>& listed) {
    Listed item;
    switch (fast(name, item)) {
      case Outcome::Added:
        listed.push_back(item);
        return {};
      case Outcome::Skipped:
        return {};
      case Outcome::Other:
        break;
    }
    std::optional<Record> r = MX_TRY(readListedRecord(packages_, name));
    if (r) listed.push_back(Listed{table_.add(r->entry), Has::Unknown, Has::Unknown});
    return {};
  }

 private:
  enum class Outcome { Added, Skipped, Other };

  // The common case without a look-up by path or a failing call: the
  // folder opened relative to "packages", its names read once, and a record
  // of the writer's own form read in place.
  Outcome fast(const std::string& name, Listed& item) {
    auto dir = fs_.openAt(folder_, name, {.noFollow = true, .folder = true});
    if (!dir) {
      const int e = dir.error().sysErrno();
      // Not a folder (a link, a file), or gone since the listing.
      if (e == ENOTDIR || e == ELOOP || e == ENOENT) return Outcome::Skipped;
      return Outcome::Other;
    }
    auto names = fs_.listAt(*dir);
    if (!names) return Outcome::Other;
    bool record = false;
    item.retention = item.signatures = Has::No;
    for (const std::string& n : *names) {
      if (n == kEntryFile) record = true;
      if (n == kRetentionFile) item.retention = Has::Yes;
      if (n == kLocalSignaturesDir) item.signatures = Has::Yes;
    }
    if (!record) return Outcome::Other;
    auto fd = fs_.openAt(*dir, std::string(kEntryFile), {.nonBlock = true});
    if (!fd) return Outcome::Other;
    auto st = fs_.fstat(*fd);
    if (!st || st->type != fs::FileType::Regular || st->size > kMaxRecordFile) return Outcome::Other;
    const size_t size = static_cast<size_t>(st->size);
    if (text_.size() < size + 1) text_.resize(size + 1);
    // One read: a regular file gives all of it at once, and asking for a
    // byte more shows its end; anything else is left to readRecord.
    auto n = fs_.read(*fd, text_.data(), size + 1);
    if (!n || *n != size) return Outcome::Other;
    if (!scanRecord(scanner_, std::string_view(text_.data(), size), view_) || !recordAccepted(view_, name))
      return Outcome::Other;
    item.index = table_.add(view_.entry);
    return Outcome::Added;
  }

  fs::FileSystem& fs_ = fs::current();
  const std::string packages_;
  EntryTable& table_;
  fs::Fd folder_;
  json::Scanner scanner_;
  RecordView view_;
  std::string text_;
};

}  // namespace

Result<EntryList> listLiveEntries(const std::string& root, const DestructionMap& destroyed) {
  auto table = std::make_unique<EntryTable>();
  std::vector<Listed> listed;
  {
    Lister lister(path::join({root, kPackagesDir}), *table);
    const std::vector<std::string> names = MX_TRY(lister.open());
    for (const std::string& name : names) {
      if (!isHex64(name) || destroyed.contains(name)) continue;
      MX_CHECK(lister.read(name, listed));
    }
  }
  table->sort();
  // The retention files and local signatures in list order, as List reads
  // them entry by entry.
  std::vector<const Listed*> byIndex(listed.size());
  for (const Listed& l : listed) byIndex[l.index] = &l;
  for (size_t p = 0; p < table->size(); ++p) {
    const uint32_t i = table->at(p);
    const Listed& l = *byIndex[i];
    if (l.retention == Has::No && l.signatures == Has::No) continue;
    const std::string id = table->id(i);
    if (l.retention != Has::No) {
      std::optional<Retention> r = MX_TRY(currentRetention(root, id));
      if (r) table->setRetention(i, *r);
    }
    if (l.signatures != Has::No) {
      std::vector<Document> cards =
          MX_TRY(loadLocalSignatures(path::join({root, kPackagesDir, id}), table->documents(i)));
      table->addLocalSignatures(i, cards);
    }
  }
  return EntryList(std::move(table));
}

}  // namespace molvex::archive::detail
