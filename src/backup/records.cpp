/*
 * Turns the server's dump report into a set of files a run must see, puts a finished run's warning
 * into words, converts the records to and from JSON, and carries progress out to whoever listens.
 * A decoded report goes through requiredPaths, the caller then ticks listed paths off with
 * observe, and check must come last because it fails on whatever is left. Progress takes another
 * path: withProgress stores the reporter under one context key, and every sender or counting
 * reader here finds it through that same key.
 */
#include "backup/records.h"

#include "backup/detail/codecs.h"
#include "backup/messages.h"
#include "backup/paths.h"
#include "base/json_fields.h"

namespace molvex::backup {
namespace {

const ContextKey<ProgressReporter> progressKey;

json::Policy replyPolicy() {
  return json::Policy{
      .match = json::KeyMatch::ExactThenFold,
      .notObject = [] { return Error("некорректный JSON: ожидался объект", ErrorKind::Invalid); },
      .mismatch =
          [](std::string_view key, json::Expect) {
            return Error("некорректный JSON: неверный тип поля " + std::string(key), ErrorKind::Invalid);
          },
  };
}

const json::Fields<BackupResult>& resultFields() {
  // Built on the first call, which C++ guards between threads, and shared afterwards. The nested
  // dump table comes from a function for the same reason: it is ready whenever this one needs it.
  static const json::Fields<BackupResult> f = [] {
    json::Fields<BackupResult> t(replyPolicy());
    t.field("files", &BackupResult::files)
        .field("downloaded", &BackupResult::downloaded)
        .field("portableFiles", &BackupResult::portableFiles, {.omit = json::Omit::Empty})
        .field("unverifiedFiles", &BackupResult::unverifiedFiles)
        .field("databaseBackup", &BackupResult::databaseBackup, detail::databaseBackupFields(),
               {.omit = json::Omit::Empty});
    return t;
  }();
  return f;
}

const json::Fields<BackupProgress>& progressFields() {
  static const json::Fields<BackupProgress> f = [] {
    json::Fields<BackupProgress> t(replyPolicy());
    const json::FieldOptions omit{.omit = json::Omit::Empty};
    t.field("stage", &BackupProgress::stage)
        .field("files", &BackupProgress::files, omit)
        .field("folders", &BackupProgress::folders, omit)
        .field("done", &BackupProgress::done, omit)
        .field("total", &BackupProgress::total, omit)
        .field("pack", &BackupProgress::pack, omit)
        .field("packs", &BackupProgress::packs, omit)
        .field("bytes", &BackupProgress::bytes, omit)
        .field("totalBytes", &BackupProgress::totalBytes, omit);
    return t;
  }();
  return f;
}

class CountingReader final : public Reader {
 public:
  CountingReader(BackupProgress p, Reader& source, std::shared_ptr<const ProgressReporter> reporter)
      : p_(std::move(p)), source_(source), reporter_(std::move(reporter)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = source_.read(buf, n);
    // Errors and the end of the source pass through unreported. With bytes at 100, reads of 40 and
    // then 0 give one report, of 140.
    if (got && *got > 0) {
      p_.bytes += static_cast<int64_t>(*got);
      (*reporter_)(p_);
    }
    return got;
  }

