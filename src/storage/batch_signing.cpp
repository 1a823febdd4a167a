// Batch signing: the plan and its fingerprint, the one pending ticket, and
// the signing of a confirmed plan row by row.
#include "storage/batch_signing.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "archive/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "signature/enhance.h"
#include "storage/detail/core.h"
#include "storage/messages.h"
#include "storage/signing.h"

namespace molvex::storage {

const Error errArchiveSigningPlanChanged(msg::kSigningPlanChanged, ErrorKind::Invalid);

namespace {

constexpr size_t kTokenBytes = 16;  // 26 base-32 characters

json::Value scanJSON(const ArchiveScanSigningScan& s) {
  return json::Object{{"path", s.path}, {"status", s.status}, {"sha256", s.sha256}};
}

// The pages and the fingerprint share this shape, so a member added here also changes what a
// pending plan is compared by.
json::Value entryJSON(const ArchiveScanSigningEntry& e) {
  json::Array scans;
  for (const auto& s : e.scans) scans.push_back(scanJSON(s));
  return json::Object{{"id", e.id}, {"number", e.number}, {"version", e.version}, {"scans", std::move(scans)}};
}

// The message and signature members are left out when the row has none, instead of being sent
// empty.
json::Value rowJSON(const ArchiveScanSigningRow& r) {
  json::Object o{
      {"entryId", r.entryId}, {"number", r.number}, {"version", r.version}, {"path", r.path}, {"status", r.status}};
  if (!r.message.empty()) o.set("message", r.message);
  if (r.signature) o.set("signature", archive::toJSON(*r.signature));
  return o;
}

// Never called: every scan it is handed was planned as signed already, so
// the store returns the existing card first.
archive::SignFn refusingSigner() {
  return [](const std::string&, const std::string&) -> Result<void> { return fail(errArchiveSigningPlanChanged); };
}

// Joins the plan-changed error with its cause; the text reads as the first message, a colon and
// the cause.
Error planChanged(const Error& cause) {
  return Error::join({errArchiveSigningPlanChanged, cause})
      .withText(errArchiveSigningPlanChanged.text() + ": " + cause.text());
}

}  // namespace

json::Value toJSON(const ArchiveScanSigningPlan& p) {
  json::Array entries;
  for (const auto& e : p.entries) entries.push_back(entryJSON(e));
  return json::Object{
      {"token", p.token}, {"entries", std::move(entries)}, {"toSign", p.toSign}, {"alreadySigned", p.alreadySigned}};
}

json::Value toJSON(const ArchiveScanSigningResult& r) {
  json::Array rows;
  for (const auto& row : r.results) rows.push_back(rowJSON(row));
  return json::Object{{"results", std::move(rows)},
                      {"signed", r.signedCount},
                      {"alreadySigned", r.alreadySigned},
                      {"failed", r.failed},
                      {"canceled", r.canceled}};
}

// Runs once to show the plan and again before signing. Entries keep the order of the ids and scans
// that of the documents, so an unchanged archive gives equal plans. One unreadable entry fails the
// whole plan.
Result<ArchiveScanSigningPlan> prepareArchiveScanSigningPlan(const Context& ctx, const archive::Store& store,
                                                             const std::vector<std::string>& entryIDs,
                                                             const std::string& thumbprint) {
  ArchiveScanSigningPlan plan;
  for (const std::string& id : entryIDs) {
    if (ctx.done()) return fail(*ctx.err());
    auto entry = store.get(id);
    if (!entry) return fail(entry.error().wrap(msg::kSigningEntryUnreadable));
    // The signed paths are gathered in a pass of their own, because a signature may stand before
    // or after its scan in the document list.
    std::set<std::string> signedPaths;
    for (const archive::Document& d : entry->Documents)
      if (d.Kind == "signature" && d.Local && d.Thumbprint == thumbprint && d.Format == kSignatureFormat)
        signedPaths.insert(d.Signs);
    ArchiveScanSigningEntry row{.id = id, .number = entry->Number, .version = entry->Version, .scans = {}};
    for (const archive::Document& d : entry->Documents) {
      if (d.Kind != "scan") continue;
      // A signature by another certificate, in another format or not marked local does not count,
      // so such a scan stays ready. With two scans, one of them signed by this thumbprint, toSign
      // and alreadySigned both become 1.
      const bool done = signedPaths.count(d.Path) != 0;
      row.scans.push_back({d.Path, done ? "alreadySigned" : "ready", d.SHA256});
      ++(done ? plan.alreadySigned : plan.toSign);
    }
    plan.entries.push_back(std::move(row));
  }
  return plan;
}

// The token and the two counts stay out: the plan rebuilt for signing has no token, and the counts
// follow from the scan statuses.
std::array<uint8_t, 32> signingFingerprint(const std::string& storeRoot, const std::string& method,
                                           const std::string& tspURL, const std::string& endpoint,
                                           const std::string& code, const ArchiveScanSigningPlan& plan) {
  json::Array entries;
  for (const auto& e : plan.entries) entries.push_back(entryJSON(e));
  // A JSON array keeps the borders between the settings, so "ab", "c" and "a", "bc" give different
  // records where plain joining would not.
  json::Value record = json::Object{
      {"Settings", json::Array{storeRoot, method, tspURL, endpoint, code}},
      {"Entries", std::move(entries)},
  };
  return sha256(json::compact(record));
}

bool sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in diff without an early exit: 'A' against 'C' adds 0x41 ^ 0x43 = 0x02,
  // and no later byte can clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<ArchiveScanSigningPlan> Signing::PlanArchiveScanSigning(const Context& ctx,
                                                               const std::vector<std::string>& entryIDs,
                                                               const std::string& thumbprint) {
  // Normalised first, since the plan compares thumbprints with those in the archive by exact
  // equality.
  const std::string normalized = MX_TRY(signature::NormalizeThumbprint(thumbprint));
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Keeps the first of each repeated id, so b, a, b becomes b, a; a repeat would otherwise list
  // and count its scans twice.
  for (const std::string& id : entryIDs)
    if (seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) return fail(msg::kChooseEntriesToSign, ErrorKind::Invalid);

  // Held to the end, so the workspace, the entries and the fingerprint are read under one shared
  // lock.
  std::shared_lock data(locks_.archiveDataMu);
  SigningWorkspace w = MX_TRY(archiveSigningWorkspace());
  ArchiveScanSigningPlan plan = MX_TRY(prepareArchiveScanSigningPlan(ctx, w.store, ids, normalized));
  const std::string root = MX_TRY(w.store.root());
  auto fingerprint =
      signingFingerprint(root, w.settings.ArchiveSignatureMethod, w.settings.ArchiveTSPURL, w.endpoint, w.code, plan);
  // Checked before the ticket is stored, so a request canceled by now leaves an earlier pending
  // plan usable.
  if (ctx.done()) return fail(*ctx.err());

  plan.token = randomBase32(kTokenBytes);
  std::lock_guard lock(locks_.signingPlanMu);
  // Replaces any pending plan, so the token handed out before it stops working.
  core_.signingPlan = ArchiveScanSigningTicket{
      .token = plan.token,
      .thumbprint = normalized,
      .entryIDs = std::move(ids),
      .fingerprint = fingerprint,
      .expiresAt = core_.c.clock->now() + kArchiveSigningPlanLifetime,
  };
  return plan;
}

