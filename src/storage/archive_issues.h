// The issue operations of the archive store that the journal operations of
// the storage service call: checking an issue request, writing the issued
// bundle with its journal record, and closing a prepared issue. STAND-IN
// seam until the archive store has its issue records: the default answers
// refuse with a plain sentence; tests inject working fakes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::storage {

// The issue form of the page.
struct IssueRequest {
  std::string Recipient;
  std::string Basis;
  std::vector<std::string> Documents;
};

// Path empty: the user cancelled the save dialog.
struct IssueResult {
  std::string Path;
  std::string IssueID;
};

struct ArchiveIssues {
  // Trims and checks the request; its error goes to the page unchanged.
  std::function<Result<IssueRequest>(const IssueRequest&)> normalize;
  // Writes the bundle at path (never over an existing file) and records the
  // issue with the actor.
  std::function<Result<IssueResult>(const archive::Store&, const std::string& entryID, const std::string& path,
                                    const IssueRequest&, const std::string& actor)>
      prepare;
  // Closes a prepared issue with an event of the kind.
  std::function<Result<archive::Event>(const archive::Store&, const std::string& issueID, const std::string& actor,
                                       const std::string& kind, const std::string& closeBasis)>
      close;
};

// The stand-in answers: every call refuses with msg::kIssuesUnavailable.
ArchiveIssues standinArchiveIssues();

// {"recipient", "basis", "documents"}; unknown members and wrong types are
// refused with msg::kBadIssueInput.
Result<IssueRequest> decodeIssueRequest(const json::Value& v);
// {"path", "issueId"}.
json::Value toJSON(const IssueResult& r);

}  // namespace molvex::storage
