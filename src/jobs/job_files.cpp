/*
 * Captures the definition files and enable link of a job as a Snapshot, and writes, restores or
 * removes them through the JobBackend that names them. File lists are matched by index, so a
 * snapshot or definition must follow the order of job.files(). The link is removed before the
 * files and put back after them, so that it does not outlive what it names. Errors are wrapped in
 * the backend's own words.
 */
#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "jobs/detail/backend.h"
#include "jobs/messages.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"

namespace molvex::jobs {

namespace {

Result<std::optional<std::string>> readJobFile(const std::string& file, const FileWords& words) {
  auto read = fs::readFile(file, {.maxBytes = kMaxDefinitionBytes});
  if (read) return std::optional<std::string>(std::move(*read));
  // Only a missing file counts as "none"; other read errors are reported, so an unreadable file is
  // not mistaken for an absent one.
  if (read.error().sysErrno() == ENOENT) return std::optional<std::string>();
  return fail(read.error().wrap(words.read));
}

Result<void> writeJobFile(const std::string& file, std::string_view bytes) {
  // The folder too: a rename left unflushed can lose the file to the next
  // one that takes its old inode.
  return fs::writeDurable(file, bytes,
                          {.mode = 0600, .flushFolder = true, .temp = fs::tempFileName(".molvex-storage-", ".tmp")});
}

Result<void> restoreJobFile(const std::string& file, const std::optional<std::string>& earlier,
                            const FileWords& words) {
  auto now = readJobFile(file, words);
  // A file already in its earlier state, including absent both times, is left untouched. A failed
  // read does not stop the restore: the file is then written or removed anyway.
  if (now && *now == earlier) return {};
  if (earlier) {
    auto written = writeJobFile(file, *earlier);
    if (!written) return fail(written.error().wrap(words.restore));
    return {};
  }
  auto removed = fs::removeFile(file);
  if (!removed) return fail(removed.error().wrap(words.removeUnconfirmed));
  return {};
}

}  // namespace

bool Snapshot::empty() const {
  for (const auto& f : files)
    if (f) return false;
  return !link;
}

// Looks at the files alone; the link may be missing, unlike in empty(), which needs it absent as
// well.
bool Snapshot::complete() const {
  for (const auto& f : files)
    if (!f) return false;
  return true;
}

void JobBackend::dropRunAtLoad(Snapshot& earlier) const {
  if (layout_.runAtLoad.empty() || layout_.scheduleFile >= earlier.files.size()) return;
  auto& schedule = earlier.files[layout_.scheduleFile];
  if (!schedule) return;
  // Cuts the first occurrence, and only in the snapshot in memory; the file changes when that
  // snapshot is restored.
  if (auto at = schedule->find(layout_.runAtLoad); at != std::string::npos)
    schedule->erase(at, layout_.runAtLoad.size());
}

Result<Snapshot> readSnapshot(const JobBackend& job) {
  Snapshot out;
  for (const std::string& file : job.files()) out.files.push_back(MX_TRY(readJobFile(file, job.words())));
  auto link = job.readLink();
  if (!link) return fail(link.error().wrap(job.words().read));
  out.link = std::move(*link);
  return out;
}

Result<void> restoreFiles(const JobBackend& job, const Snapshot& earlier) {
  std::vector<Error> errors;
  const std::vector<std::string>& files = job.files();
  // Goes backwards through the files: with two of them i is 1, then 0, and the test ends the loop
  // before the unsigned index is used again. A file without an entry in the snapshot is treated as
  // having been absent and is removed. Errors are collected, so one failure does not keep the
  // other files from being restored.
  for (size_t i = files.size(); i-- > 0;) {
    auto restored = restoreJobFile(files[i], i < earlier.files.size() ? earlier.files[i] : std::nullopt, job.words());
    if (!restored) errors.push_back(restored.error());
  }
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

Result<void> restoreLink(const JobBackend& job, const Snapshot& earlier) {
  if (auto link = job.putLink(earlier.link); !link) return fail(link.error().wrap(job.words().restore));
  return {};
}

Result<void> restoreSnapshot(const JobBackend& job, const Snapshot& earlier) {
  // The link last: it names a file that must be back first.
  auto files = restoreFiles(job, earlier);
  // The link is attempted even when a file could not be restored, and both errors are joined.
  return joinResults({files, restoreLink(job, earlier)});
}

Result<void> writeDefinition(const JobBackend& job, const std::vector<std::string>& definition) {
  const std::vector<std::string>& files = job.files();
  // Stops at the first failure and leaves the files already written in place; undoing them takes
  // restoreFiles with an earlier snapshot.
  for (size_t i = 0; i < files.size() && i < definition.size(); ++i) {
    auto written = writeJobFile(files[i], definition[i]);
    if (!written) return fail(written.error().wrap(job.words().write));
  }
  return {};
}

Result<void> removeSnapshot(const JobBackend& job) {
  // If the link cannot be removed, no file is touched, so the link still has its target.
  if (auto link = job.putLink(std::nullopt); !link) return fail(link.error().wrap(job.words().remove));
  for (const std::string& file : job.files()) {
    auto removed = fs::removeFile(file);
    if (!removed) return fail(removed.error().wrap(job.words().remove));
  }
  return {};
}

Result<std::string> homeFolder(const Options& options) {
  // A configured folder is checked only for being absolute and returned as given, while $HOME is
  // also limited in length and cleaned.
  if (options.homeDir) {
    auto home = options.homeDir();
    if (!home) return fail(home.error().withText(msg::kNoHome));
    if (home->empty() || home->front() != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
    return *home;
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
  std::string_view text(home);
  if (text.size() > kMaxPathBytes) return fail(msg::kNoHome, ErrorKind::NotFound);
  return path::clean(text);
}

}  // namespace molvex::jobs
