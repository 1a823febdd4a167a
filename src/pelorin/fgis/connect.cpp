/*
 * Checks a page's connect payload step by step and builds a session from it, stopping at the first
 * failure. connectSession first validates what needs no network (client version, server address,
 * login headers, connection code), then fills the session and uses it for the compatibility check,
 * the account check and the register search. findCompany stores the showcase id that
 * companyDetails needs to fetch the card, so their order matters. runConnect hands the finished
 * session to the job's owner or reports the error to the page.
 */
#include "pelorin/fgis/connect.h"

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/text.h"
#include "pelorin/fgis/fgis_errors.h"
#include "pelorin/session/job.h"
#include "pelorin/wire/origins.h"
#include "base/url.h"
#include "pelorin/session/version.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;

// Both limits are compared with std::string sizes, so they count bytes: 2,048 bytes hold 1,024
// Cyrillic letters.
constexpr size_t kNameLimit = 2'048;
constexpr size_t kNumberLimit = 128;
// A connection code larger than this cannot hold a sensible account.
constexpr size_t kCodeLimit = 1 << 20;

Error invalid(const char* text) { return Error(text, ErrorKind::Invalid); }

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Lets callers look up keys without null checks. It may return a reference to empty, so that
// object must live as long as the result is used.
const Message& objectOr(const json::Value* v, const Message& empty) {
  return v != nullptr && v->isObject() ? v->asObject() : empty;
}

// The explicit length 5 keeps the NUL character in the set; built from the bare literal, the view
// would end before it.
bool forbiddenLabText(std::string_view s) {
  return s.find_first_of(std::string_view("<>\r\n\0", 5)) != std::string_view::npos;
}

}  // namespace

// Unsuitable values become an empty string, which the callers here treat as missing. Refusing
// control characters keeps CR and LF from starting a new header line. Bytes from 0x80 up pass, so
// UTF-8 text survives.
std::string headerValue(const json::Value* v) {
  std::string s = sessionText(v);
  if (s.size() > kHeaderValueLimit) return {};
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return {};
  return s;
}

// Accepts a non-empty object unless one of its fields signals failure; absent fields do not count
// against it.
bool validFGISObject(const Message& o) {
  if (o.empty()) return false;
  if (const json::Value* ok = o.find("ok"); ok != nullptr && ok->isBool() && !ok->asBool()) return false;
  if (const json::Value* s = o.find("success"); s != nullptr && s->isBool() && !s->asBool()) return false;
  if (const json::Value* e = o.find("error")) {
    // Only null, false and "" mean "no error". Any other value, such as 0 or an empty object,
    // refuses the reply.
    bool harmless = e->isNull() || (e->isBool() && !e->asBool()) || (e->isString() && e->asString().empty());
    if (!harmless) return false;
  }
  std::string status = asciiLower(sessionText(o, "status"));
  if (status == "fail" || status == "error" || status == "failed") return false;
  if (!status.empty() && status.find_first_not_of("0123456789") == std::string::npos) {
    size_t first = status.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : status.substr(first);
    // Leading zeros are already gone, so comparing three-digit strings gives the numeric order:
    // "0404" becomes "404" and is refused, "200" passes, and "1000" is refused for its length.
    if (digits.size() > 3 || (digits.size() == 3 && digits >= "400")) return false;
  }
  return true;
}

bool validFGISObject(const json::Value& v) { return v.isObject() && validFGISObject(v.asObject()); }

Result<std::string> normalizeMolvexAPI(std::string_view value, const std::vector<std::string>& allowed) {
  // The path must end in an "api" segment: "/api" and "/lab/api/" match, "/" and "/apis" do not.
  static const RE2 apiPath(R"(^/(?:[A-Za-z0-9_-]+/)*api/?$)");
  std::string_view trimmed = trimSpace(value);
  auto u = url::parse(trimmed);
  if (!u || u->hasUser || !u->opaque.empty() || u->forceQuery || !u->rawQuery.empty() || u->hasFragment ||
      !u->rawPath.empty() || !RE2::FullMatch(piece(u->path), apiPath) ||
      !allowedOrigin(u->scheme + "://" + u->host, allowed))
    return fail(invalid(msg::kConnectBadAPI));
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Built from the checked parts only, so "/lab/api" and "/lab/api/" give the same base.
  return u->scheme + "://" + u->host + path + "/";
}