Result<ArchiveScanSigningTicket> Signing::takeArchiveScanPlan(const std::string& token) {
  std::lock_guard lock(locks_.signingPlanMu);
  // A wrong token leaves the pending plan in place for its rightful holder.
  if (!core_.signingPlan || !sameToken(token, core_.signingPlan->token))
    return fail(msg::kPrepareSigningPlan, ErrorKind::Invalid);
  ArchiveScanSigningTicket ticket = std::move(*core_.signingPlan);
  // Cleared before the expiry check, so a matching token is spent even when it comes too late. The
  // limit itself counts as late: a plan made at 12:00:00 is refused from 12:15:00 on.
  core_.signingPlan.reset();
  if (core_.c.clock->now() >= ticket.expiresAt) return fail(msg::kSigningPlanExpired, ErrorKind::Invalid);
  return ticket;
}

// The token is spent first, so any later failure, even a canceled wait, calls for a new plan. Once
// rows are being signed, problems are reported in them and the call itself succeeds.
Result<ArchiveScanSigningResult> Signing::SignArchiveScans(const Context& ctx, const std::string& token) {
  ArchiveScanSigningTicket ticket = MX_TRY(takeArchiveScanPlan(token));
  // Taken before the archive data lock, so that lock is not held while this one is being obtained.
  ReleaseOnExit slot(MX_TRY(lockArchiveSigning(ctx)));
  std::shared_lock data(locks_.archiveDataMu);

  SigningWorkspace w = MX_TRY(archiveSigningWorkspace());
  auto plan = prepareArchiveScanSigningPlan(ctx, w.store, ticket.entryIDs, ticket.thumbprint);
  if (!plan) {
    // A cancellation is returned as itself, not as a changed plan.
    if (ctx.done()) return fail(*ctx.err());
    return fail(planChanged(plan.error()));
  }
  const std::string root = MX_TRY(w.store.root());
  if (signingFingerprint(root, w.settings.ArchiveSignatureMethod, w.settings.ArchiveTSPURL, w.endpoint, w.code,
                         *plan) != ticket.fingerprint)
    return fail(errArchiveSigningPlanChanged);

  archive::SignFn signer = refusingSigner();
  // A plan with nothing left to sign gets by without building a signer, so trouble with the
  // certificate cannot fail it.
  if (plan->toSign > 0) signer = MX_TRY(archiveScanSigner(ctx, w.settings, w.endpoint, w.code, ticket.thumbprint));
  const archive::SignFn refusing = refusingSigner();
  const std::string actor = archive_.localActor();

  ArchiveScanSigningResult out;
  std::optional<Error> rateLimited;
  for (const ArchiveScanSigningEntry& e : plan->entries) {
    for (const ArchiveScanSigningScan& scan : e.scans) {
      ArchiveScanSigningRow row{.entryId = e.id, .number = e.number, .version = e.version, .path = scan.path};
      const bool ready = scan.status == "ready";
      // The loop goes on after a cancellation, so every planned scan gets a row and the signatures
      // already made are still reported.
      if (ctx.done()) {
        row.status = "canceled";
      } else if (ready && rateLimited) {
        row.status = "failed";
        row.message = rateLimited->text();
      } else {
        // The planned hash goes along, tying the signature to the content that was shown.
        auto made = w.store.signExpectedScan(e.id, scan.path, scan.sha256, ticket.thumbprint, actor, kSignatureFormat,
                                             ready ? signer : refusing);
        // An error that arrives once the context has ended counts as canceled, not failed.
        if (!made && ctx.done()) {
          row.status = "canceled";
        } else if (!made) {
          row.status = "failed";
          row.message = made.error().text();
          if (made.error().is(signature::ErrEnhancementRateLimited)) rateLimited = made.error();
        } else {
          // The store's answer decides, not the plan: a ready scan whose card already existed is
          // counted as already signed.
          row.status = made->created ? "signed" : "alreadySigned";
          row.signature = std::move(made->card);
        }
      }
      // Each row has exactly one of these four statuses, so the counts add up to the number of
      // results.
      if (row.status == "signed") ++out.signedCount;
      if (row.status == "alreadySigned") ++out.alreadySigned;
      if (row.status == "failed") ++out.failed;
      if (row.status == "canceled") ++out.canceled;
      out.results.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace molvex::storage
