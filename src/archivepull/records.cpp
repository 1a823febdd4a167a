// The JSON forms of the pull's records, as the job status keeps them.
#include "archivepull/pull.h"

namespace molvex::archivepull {

json::Value toJSON(const PullProgress& p) {
  json::Object o{{"phase", p.Phase},     {"processed", p.Processed}, {"imported", p.Imported},
                 {"skipped", p.Skipped}, {"failed", p.Failed}};
  if (p.Total) o.set("total", *p.Total);
  if (p.PageRemaining) o.set("pageRemaining", *p.PageRemaining);
  return o;
}

json::Value toJSON(const Problem& p) {
  return json::Object{{"id", p.ID}, {"version", p.Version}, {"number", p.Number}, {"message", p.Message}};
}

json::Array problemsJSON(const std::vector<Problem>& problems) {
  json::Array out;
  for (const Problem& p : problems) out.push_back(toJSON(p));
  return out;
}

json::Value toJSON(const PullResult& r) {
  json::Object o{{"seen", r.Seen}, {"imported", r.Imported}, {"skipped", r.Skipped}, {"failed", r.Failed}};
  if (!r.Problems.empty()) o.set("problems", problemsJSON(r.Problems));
  return o;
}

}  // namespace molvex::archivepull