// The code is base64 over JSON, with "key" at the root and the account under "lk", whose "orgs"
// lists the laboratories. Each failure to decode it ends in the same message for the user.
Result<SessionOrganization> sessionOrganization(std::string_view code, std::string_view selection) {
  std::string_view text = trimSpace(code);
  if (text.size() > kCodeLimit) return fail(invalid(msg::kConnectBadCode));
  auto bytes = base64Decode(text);
  if (!bytes) return fail(bytes.error().withText(msg::kConnectBadCode));
  auto decoded = decodeJSON(*bytes);
  if (!decoded || !decoded->isObject()) return fail(invalid(msg::kConnectBadCode));
  const Message& root = decoded->asObject();
  const Message empty;
  const Message& account = objectOr(root.find("lk"), empty);
  const json::Value* orgs = account.find("orgs");
  static const json::Array none;
  const json::Array& list = orgs != nullptr && orgs->isArray() ? orgs->asArray() : none;

  const Message* lab = nullptr;
  // A given selection must match exactly one entry: a second match is refused as ambiguous, and no
  // match leaves lab null. Without a selection the first entry is taken.
  if (!selection.empty()) {
    for (const auto& el : list) {
      if (!el.isObject() || headerValue(el.asObject(), "id") != selection) continue;
      if (lab != nullptr) return fail(invalid(msg::kConnectAmbiguous));
      lab = &el.asObject();
    }
  } else if (!list.empty() && list.front().isObject()) {
    lab = &list.front().asObject();
  }
  SessionOrganization out;
  out.key = headerValue(root, "key");
  out.account = headerValue(account, "id");
  // Has to come before the reads below, which dereference lab.
  if (lab == nullptr) return fail(invalid(msg::kConnectMissingLab));
  std::string name = sessionText(*lab, "name");
  std::string number = sessionText(*lab, "documentNumber");
  if (name.empty() || number.empty() || out.key.empty() || out.account.empty() || headerValue(*lab, "id").empty())
    return fail(invalid(msg::kConnectMissingLab));
  if (name.size() > kNameLimit || number.size() > kNumberLimit || forbiddenLabText(name) || forbiddenLabText(number))
    return fail(invalid(msg::kConnectDamagedLab));
  // Copies just these three fields, with their JSON types kept; lab points into decoded, which
  // ends with this function.
  for (const char* k : {"id", "name", "documentNumber"})
    if (const json::Value* v = lab->find(k)) out.organization.set(k, *v);
  return out;
}

// Needs ShowcaseID set, as it becomes part of the route. The reply must carry the same id, so a
// card of another company is refused.
Result<Message> companyDetails(const Context& ctx, Session& session) {
  json::Value card;
  auto r = session.FGIS(ctx, "GET", "api/v1/ral/common/companies/" + session.ShowcaseID, nullptr, &card);
  if (!r) return fail(r.error().wrap(msg::kConnectCardRequest));
  if (!validFGISObject(card) || sessionText(card.asObject(), "id") != session.ShowcaseID)
    return fail(invalid(msg::kConnectCardReply));
  return card.asObject();
}

Result<void> findCompany(const Context& ctx, Session& session) {
  // Allows 1 to 19 digits without a leading zero, so "0" and "007" do not match.
  static const RE2 positiveID(R"(^[1-9][0-9]{0,18}$)");
  const std::string number = sessionText(session.Organization, "documentNumber");
  json::Object column{{"name", "regNumber"}, {"search", number}, {"type", 0}};
  json::Value input(json::Object{{"columns", json::Array{json::Value(std::move(column))}}});
  json::Value reply;
  // Reads: a search of the register.
  auto r = session.FGIS(ctx, "POST", "api/v1/ral/common/showcases/get", &input, &reply, nullptr, Session::Repeat::Yes);
  if (!r) return fail(r.error().wrap(msg::kConnectSearchRequest));
  if (!validFGISObject(reply)) return fail(invalid(msg::kConnectSearchReply));
  const std::string folded = caseFold(number);
  if (const json::Value* items = reply.asObject().find("items"); items != nullptr && items->isArray()) {
    const Message empty;
    for (const auto& el : items->asArray()) {
      const Message& item = el.isObject() ? el.asObject() : empty;
      std::string reg = sessionText(item, "regNumber");
      // A row with a different number is skipped, ignoring case; a row without a number still
      // counts as a candidate.
      if (!reg.empty() && caseFold(reg) != folded) continue;
      std::string id = sessionText(item, "id");
      if (!RE2::FullMatch(piece(id), positiveID)) continue;
      // The same id may repeat across rows, but two different ids leave the choice open and fail.
      // An id already in the session takes part in this comparison.
      if (!session.ShowcaseID.empty() && session.ShowcaseID != id) return fail(invalid(msg::kConnectSeveralShowcases));
      session.ShowcaseID = id;
    }
  }
  if (session.ShowcaseID.empty()) return fail(invalid(msg::kConnectNoShowcase));
  session.Company = MX_TRY(companyDetails(ctx, session));
  return {};
}

