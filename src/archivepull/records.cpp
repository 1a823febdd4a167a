// The JSON forms of the pull's records, as the job status keeps them.
#include "archivepull/pull.h"
#include "base/json_fields.h"

namespace molvex::archivepull {

namespace {

// Written only; the status reader keeps these as plain JSON.
json::Policy writtenPolicy() {
  // Only encode is called on the tables built with this policy, so the matching mode and the two
  // error texts concern reading, not the JSON produced here.
  return json::Policy{
      .match = json::KeyMatch::Exact,
      .strict = false,
      .nullRecord = true,
      .notObject = [] { return Error("некорректный JSON: ожидается объект", ErrorKind::Invalid); },
      .mismatch = [](std::string_view, json::Expect) { return Error("некорректный JSON", ErrorKind::Invalid); },
      .context = {},
  };
}

// Fields without this option are written even at zero, so a reader of the status can tell "nothing
// failed yet" from a missing count.
constexpr json::FieldOptions kOmit{.omit = json::Omit::Empty};

// A known total of 0 is written; an unknown one is left out.
const json::Fields<PullProgress>& progressFields() {
  // A function-local static is built on the first call and shared afterwards; its initialization
  // is thread-safe. ProgressKeeper fills PageRemaining only in snapshots whose Total is unset:
  // three entries left under an unknown total give "pageRemaining" 3 and no "total".
  static const json::Fields<PullProgress> fields = json::Fields<PullProgress>(writtenPolicy())
                                                       .field("phase", &PullProgress::Phase)
                                                       .field("processed", &PullProgress::Processed)
                                                       .field("imported", &PullProgress::Imported)
                                                       .field("skipped", &PullProgress::Skipped)
                                                       .field("failed", &PullProgress::Failed)
                                                       .field("total", &PullProgress::Total, kOmit)
                                                       .field("pageRemaining", &PullProgress::PageRemaining, kOmit);
  return fields;
}

// Used alone by toJSON(Problem) and nested in resultFields, so a change here alters both forms.
const json::Fields<Problem>& problemFields() {
  static const json::Fields<Problem> fields = json::Fields<Problem>(writtenPolicy())
                                                  .field("id", &Problem::ID)
                                                  .field("version", &Problem::Version)
                                                  .field("number", &Problem::Number)
                                                  .field("message", &Problem::Message);
  return fields;
}

// "failed" may exceed the length of "problems": Puller::addProblem goes on counting after the list
// has reached kMaxProblems. Readers should take the number of failures from the counter.
const json::Fields<PullResult>& resultFields() {
  static const json::Fields<PullResult> fields = json::Fields<PullResult>(writtenPolicy())
                                                     .field("seen", &PullResult::Seen)
                                                     .field("imported", &PullResult::Imported)
                                                     .field("skipped", &PullResult::Skipped)
                                                     .field("failed", &PullResult::Failed)
                                                     .field("problems", &PullResult::Problems, problemFields(), kOmit);
  return fields;
}

}  // namespace

json::Value toJSON(const PullProgress& p) { return progressFields().encode(p); }

json::Value toJSON(const Problem& p) { return problemFields().encode(p); }

// Keeps the order of the list. An empty list gives an empty array here, whereas the "problems"
// member of a result is left out.
json::Array problemsJSON(const std::vector<Problem>& problems) {
  json::Array out;
  for (const Problem& p : problems) out.push_back(toJSON(p));
  return out;
}

json::Value toJSON(const PullResult& r) { return resultFields().encode(r); }

}  // namespace molvex::archivepull
