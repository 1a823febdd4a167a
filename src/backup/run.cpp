/*
 * Takes one backup from raw arguments to a checked result. run prepares and claims the folder,
 * then hands over to session, which talks to the server through one SyncClient: get the list,
 * wait, copy, finish, compare accounts. Both work on the caller's BackupResult, so what was filled
 * in before a failure is returned beside the error. The shared flag noticeDue tells run whether
 * the server has yet to hear of a failure.
 */
#include "backup/run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "backup/copy_list.h"
#include "backup/folder_claim.h"
#include "backup/messages.h"
#include "backup/protocol.h"
#include "backup/stage_folders.h"
#include "backup/zip_answer.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

namespace {

// The folder with its missing parents, mode 0700.
Result<void> makeFolderTree(const std::string& folder) {
  // The search starts at 1 to skip the root slash: "/a/b" yields "/a", then "/a/b" when no slash
  // is left.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    // A doubled or trailing slash gives a prefix ending in "/", which names the folder just made:
    // for "/a//b" the round for "/a/" is skipped.
    if (!prefix.empty() && prefix.back() != '/') {
      auto made = fs::current().makeFolder(prefix, 0700);
      // EEXIST is the usual answer for parents already there, so it does not stop the walk.
      if (!made && made.error().sysErrno() != EEXIST) return made;
    }
    if (end == std::string::npos) return {};
  }
}

std::string count(int64_t n) { return std::to_string(n); }

// A run that found no room names the stages that hold it: those kept after
// a failed undo, which only their user can let go.
Error withKeptStages(const fs::Root& root, const Error& e) {
  // Only a full disk or an exceeded quota is explained by kept stages; other errors pass
  // unchanged.
  if (e.sysErrno() != ENOSPC && e.sysErrno() != EDQUOT) return e;
  const std::vector<std::string> kept = keptStages(root);
  if (kept.empty()) return e;
  std::string names;
  for (const std::string& path : kept) names += (names.empty() ? "" : ", ") + goQuote(path);
  return e.withText(msg::fill(msg::kKeptStagesHoldRoom, {e.text(), names}));
}

// Steps after the root is open. noticeDue is set once the session exists
// and cleared when the closing action is under way.
Result<void> session(const Context& ctx, SyncClient& client, const fs::Root& root, const RunOptions& options,
                     BackupResult& result, bool& noticeDue) {
  reportProgress(ctx, {.stage = "connecting"});
  ListReceipt receipt = MX_TRY(client.getList(ctx, options.forceFreshDump));
  client.setSession(receipt.sid);
  // From here the server has an open session, so a failure in any step up to the closing action
  // must be reported to it.
  noticeDue = true;
  // Checked after noticeDue is set, so that this refusal also closes the session as failed.
  if (options.forceFreshDump && receipt.forceFreshDump != "true") return fail(msg::kNoForcedDump, ErrorKind::Invalid);

  reportProgress(ctx, {.stage = "preparing"});
  result.databaseBackup = MX_TRY(client.waitList(ctx));

  CopyPlan plan;
  MX_CHECK(copyList(ctx, client, root, options, receipt.fileHashes, result, plan));

  reportProgress(ctx, {.stage = "finishing",
                       .files = result.files,
                       .done = result.downloaded,
                       .total = plan.files,
                       .packs = plan.packs});
  // Cleared before the call, not after it: once "ok" is sent, no "failed" follows, even if the
  // answer is lost or one of the checks below fails.
  noticeDue = false;
  auto finished = client.finish(ctx, "ok");
  if (!finished) {
    const Error& cause = finished.error();
    return fail(cause.withText(msg::fill(msg::kNoFinalAccount, {count(plan.packs), count(result.downloaded)}) + ". " +
                               cause.text()));
  }
  // Both counts must equal the plan exactly: with 3 packs and 120 files planned, an answer of 3
  // and 119 fails the run.
  if (!finished->matches(client.session()) || finished->verifiedBatches != plan.packs ||
      finished->verifiedFiles != plan.files) {
    return fail(msg::kNotFinished, ErrorKind::Invalid);
  }
  if (!matches(finished->databaseBackup, result.databaseBackup)) return fail(msg::kDumpChanged, ErrorKind::Invalid);
  // Tested before the status, so that a missing dump gets its own message, with the counts of the
  // files already copied.
  if (result.databaseBackup && result.databaseBackup->status == "missing") {
    return fail(msg::fill(msg::kNoUsableDump, {count(result.files), count(result.downloaded)}), ErrorKind::Invalid);
  }
  if (finished->status != "ok") return fail(msg::kNotFinished, ErrorKind::Invalid);
  return {};
}

Result<void> run(const Context& ctx, std::string_view server, std::string_view accessCode, std::string_view folder,
                 const RunOptions& options, BackupResult& result) {
  auto http = MX_TRY(newHTTPClient());
  std::unique_ptr<SyncClient> client = MX_TRY(SyncClient::create(http, server, accessCode));
  if (folder.empty()) return fail(msg::kNoFolder, ErrorKind::Invalid);
  MX_CHECK_WRAP(makeFolderTree(std::string(folder)), msg::kMakeFolder);
  const std::string absolute = MX_TRY(path::absolute(folder));
  auto real = fs::current().resolve(absolute);
  if (!real) return fail(Error::fromErrno(absolute, real.error().sysErrno()).wrap(msg::kOpenFolder));
  const std::string resolved = *real;

  // Before anything reaches the server; let go as the last thing.
  FolderClaim claim = MX_TRY(FolderClaim::take(resolved));
  auto opened = fs::Root::open(resolved);
  if (!opened) return fail(opened.error().wrap(msg::kOpenFolder));
  fs::Root root = std::move(*opened);
  // The claim and the root were each taken by path, so another folder could have come under that
  // path in between; the open handle is compared with the claim before the session starts.
  auto same = claim.holds(root.handle());
  if (!same) return fail(same.error().wrap(msg::kOpenFolder));
  if (!*same) return fail(Error(msg::kFolderSwapped).wrap(msg::kOpenFolder));
  removeLeftoverPlanFiles();

  bool noticeDue = false;
  auto done = session(ctx, *client, root, options, result, noticeDue);
  // Done while the root is still open, since keptStages lists the folder through its handle.
  if (!done) done = fail(withKeptStages(root, done.error()));
  // The notice's own result is dropped: the caller gets the error that ended the session.
  if (!done && noticeDue) {
    // The run's own context may be over; the notice gets a short one.
    Context notice = Context::background().withTimeout(kFailureNoticeLimit);
    (void)client->finish(notice, "failed");
    notice.cancel();
  }
  (void)root.close();
  return done;
}

}  // namespace

RunOutcome RunWithOptions(const Context& ctx, std::string_view server, std::string_view accessCode,
                          std::string_view folder, const RunOptions& options) {
  RunOutcome out;
  auto done = run(ctx, server, accessCode, folder, options, out.result);
  if (!done) out.error = done.error();
  return out;
}

}  // namespace molvex::backup
