// The values the archive's forms offer again: recipients and bases of
// issues, bases of retention periods and of destructions, gathered from the
// journal, the destruction records and the retention files.
#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/texts.h"
#include "archive/store.h"
#include "base/path.h"

namespace molvex::archive {

using namespace detail;

Result<FormSuggestions> Store::formSuggestions(const Context& ctx) const {
  MX_CHECK(ctx.check());
  const std::string r = MX_TRY(root());
  RecentFormValues recipients, issueBases, retentionBases, destructionBases;

  for (const Event& e : MX_TRY(readJournalEvents(ctx, path::join({r, kEventsDir})))) {
    if (e.Kind != "export" && e.Kind != "issue_prepared" && e.Kind != "issue_delivered") continue;
    recipients.add(e.Recipient, e.At, kShortTextLimit);
    issueBases.add(e.Basis, e.At, kLongTextLimit);
  }

  const DestructionMap destroyed = MX_TRY(listDestructionsContext(ctx, r));
  for (const auto& [id, d] : destroyed) {
    if (d.event.Kind == "destroyed") destructionBases.add(d.event.Basis, d.event.At, kLongTextLimit);
    retentionBases.addRetention(RetentionDocument{d.retention, d.PreviousRetentionBases});
  }

  const std::string packages = path::join({r, kPackagesDir});
  auto names = listFolder(packages);
  if (!names && !isNotExist(names.error())) return fail(names.error());
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    MX_CHECK(ctx.check());
    if (!isHex64(name) || destroyed.contains(name)) continue;
    auto st = MX_TRY(entryInfo(path::join({packages, name})));
    if (!st || st->type != fs::FileType::Folder) continue;
    // A missing or damaged retention file only means nothing to suggest.
    if (auto doc = readRetention(r, name)) retentionBases.addRetention(*doc);
  }

  MX_CHECK(ctx.check());
  return FormSuggestions{recipients.texts(), issueBases.texts(), retentionBases.texts(), destructionBases.texts()};
}

}  // namespace molvex::archive