 private:
  BackupProgress p_;
  // Not owned, so the source must outlive this reader.
  Reader& source_;
  std::shared_ptr<const ProgressReporter> reporter_;
};

}  // namespace

namespace detail {

const json::Fields<DatabaseBackup>& databaseBackupFields() {
  static const json::Fields<DatabaseBackup> f = [] {
    json::Fields<DatabaseBackup> t(replyPolicy());
    t.field("status", &DatabaseBackup::status)
        .field("createdAt", &DatabaseBackup::createdAt, {.nullResets = true})
        .field("paths", &DatabaseBackup::paths, {.nullResets = true});
    return t;
  }();
  return f;
}

}  // namespace detail

bool matches(const std::optional<DatabaseBackup>& a, const std::optional<DatabaseBackup>& b) {
  // With either side absent, the answer is true only if both are.
  if (!a || !b) return !a && !b;
  // An absent path list equals an empty one, but order counts: the same paths listed differently
  // do not match.
  return a->status == b->status && a->createdAt == b->createdAt &&
         a->paths.value_or(std::vector<std::string>{}) == b->paths.value_or(std::vector<std::string>{});
}

Result<void> RequiredDump::check() const {
  if (!left_.empty()) return fail(msg::kDumpFilesMissing, ErrorKind::Invalid);
  return {};
}

Result<RequiredDump> requiredPaths(const std::optional<DatabaseBackup>& record, bool forceFresh) {
  // Past this line a forced run can only hold a "fresh" record, so the forced text in refuse is
  // about bad contents, not about age.
  if (forceFresh && (!record || record->status != "fresh")) return fail(msg::kDumpNotFresh, ErrorKind::Invalid);
  if (!record) return RequiredDump{};
  auto refuse = [&] { return fail(forceFresh ? msg::kFreshDumpContents : msg::kDumpContents, ErrorKind::Invalid); };
  // A named empty list lets the reference below bind without copying the paths or dangling.
  const std::vector<std::string> none;
  const std::vector<std::string>& paths = record->paths ? *record->paths : none;
  // A missing dump is acceptable only if the record does not contradict itself with a creation
  // time or paths.
  if (record->status == "missing") {
    if (!record->createdAt && paths.empty()) return RequiredDump{};
    return refuse();
  }
  if (record->status != "fresh" && record->status != "stale" && record->status != "reused") return refuse();
  if (!record->createdAt || *record->createdAt <= 0 || paths.empty()) return refuse();
  std::set<std::string> set;
  for (const std::string& p : paths) {
    // A repeated path makes insert return false, so "BD/a" listed twice refuses the whole record.
    // The prefix is case-sensitive.
    if (!localPath(p) || !p.starts_with("BD/") || !set.insert(p).second) return refuse();
  }
  return RequiredDump(std::move(set));
}

std::string BackupResult::warning() const {
  std::vector<std::string> parts;
  if (portableFiles > 0) parts.push_back(msg::fill(msg::kWarnPortable, {std::to_string(portableFiles), kDottedFolder}));
  if (!databaseBackup) {
    parts.emplace_back(msg::kWarnNoDump);
  } else if (databaseBackup->status == "stale") {
    parts.emplace_back(msg::kWarnStaleDump);
  }
  if (unverifiedFiles > 0) parts.push_back(msg::fill(msg::kWarnUnverified, {std::to_string(unverifiedFiles)}));
  std::string out;
  // The space goes in only once there is text, so "A" and "B" give "A B" and no parts give an
  // empty string.
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

json::Value toJSON(const DatabaseBackup& d) { return detail::databaseBackupFields().encode(d); }
json::Value toJSON(const BackupResult& r) { return resultFields().encode(r); }
json::Value toJSON(const BackupProgress& p) { return progressFields().encode(p); }

Result<DatabaseBackup> databaseBackupFromJSON(const json::Value& v) {
  // Tested before decoding, so a non-object fails with the policy's own error.
  if (!v.isObject()) return fail(detail::databaseBackupFields().policy().notObject());
  return detail::databaseBackupFields().decode(v);
}

Context withProgress(const Context& ctx, ProgressReporter reporter) {
  return progressKey.with(ctx, std::make_shared<const ProgressReporter>(std::move(reporter)));
}

void reportProgress(const Context& ctx, const BackupProgress& p) {
  // A stored std::function may itself be empty, and calling it would throw, hence the second test.
  if (auto r = progressKey.get(ctx); r && *r) (*r)(p);
}

std::shared_ptr<Reader> progressReader(const Context& ctx, const BackupProgress& p, Reader& source) {
  auto r = progressKey.get(ctx);
  // The deleter does nothing because the caller keeps ownership; the source must outlive the
  // returned pointer.
  if (!r || !*r) return std::shared_ptr<Reader>(&source, [](Reader*) {});
  (*r)(p);
  return std::make_shared<CountingReader>(p, source, std::move(r));
}

ProgressSink::ProgressSink(const Context& ctx) {
  // An empty function is dropped here, so later calls need only the null test.
  if (auto r = progressKey.get(ctx); r && *r) reporter_ = std::move(r);
}

// All three arguments are kept as references and must outlive the reader.
ProgressCountingReader::ProgressCountingReader(const ProgressSink& sink, BackupProgress& p, Reader& source)
    : sink_(sink), p_(p), source_(source) {
  sink_.report(p_);
}

Result<size_t> ProgressCountingReader::read(char* buf, size_t n) {
  auto got = source_.read(buf, n);
  // Without a reporter p_.bytes stays as it was, so the caller cannot rely on it as a byte count.
  if (got && *got > 0 && sink_) {
    p_.bytes += static_cast<int64_t>(*got);
    sink_.report(p_);
  }
  return got;
}

Result<size_t> ContextReader::read(char* buf, size_t n) {
  // Checked before each read, so cancelling takes effect between chunks and does not interrupt a
  // read already under way.
  MX_CHECK(ctx_.check());
  return source_.read(buf, n);
}

}  // namespace molvex::backup