Result<std::shared_ptr<Session>> connectSession(const Context& ctx, const Message& data, HTTPClient client,
                                                const BridgeConfig& config) {
  const std::string version = sessionText(data, "version");
  // The pattern is tested first, so only well-formed text reaches the version comparison.
  if (!versionPattern(version) || sessionVersion(version) < sessionVersion("9.0.0960"))
    return fail(invalid(msg::kConnectOldClient));
  std::string api = MX_TRY(normalizeMolvexAPI(sessionText(data, "api"), config.AllowedOrigins));

  const Message empty;
  const Message& head = objectOr(data.find("head"), empty);
  const std::string auth = headerValue(head, "auth");
  std::string legacy = headerValue(head, "TokenID");
  if (legacy.empty()) legacy = headerValue(head, "tokenid");
  const std::string uid = headerValue(head, "uid");
  const std::string token = headerValue(head, "token");
  http::Headers molvex;
  if (!auth.empty()) molvex.push_back({"Auth", auth});
  // These three headers go together or not at all. Auth alone is enough, and both kinds are sent
  // when both are present.
  if (!legacy.empty() && !uid.empty() && !token.empty()) {
    molvex.push_back({"Tokenid", legacy});
    molvex.push_back({"Uid", uid});
    molvex.push_back({"Token", token});
  }
  // Tested before the version header is added, since that header would make the list non-empty
  // even without a login.
  if (molvex.empty()) return fail(invalid(msg::kConnectNoMolvexSession));
  molvex.push_back({"X-Molvex-Pelorin-Version", config.AppVersion});

  SessionOrganization org = MX_TRY(sessionOrganization(sessionText(data, "code"), sessionText(data, "organizationId")));

  auto s = std::make_shared<Session>();
  readProtocolErrors(*s);
  s->API = std::move(api);
  s->FGISBase = config.FGISBase.empty() ? std::string(builtinFGISRoot()) : config.FGISBase;
  s->Root = config.Root;
  s->Organization = std::move(org.organization);
  s->Client = std::move(client);
  s->molvexHeaders = std::move(molvex);
  // The organization was moved into the session above, so its id is read from there and no longer
  // from org.
  s->fgisHeaders = {
      {"Authorization", "Bearer " + org.key}, {"Lkid", org.account}, {"Orgid", headerValue(s->Organization, "id")}};

  // One 60-second budget covers all the requests below, not each one. Ender cancels the context on
  // every return path.
  Context limited = ctx.withTimeout(60s);
  struct Ender {
    Context c;
    ~Ender() { c.cancel(); }
  } ender{limited};

  // Runs before the account and register requests. The event is skipped once the context is done,
  // so a cancelled or timed-out attempt is not announced as incompatibility.
  if (auto r = checkCompatibility(limited, *s, config.AppVersion); !r) {
    if (config.OnEvent && !limited.done()) {
      Event e = newBridgeEvent(s.get(), "compatibility");
      e.Lab.clear();
      e.Journal = JournalKind::Job;
      e.Level = "danger";
      e.Text = r.error().text();
      config.OnEvent(e);
    }
    return fail(r.error());
  }

  json::Value account;
  if (auto r = s->FGIS(limited, "GET", "lk/api/account", nullptr, &account); !r)
    return fail(r.error().wrap(msg::kConnectAccountRequest));
  if (!validFGISObject(account)) return fail(invalid(msg::kConnectAccountReply));
  // The account has to list the laboratory chosen from the code; this is checked when the reply
  // carries an "orgs" array.
  if (const json::Value* orgs = account.asObject().find("orgs"); orgs != nullptr && orgs->isArray()) {
    const std::string chosen = headerValue(s->Organization, "id");
    bool found = false;
    for (const auto& el : orgs->asArray())
      if (el.isObject() && headerValue(el.asObject(), "id") == chosen) found = true;
    if (!found) return fail(invalid(msg::kConnectLabNotInAccount));
  }
  MX_CHECK(findCompany(limited, *s));
  return s;
}

// Returns success even when connecting fails: the failure reaches the page through the emitted
// messages instead.
Result<void> runConnect(JobContext& job) {
  auto s = connectSession(job.ctx, job.data, job.client, job.config);
  if (s) {
    // The connected status is sent only if the owner accepts the session.
    if (job.adoptSession && job.adoptSession(*s))
      job.emit(statusMessage(job.config.AppVersion, s->get(), job.attempt, false));
    return {};
  }
  // A cancelled job ends silently, without storing or showing an error.
  if (job.ctx.done()) return {};
  if (job.setAuthorizationError) job.setAuthorizationError(s.error().text());
  job.emit(socketError(s.error().text(), job.attempt));
  job.emit(statusMessage(job.config.AppVersion, nullptr, job.attempt, false));
  return {};
}

void registerConnect(JobTable& table) {
  table.jobs["connect"] = {.run = runConnect, .connects = true, .journal = JournalKind::None};
  // Only the success of the request matters here; the fetched card is dropped and session.Company
  // keeps its earlier value.
  table.probe = [](const Context& ctx, Session& session) -> Result<void> {
    MX_CHECK(companyDetails(ctx, session));
    return {};
  };
}

}  // namespace molvex::pelorin
