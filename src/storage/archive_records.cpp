// The archive face's operations on the archive's records: the form
// suggestions, cancelling an issue, retention and destruction by act. The
// changes run under archiveDataMu shared, so a transfer excludes them; the
// store takes the revision locks itself.
#include <memory>
#include <shared_mutex>

#include "archive/json.h"
#include "storage/archive_forms.h"
#include "storage/archive_service.h"
#include "storage/bindings.h"
#include "storage/detail/call_args.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

// A form is a few short texts.
constexpr size_t kMaxFormInputBytes = 64 << 10;

}  // namespace

// In the backup edition, or with the archive switched off, archiveStore fails first, so the caller
// gets that error and not an empty set of suggestions.
Result<archive::FormSuggestions> ArchiveService::GetArchiveFormSuggestions(const Context& ctx) {
  archive::Store store = MX_TRY(archiveStore());
  return store.formSuggestions(ctx);
}

Result<archive::Event> ArchiveService::CancelArchiveIssue(const std::string& issueID, const std::string& basis) {
  // The data lock comes before archiveStore, which takes mu for a moment inside
  // enabledArchiveSettings. A transfer locks in the same order, archiveDataMu and then mu; turning
  // it round here could leave the two waiting for each other. Held until cancelIssue returns, it
  // also keeps a transfer from starting between building the store and changing it.
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  return store.cancelIssue(issueID, basis, localActor());
}

// The actor and the time are supplied by this process, so the bound method takes just an entry ID
// and a form.
Result<archive::Retention> ArchiveService::SetArchiveRetention(const std::string& entryID,
                                                               const archive::RetentionRequest& request) {
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  return store.setRetention(entryID, request, localActor(), core_.c.clock->now());
}

// Checks nothing about the entry here: whether it may be destroyed is for store.destroy to answer,
// and its error goes back unchanged.
Result<archive::Event> ArchiveService::DestroyArchive(const std::string& entryID,
                                                      const archive::DestroyRequest& request) {
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  return store.destroy(entryID, request, localActor(), core_.c.clock->now());
}

// Each closure holds its own copy of the shared pointer, so the face lives as long as a binding
// does. The bindings with arguments keep one order: count, ID, form, decoding, call. The first
// failure returns, so a malformed call never reaches the store.
void registerArchiveRecords(BindingTable& table, const std::shared_ptr<ArchiveService>& face) {
  using detail::kMaxTextArgBytes;
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  // The limit is 64 << 10 = 65536 bytes. Each binding passes its own message, so a bad form is
  // reported as an Invalid error of the method that was called.
  auto form = [](const BoundArgs& a, size_t i, const char* bad) {
    return a.object(i, kMaxFormInputBytes, Error(bad, ErrorKind::Invalid));
  };
  table.add(p + "GetArchiveFormSuggestions",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              MX_CHECK(moduleArgs(args).count(0));
              archive::FormSuggestions s = MX_TRY(face->GetArchiveFormSuggestions(call.ctx));
              return archive::toJSON(s);
            });
  table.add(p + "CancelArchiveIssue", [face, form](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    const json::Value* v = MX_TRY(form(a, 1, msg::kBadCancelIssueInput));
    // This form decodes to the basis text itself, not to a request struct as in the two bindings
    // below.
    std::string basis = MX_TRY(decodeCancelIssueRequest(*v));
    archive::Event e = MX_TRY(face->CancelArchiveIssue(id, basis));
    return archive::toJSON(e);
  });
  table.add(p + "SetArchiveRetention",
            [face, form](const CallContext&, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(2));
              std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
              const json::Value* v = MX_TRY(form(a, 1, msg::kBadRetentionInput));
              archive::RetentionRequest request = MX_TRY(decodeRetentionRequest(*v));
              archive::Retention r = MX_TRY(face->SetArchiveRetention(id, request));
              return archive::toJSON(r);
            });
  table.add(p + "DestroyArchive", [face, form](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    const json::Value* v = MX_TRY(form(a, 1, msg::kBadDestroyInput));
    archive::DestroyRequest request = MX_TRY(decodeDestroyRequest(*v));
    archive::Event e = MX_TRY(face->DestroyArchive(id, request));
    return archive::toJSON(e);
  });
}

}  // namespace molvex::storage
