// The job record and progress readers on arbitrary files. The input is a
// record and a progress file joined by a NUL byte. The record is read as
// the pages' status reads it; one that reads is written again and its
// written form is a fixed point. The progress file is read behind a fixed
// "running" record while this process holds the job lock, as the window
// does while a worker runs, for the archive and for a backup module.
// fuzz-packages: storage
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "jobs/modules.h"
#include "storage/job_records.h"
#include "storage/settings.h"

using namespace molvex;

namespace {

const std::string& root() {
  static const std::string r = fuzz::scratch() + "/storage";
  return r;
}

void readRecord(std::string_view record) {
  fuzz::writeFile(storage::jobRecordPath(root(), "archive"), record);
  storage::Status fallback{.state = "idle"};
  auto state = storage::readJobState(root(), "archive", "", fallback);
  if (!state) {
    if (state.error().text().empty()) fuzz::die("refusal without a text");
    return;
  }
  json::Value written = storage::toJSON(*state);
  auto again = storage::decodeJobState(written);
  if (!again) fuzz::die("a written record does not read back", again.error().text());
  if (json::compact(storage::toJSON(*again)) != json::compact(written))
    fuzz::die("a written record is not a fixed point", json::compact(written));
}

void readProgress(const std::string& module, std::string_view progress) {
  const storage::Settings settings = storage::defaultSettings();
  storage::JobState running{
      .status = {.state = "running"}, .scope = storage::jobScope(module, settings), .runId = "run1"};
  fuzz::writeFile(storage::jobRecordPath(root(), module), json::compact(storage::toJSON(running)));
  fuzz::writeFile(storage::jobProgressPath(root(), module, "run1"), progress);
  auto lock = storage::lockJob(storage::jobLockPath(root(), module));
  if (!lock) fuzz::die("cannot take the job lock", lock.error().text());
  auto status = storage::jobStatus(root(), module, settings, storage::Status{.state = "idle"});
  if (!status) fuzz::die("a running record with any progress file must read", status.error().text());
  if (status->state != "running") fuzz::die("the live run lost its state", status->state);
  (void)storage::toJSON(*status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [record, progress] = fuzz::split(fuzz::text(data, size));
  fuzz::HeapWatch heap(1024 * 1024 + 64 * size);
  readRecord(record);
  readProgress("archive", progress);
  static const std::string backup = *jobs::backupModule("nightly");
  readProgress(backup, progress);
  heap.check("the job readers held more than their limit");
  return 0;
}
