// Saving the journal as a ".mlog" file and opening one as a read-only
// archive beside the live journal.
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "pelorin/session/data_files.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/journal_archive.h"
#include "platform/fs/layer.h"
#include "pelorin/desktop/messages.h"

namespace molvex::pelorin {

namespace {

// The suggestion uses local time, with hyphens where a clock has colons. With a four-digit year it
// is 39 characters, so it fits buf with its terminator.
std::string proposedName() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Molvex-Pelorin-%Y-%m-%d_%H-%M-%S.mlog", &tm);
  return buf;
}

// Only the last path component and its last dot count, in either letter case: "a.MLOG" passes,
// while "a.mlog.txt" and a plain file inside a folder called "x.mlog" do not.
bool hasMlogExtension(const std::string& path) {
  std::string name = path::base(path);
  size_t dot = name.rfind('.');
  return dot != std::string::npos && equalFoldASCII(std::string_view(name).substr(dot), ".mlog");
}

}  // namespace

// Holds mu_ from the first row to the last, so the rows and the exchange files read for them
// belong to one state of the journal. ClearJournal takes the same lock and cannot delete files
// halfway through.
Result<json::Array> Desktop::snapshotJournal() {
  std::lock_guard lock(mu_);
  if (log_.empty()) return fail("Журнал пока пуст", ErrorKind::Invalid);
  if (log_.size() > kArchiveMaxRows) return fail("Слишком много записей для одного файла журнала", ErrorKind::Invalid);
  json::Array records;
  records.reserve(log_.size());
  for (const DesktopEntry& row : log_) {
    // A row without a stored exchange yields an empty list and is still exported. A file that
    // exists but cannot be read fails the whole export, so no archive silently lacks data.
    auto pairs = readExchangesLocked(row.id);
    if (!pairs) return fail(pairs.error().withText("Не удалось прочитать сохранённый обмен с ФГИС"));
    records.emplace_back(archiveRecord(row, *pairs));
  }
  return records;
}

// The dialog runs before the snapshot and without mu_, so the journal keeps working while it is
// open, and rows added meanwhile are included. An empty path from the dialog ends the call as a
// success with an empty string.
Result<std::string> Desktop::ExportJournal(const Context& ctx) {
  if (!journalDialogs_.Save) return fail(msg::kArchiveNoDialog, ErrorKind::Unsupported);
  std::string target = MX_TRY(journalDialogs_.Save(ctx, proposedName()));
  if (target.empty()) return std::string();
  // The dialog answered for the name as typed, not for the extended one: "journal" becomes
  // "journal.mlog", which may already exist. Only ENOENT lets the export go on; lstat also reports
  // a dangling link as present.
  if (!hasMlogExtension(target)) {
    target += ".mlog";
    auto present = fs::current().lstat(target);
    if (present || present.error().sysErrno() != ENOENT)
      return fail("Файл с расширением .mlog уже существует или недоступен. Выберите другое имя", ErrorKind::Exists);
  }
  json::Array records = MX_TRY(snapshotJournal());
  std::string data = MX_TRY(encodeArchive(records));
  MX_CHECK(writeDurable(target, data,
                        {.prefix = ".molvex-",
                         .kind = fs::StageKind::File,
                         .suffix = ".tmp",
                         .randomChars = 10,
                         .chars = fs::NameChars::Digits}));
  return path::base(target);
}

Result<std::optional<json::Value>> Desktop::ImportJournal(const Context& ctx) {
  if (!journalDialogs_.Open) return fail(msg::kArchiveNoDialog, ErrorKind::Unsupported);
  std::string source = MX_TRY(journalDialogs_.Open(ctx));
  if (source.empty()) return std::optional<json::Value>{};
  // Opened without waiting and checked on the descriptor: a FIFO or device
  // chosen in the dialog is refused at once.
  fs::FileSystem& fs = fs::current();
  auto fd = fs.open(source, {.nonBlock = true});
  if (!fd) return fail(Error::fromErrno(goQuote(source), fd.error().sysErrno()));
  auto st = MX_TRY(fs.fstat(*fd));
  if (st.type != fs::FileType::Regular || st.size > kArchiveMaxBytes) return fail(errInvalidArchive);
  auto read = fs::readAll(fs, *fd, kArchiveMaxBytes);
  // The file can grow between fstat and the read, so readAll gets the same limit again, and its
  // Invalid error is reported like an oversized file. Other read errors keep their own text.
  if (!read && read.error().isKind(ErrorKind::Invalid)) return fail(errInvalidArchive);
  std::string data = MX_TRY(std::move(read));
  auto archive = std::make_shared<JournalArchive>(MX_TRY(decodeArchive(data)));
  archive->name = path::base(source);
  json::Value view = archive->view();
  // The archive is decoded and its view built before the lock is taken. A failed import therefore
  // leaves a previously opened archive in place, and a good one replaces it in a single step.
  std::lock_guard lock(mu_);
  archive_ = std::move(archive);
  return std::optional<json::Value>(std::move(view));
}

// Looks only in the open archive, never in the live journal, and returns a copy, so the caller's
// list outlives a later CloseArchive.
Result<std::vector<FGISExchange>> Desktop::GetArchiveExchanges(const std::string& id) {
  std::lock_guard lock(mu_);
  if (archive_) {
    auto it = archive_->exchanges.find(id);
    if (it != archive_->exchanges.end()) return it->second;
  }
  return fail("Запись недоступна в открытом архиве", ErrorKind::NotFound);
}

// Also lifts the block on ClearJournal, which answers Busy as long as archive_ is set. Closing
// with nothing open does nothing.
void Desktop::CloseArchive() {
  std::lock_guard lock(mu_);
  archive_.reset();
}

}  // namespace molvex::pelorin
