// Saving the journal as a ".mlog" file and opening one as a read-only
// archive beside the live journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "pelorin/session/data_files.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/journal_archive.h"

namespace molvex::pelorin {

namespace {

constexpr const char* kNoDialog = "Выбор файла недоступен";

std::string proposedName() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Molvex-Pelorin-%Y-%m-%d_%H-%M-%S.mlog", &tm);
  return buf;
}

bool hasMlogExtension(const std::string& path) {
  std::string name = path::base(path);
  size_t dot = name.rfind('.');
  return dot != std::string::npos && equalFoldASCII(std::string_view(name).substr(dot), ".mlog");
}

// At most limit + 1 bytes, so a file that grew past the limit is noticed.
Result<std::string> readBounded(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Error::fromErrno("открытие " + goQuote(path), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string data;
  char buf[1 << 16];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("чтение " + goQuote(path), errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<json::Array> Desktop::snapshotJournal() {
  std::lock_guard lock(mu_);
  if (log_.empty()) return fail("Журнал пока пуст", ErrorKind::Invalid);
  if (log_.size() > kArchiveMaxRows) return fail("Слишком много записей для одного файла журнала", ErrorKind::Invalid);
  json::Array records;
  records.reserve(log_.size());
  for (const DesktopEntry& row : log_) {
    auto pairs = readExchangesLocked(row.id);
    if (!pairs) return fail(pairs.error().withText("Не удалось прочитать сохранённый обмен с ФГИС"));
    records.emplace_back(archiveRecord(row, *pairs));
  }
  return records;
}

Result<std::string> Desktop::ExportJournal(const Context& ctx) {
  if (!journalDialogs_.Save) return fail(kNoDialog, ErrorKind::Unsupported);
  std::string target = MX_TRY(journalDialogs_.Save(ctx, proposedName()));
  if (target.empty()) return std::string();
  if (!hasMlogExtension(target)) {
    target += ".mlog";
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
      return fail("Файл с расширением .mlog уже существует или недоступен. Выберите другое имя", ErrorKind::Exists);
  }
  json::Array records = MX_TRY(snapshotJournal());
  std::string data = MX_TRY(encodeArchive(records));
  MX_CHECK(writeDurable(target, data, ".molvex-", ".tmp", true));
  return path::base(target);
}

Result<std::optional<json::Value>> Desktop::ImportJournal(const Context& ctx) {
  if (!journalDialogs_.Open) return fail(kNoDialog, ErrorKind::Unsupported);
  std::string source = MX_TRY(journalDialogs_.Open(ctx));
  if (source.empty()) return std::optional<json::Value>{};
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail(Error::fromErrno(goQuote(source), errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kArchiveMaxBytes) return fail(errInvalidArchive);
  std::string data = MX_TRY(readBounded(source, kArchiveMaxBytes));
  auto archive = std::make_shared<JournalArchive>(MX_TRY(decodeArchive(data)));
  archive->name = path::base(source);
  json::Value view = archive->view();
  std::lock_guard lock(mu_);
  archive_ = std::move(archive);
  return std::optional<json::Value>(std::move(view));
}

Result<std::vector<FGISExchange>> Desktop::GetArchiveExchanges(const std::string& id) {
  std::lock_guard lock(mu_);
  if (archive_) {
    auto it = archive_->exchanges.find(id);
    if (it != archive_->exchanges.end()) return it->second;
  }
  return fail("Запись недоступна в открытом архиве", ErrorKind::NotFound);
}

void Desktop::CloseArchive() {
  std::lock_guard lock(mu_);
  archive_.reset();
}

}  // namespace molvex::pelorin
