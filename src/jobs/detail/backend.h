// The face one scheduler offers the job state machine (detail/machine.h):
// the job's files on disk, and the manager's steps that load, unload and
// re-read them. launchd (detail/agent.h) and the user's systemd manager
// (detail/unit_job.h) implement it; the steps and their order, the restore
// after a failure and the recovery bound are the machine's, written once.
// Internal to the jobs package (tests include it). Implementations keep no
// state beyond their configuration; callers that change a job hold the
// package's change mutex (Agents does).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// A definition file larger than this is not ours; reading it fails.
inline constexpr size_t kMaxDefinitionBytes = 1 << 20;

// The wrapping prefixes of the file steps, in the scheduler's own words.
struct FileWords {
  const char* read;               // "чтение определения задания …"
  const char* write;              // "запись определения задания …"
  const char* restore;            // "восстановление определения задания …"
  const char* removeUnconfirmed;  // "удаление неподтверждённого задания …"
  const char* remove;             // "удаление определения задания …"
};

// What a scheduler keeps on disk for one job: each definition file (none
// when missing) and, where the scheduler has one, the link that makes the
// manager load the job at the start of a session (its target; none when
// missing).
struct Snapshot {
  std::vector<std::optional<std::string>> files;
  std::optional<std::string> link;
  bool empty() const;
  // Every file is there: the manager can load the job from them.
  bool complete() const;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Where a scheduler keeps a job's definition: its files in the order they
// are written, the words of its errors, and the text in its schedule file
// that makes a job run when it loads.
struct JobFiles {
  std::vector<std::string> paths;
  FileWords words;
  std::string_view runAtLoad;
  size_t scheduleFile = 0;
};

class JobBackend {
 public:
  virtual ~JobBackend() = default;

  const std::vector<std::string>& files() const { return layout_.paths; }
  const FileWords& words() const { return layout_.words; }
  // Deletes the run at load from an earlier definition, so that loading it
  // again starts no run.
  void dropRunAtLoad(Snapshot& earlier) const;

  // The content of each file for spec's definition starting executable.
  virtual std::vector<std::string> definition(const JobSpec& spec, std::string_view executable) const = 0;

  // Whether the manager has the job loaded; "not loaded" is no error.
  virtual Result<bool> loaded(const Context& ctx) const = 0;
  // The manager reads the files and loads the job (and makes the link).
  virtual Result<void> load(const Context& ctx) const = 0;
  // The manager unloads the job (and takes the link away) without reading
  // the files, which may already be new.
  virtual Result<void> unload(const Context& ctx) const = 0;
  // A loaded job takes up the files as they are now.
  virtual Result<void> reload(const Context& ctx) const = 0;
  // The manager forgets what it may have read of files since removed or
  // put back, for a job that is not loaded.
  virtual Result<void> forget(const Context& ctx) const = 0;

  // Schedulers with a link of their own keep it here; the others have none.
  virtual bool hasLink() const { return false; }
  virtual Result<std::optional<std::string>> readLink() const { return std::optional<std::string>(); }
  virtual Result<void> putLink(const std::optional<std::string>&) const { return {}; }
  // What the manager's own load makes the link point at.
  virtual std::string linkTarget() const { return ""; }

 protected:
  void setLayout(JobFiles layout) { layout_ = std::move(layout); }

 private:
  JobFiles layout_;
};

// The whole job as it is on disk. Errors: the read prefix of words.
Result<Snapshot> readSnapshot(const JobBackend& job);

// Puts every part of earlier back that differs from what is there now
// (files removed where earlier had none); nothing is written twice, so a
// full disk that refused a write does not refuse the restore. Errors: the
// restore prefixes of words, joined.
Result<void> restoreSnapshot(const JobBackend& job, const Snapshot& earlier);
// Its two halves: the files, then the link.
Result<void> restoreFiles(const JobBackend& job, const Snapshot& earlier);
Result<void> restoreLink(const JobBackend& job, const Snapshot& earlier);

// Writes the definition files in order ("запись определения задания …").
Result<void> writeDefinition(const JobBackend& job, const std::vector<std::string>& definition);

// Deletes the link and every file ("удаление определения задания …").
Result<void> removeSnapshot(const JobBackend& job);

// The user's home folder from Options or $HOME (absolute, cleaned). Error:
// "не удалось определить домашнюю папку пользователя".
Result<std::string> homeFolder(const Options& options);

}  // namespace molvex::jobs
