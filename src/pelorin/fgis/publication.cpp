/*
 * Publishes or deletes FGIS drafts one id at a time and then records the change on the laboratory
 * server. The two systems share no transaction, so a journal receipt carries the state between
 * them: "pending" is stored before the FGIS request, "confirmed" once FGIS shows the change, and
 * the receipt goes away after the laboratory side is settled. A later run reads the receipt and
 * resumes from that point instead of repeating a write blindly. changeProtocolDraft holds this
 * sequence, and the batch driver calls it for each id.
 */
#include "pelorin/fgis/publication.h"

#include <utility>

#include "base/fill.h"
#include "base/text.h"
#include "pelorin/session/job.h"
#include "pelorin/fgis/fgis_errors.h"
#include "pelorin/wire/messages.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/fgis/send_pipeline.h"
#include "pelorin/session/session.h"
#include "pelorin/session/technical.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

// Both words are stored in receipts and compared when a later run reads them. A receipt with any
// other phase is rejected as incomplete, so changing a word would strand the receipts already
// written.
constexpr const char* kPending = "pending";
constexpr const char* kConfirmed = "confirmed";
constexpr const char* kSyncRoute = "laboratory/fgis/sync";
// A raw answer is an acknowledgement or a short reply object; anything
// larger is not one.
constexpr uint64_t kRawAnswerLimit = 1 << 20;

// Cards are read as objects here; the shared reader takes any value.
std::string publishDate(const Message& card) { return protocolPublishDate(json::Value(card)); }

// A 2xx body kept as bytes (the transport stops it at the sink limit).
class TextSink : public http::BodySink {
 public:
  Result<void> write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// Test result before body: an empty body is a valid answer to a successful request and says
// nothing by itself.
struct RawReply {
  Result<void> result;
  std::string body;
  HTTPError httpErr;
};

// One request whose 2xx body is kept raw (an empty body is allowed).
RawReply rawRequest(Session& session, const Context& ctx, bool fgis, const std::string& method,
                    const std::string& route, const json::Value* input) {
  TextSink sink;
  RawReply out{{}, {}, {}};
  Session::Exchange x;
  x.base = fgis ? &session.FGISBase : &session.API;
  x.fgis = fgis;
  x.method = method;
  x.route = route;
  if (input != nullptr) {
    x.body = wireJSON(*input);
    x.mediaType = "application/json";
  }
  // The exchange holds bare pointers to sink and to out.httpErr, so both must live until request
  // returns; the text is moved out only afterwards.
  x.destination = &sink;
  x.destinationLimit = kRawAnswerLimit;
  x.httpErr = &out.httpErr;
  out.result = session.request(ctx, x);
  out.body = std::move(sink.text);
  // A kept body bypasses the reply decoding, so its ids are taken here.
  if (fgis && out.result)
    if (ProtocolTechnical* t = currentProtocolTechnical()) t->jsonIDsFromText(protocolCredentials(session), out.body);
  return out;
}

// A JSON request whose reply must be an object; the reply is left empty
// otherwise.
Result<void> objectRequest(Session& session, const Context& ctx, bool fgis, const std::string& method,
                           const std::string& route, const json::Value* input, Message& reply, HTTPError& httpErr) {
  json::Value out;
  // The laboratory branch passes no method on, so method matters only for FGIS.
  auto r = fgis ? session.FGIS(ctx, method, route, input, &out, &httpErr)
                : session.Molvex(ctx, route, input, &out, &httpErr);
  if (!r) return r;
  if (out.isObject()) {
    reply = std::move(out.asObject());
    return {};
  }
  // Success here doesn't mean acknowledgement. The caller gets an empty reply and must look for
  // the field it needs, such as "ok" or the publication date.
  if (out.isNull()) return {};  // an empty body decodes to nothing
  return fail(msg::kBadJSONReply, ErrorKind::Invalid);
}

// A fixed sentence with the record's id in place of "%d".
std::string withID(std::string_view text, int64_t id) { return fill(text, {std::to_string(id)}); }

// Strict on purpose of the reply tests: 1 or "true" does not count as a JSON true.
bool boolTrue(const json::Value* v) { return v != nullptr && v->isBool() && v->asBool(); }

const json::Object* object(const json::Value* v) { return v != nullptr && v->isObject() ? &v->asObject() : nullptr; }

std::string detailOf(const Message* reply, const Result<void>& r, const HTTPError& httpErr) {
  static const Message none;
  const Error* err = r ? nullptr : &r.error();
  return fgisRequestDetail(reply != nullptr ? *reply : none, err, err != nullptr ? &httpErr : nullptr);
}

std::string detailOf(const ProtocolDraftCard& c) {
  static const Message none;
  const Error* err = c.err ? &*c.err : nullptr;
  // err alone doesn't prove an HTTP failure, since a card that arrived but failed its check has
  // err as well. The status decides whether the HTTP body is used for the detail.
  return fgisRequestDetail(c.card ? *c.card : none, err, c.httpErr.Status != 0 ? &c.httpErr : nullptr);
}

// 0 covers both a card read without error and a failure that has no HTTP status, so only a
// comparison with a real code such as 404 means anything.
int cardStatus(const ProtocolDraftCard& c) { return c.err ? protocolHTTPStatus(*c.err) : 0; }

json::Object changeBody(std::string_view type, int64_t fid) {
  return json::Object{{"action", "changeProtocol"}, {"type", std::string(type)}, {"id", static_cast<long long>(fid)}};
}

// The number and draft id are left unset here; finish in changeProtocolDraft adds them.
ProtocolOutcome failed(Error err, bool uncertain = false, bool stopBatch = false) {
  ProtocolOutcome o;
  o.err = std::move(err);
  o.uncertain = uncertain;
  o.stopBatch = stopBatch;
  return o;
}

// Tells the laboratory server that FGIS has published the draft. A missing acknowledgement is not
// yet a failure, because the server may have saved the change and lost the reply, so its present
// state is read back before the id is reported as uncertain.
ProtocolOutcome savePublication(Session& session, const Context& ctx, int64_t fid, SyncReceipts& journal) {
  json::Value body = changeBody("public", fid);
  Message reply;
  HTTPError httpErr;
  auto r = objectRequest(session, ctx, false, "POST", kSyncRoute, &body, reply, httpErr);
  bool acknowledged = r && !protocolReplyFailed(json::Value(reply)) && boolTrue(reply.find("ok"));
  if (!acknowledged) {
    DraftLocalID local = readDraftLocalID(session, ctx, fid);
    // Known with id 0 means the server has no local protocol for this draft, so there is nothing
    // left to record. An unread answer must not pass for that, which is why known is tested as
    // well.
    bool recorded = local.known && local.id == 0;
    if (local.id > 0) {
      ProtocolLink link = readProtocolLink(ctx, session, local.id, fid);
      // A local protocol must be linked to this very draft and have status 21. With a link at
      // status 20 the id is reported uncertain and its receipt stays confirmed, so the next run
      // repeats only the laboratory step.
      recorded = local.known && link.linked && link.status == 21;
    }
    if (!recorded) return failed(Error(withID(msg::kDraftPublishedNotRecorded, fid)), true);
  }
  // Removed last: dropping the receipt before the record is settled would lose the fact that FGIS
  // has already published, and a later run would send the publication again.
  if (auto rm = journal.remove(kPublishDraft, fid); !rm) return failed(rm.error(), true, true);
  return {};
}

// Tells the laboratory server that the draft is gone from FGIS, then reads the link back even
// after an "ok". The receipt is finished only when the server reports no local protocol for the
// draft. The body is taken raw because an empty answer has a meaning of its own here.
ProtocolOutcome saveRemoval(Session& session, const Context& ctx, int64_t fid, SyncReceipts& journal) {
  json::Value body = changeBody("remove", fid);
  RawReply reply = rawRequest(session, ctx, false, "POST", kSyncRoute, &body);
  const bool empty = emptyRawAnswer(reply.body);
  if (reply.result && !empty) {
    auto decoded = decodeJSON(reply.body);
    bool acknowledged =
        decoded && decoded->isObject() && !protocolReplyFailed(*decoded) && boolTrue(decoded->find("ok"));
    if (!acknowledged) return failed(Error(withID(msg::kDraftRemovalNotAcknowledged, fid)), true);
  }
  // A failed request comes here too: the server may have acted before the failure, and the link
  // shows whether it did.
  DraftLocalID local = readDraftLocalID(session, ctx, fid);
  if (!local.known) {
    if (reply.result && empty) {
      // An empty 2xx answer with an unreadable link is accepted as a legacy acknowledgement. The
      // journal is not touched on this path.
      ProtocolOutcome o;
      o.legacyACK = true;
      return o;
    }
    return failed(Error(withID(msg::kDraftRemovalNotVerified, fid)), true);
  }
  if (local.id > 0) return failed(Error(withID(msg::kDraftLinkKept, fid)), true);
  if (auto fin = journal.finishRemoval(fid); !fin) return failed(fin.error(), true, true);
  return {};
}

// The FGIS side of a receipt left "pending": true when FGIS shows the
// change by now (a pending removal may get its one repeated deletion).
bool pendingConfirmed(Session& session, const Context& ctx, std::string_view action, int64_t id, std::string& number,
                      std::string& detail) {
  // The card is read before anything is sent. A 404 settles a removal but not a publication, which
  // needs a confirmed card with a publication date.
  ProtocolDraftCard c = protocolDraftDetails(session, ctx, id);
  if (number.empty()) number = protocolDraftNumber(c.card ? &*c.card : nullptr);
  const bool removal = action == kRemoveDraft;
  if (removal && cardStatus(c) == 404) return true;
  if (!removal && !c.err && c.card && !publishDate(*c.card).empty()) return true;
  detail = detailOf(c);
  // Deleting again is harmless while the record is still a draft; a
  // publication is never repeated.
  if (removal && !c.err && c.card && protocolDraftIsDraft(*c.card)) {
    ProtocolDraftChangeResult again = requestProtocolDraftChange(session, ctx, action, id);
    detail = again.detail;
    // A refusal of the repeated deletion is not singled out, since it tells nothing about the
    // first request; the caller keeps the receipt pending.
    return again.confirmed;
  }
  return false;
}

}  // namespace

int protocolHTTPStatus(const Error& err) { return httpStatus(err).value_or(0); }

Error withFGISDetail(std::string_view message, std::string_view detail) {
  if (detail.empty()) return Error(std::string(message));
  return Error(std::string(message) + ". " + std::string(detail));
}

// Only these exact spellings count after trimming: " {} " is empty, while "{ }" is not and goes on
// to JSON decoding. trueIsEmpty is set for the FGIS deletion, where a bare true is also accepted.
bool emptyRawAnswer(std::string_view body, bool trueIsEmpty) {
  std::string_view t = trimSpace(body);
  return t.empty() || t == "[]" || t == "{}" || t == "null" || (trueIsEmpty && t == "true");
}

// The number inside "requisites" wins over the top-level one; a null card or a card with neither
// gives an empty string.
std::string protocolDraftNumber(const Message* card) {
  if (card == nullptr) return "";
  const json::Object* requisites = object(card->find("requisites"));
  std::string number = requisites != nullptr ? fgisUserText(requisites->find("protocolNumber")) : "";
  if (number.empty()) number = fgisUserText(card->find("protocolNumber"));
  return number;
}

// Both signs are required: status id 20 and no publication date. A card without "requisites" or
// "dataStatus" is therefore not a draft, and its removal is refused before any request.
bool protocolDraftIsDraft(const Message& card) {
  const json::Object* requisites = object(card.find("requisites"));
  const json::Object* status = requisites != nullptr ? object(requisites->find("dataStatus")) : nullptr;
  return status != nullptr && protocolID(status->find("id")) == 20 && publishDate(card).empty();
}

// An unconfirmed card is returned together with err, so that callers can still take its number and
// error text. Check err before relying on the card's state.
ProtocolDraftCard protocolDraftDetails(Session& session, const Context& ctx, int64_t id) {
  ProtocolDraftCard out;
  Message card;
  auto r = objectRequest(session, ctx, true, "GET", protocolRoute(id), nullptr, card, out.httpErr);
  if (!r) {
    out.err = r.error();
    return out;
  }
  // Computed before card is moved into out. An empty reply fails here as well, because its id
  // reads as 0.
  const bool confirmed = protocolID(card.find("id")) == id && !fgisProtocolReplyFailed(json::Value(card));
  out.card = std::move(card);
  if (!confirmed) out.err = Error(msg::kDraftCardUnconfirmed, ErrorKind::Invalid);
  return out;
}

// When confirmed and refused are both false, the outcome is unknown and the caller must keep the
// receipt. Any action other than kPublishDraft takes the deletion path.
ProtocolDraftChangeResult requestProtocolDraftChange(Session& session, const Context& ctx, std::string_view action,
                                                     int64_t id) {
  ProtocolDraftChangeResult out;
  if (action == kPublishDraft) {
    json::Value body = json::Object{};
    Message reply;
    HTTPError httpErr;
    auto r = objectRequest(session, ctx, true, "POST", protocolRoute(id) + "/send", &body, reply, httpErr);
    // A 2xx reply without a publication date does not confirm the publication.
    out.confirmed = r && !fgisProtocolReplyFailed(json::Value(reply)) && !publishDate(reply).empty();
    out.refused = !r && protocolWriteRefused(r.error());
    out.number = protocolDraftNumber(&reply);
    if (!out.confirmed) {
      out.detail = detailOf(&reply, r, httpErr);
      // After an HTTP error reply is empty, so the number is looked for in the error body.
      if (out.number.empty() && !r && httpErr.Status != 0) out.number = protocolDraftNumber(&httpErr.Body);
    }
    return out;
  }

  RawReply reply = rawRequest(session, ctx, true, "DELETE", protocolRoute(id), nullptr);
  if (!reply.result) {
    out.refused = protocolWriteRefused(reply.result.error());
    out.detail = detailOf(nullptr, reply.result, reply.httpErr);
    return out;
  }
  if (!emptyRawAnswer(reply.body, true)) {
    auto decoded = decodeJSON(reply.body);
    if (!decoded || !decoded->isObject() || fgisProtocolReplyFailed(*decoded)) {
      static const Message none;
      out.detail = fgisReplyDetail(decoded && decoded->isObject() ? decoded->asObject() : none);
      return out;
    }
  }
  // Even an accepted deletion is checked by reading the card again: only a 404 confirms it. If the
  // card is still there or can't be read, the result stays unconfirmed.
  ProtocolDraftCard c = protocolDraftDetails(session, ctx, id);
  if (cardStatus(c) == 404) {
    out.confirmed = true;
    return out;
  }
  out.detail = detailOf(c);
  return out;
}

ProtocolOutcome saveProtocolDraftChange(Session& session, const Context& ctx, std::string_view action, int64_t fid,
                                        SyncReceipts& journal) {
  return action == kPublishDraft ? savePublication(session, ctx, fid, journal)
                                 : saveRemoval(session, ctx, fid, journal);
}

// Asks for one draft and accepts exactly one row with the same id; anything else is unknown. A
// null "pid" is a definite "no local protocol" ({0, true}), a missing "pid" or one such as "05" is
// unknown, and 57 gives {57, true}.
DraftLocalID readDraftLocalID(Session& session, const Context& ctx, int64_t fid) {
  json::Object row{
      {"id", static_cast<long long>(fid)}, {"protocolNumber", ""}, {"protocolDate", ""}, {"customerName", ""}};
  json::Value body = json::Object{{"action", "changeProtocol"}, {"type", "getInfo"}, {"list", json::Array{row}}};
  Message reply;
  HTTPError httpErr;
  auto r = objectRequest(session, ctx, false, "POST", kSyncRoute, &body, reply, httpErr);
  if (!r || !boolTrue(reply.find("ok"))) return {};
  const json::Value* rows = reply.find("rows");
  if (rows == nullptr || !rows->isArray() || rows->asArray().size() != 1) return {};
  const json::Object* first = object(&rows->asArray()[0]);
  if (first == nullptr || protocolID(first->find("id")) != fid) return {};
  const json::Value* pid = first->find("pid");
  if (pid == nullptr) return {};
  if (pid->isNull()) return {0, true};
  if (int64_t local = protocolID(pid); local > 0) return {local, true};
  return {};
}

// Takes one id from its receipt, or from nothing, to a recorded change. A pending receipt is
// checked with FGIS first, a confirmed one skips FGIS, and a new id goes through the full
// sequence.
ProtocolOutcome changeProtocolDraft(Session& session, const Context& ctx, std::string_view action, int64_t id,
                                    SyncReceipts& journal) {
  std::optional<SyncReceipt> found = journal.get(action, id);
  std::string number = found ? found->number : "";
  // number is captured by reference, so the outcome carries whatever has been learned by the time
  // finish is called.
  auto finish = [&](ProtocolOutcome o) {
    o.number = number;
    o.externalID = id;
    return o;
  };

  SyncReceipt receipt;
  if (found && found->phase == kPending) {
    std::string detail;
    if (!pendingConfirmed(session, ctx, action, id, number, detail))
      return finish(failed(withFGISDetail(msg::kDraftNeedsCheck, detail), true));
    receipt = *found;
  } else if (found) {
    // A confirmed receipt lets the code skip FGIS altogether, so it must name this same draft.
    if (found->phase != kConfirmed || found->externalId != id)
      return finish(failed(Error(msg::kDraftIncompleteReceipt), true));
    receipt = *found;
  } else {
    // These checks precede the receipt and the deletion, so a failure here is certain and leaves
    // nothing to reconcile.
    if (action == kRemoveDraft) {
      ProtocolDraftCard c = protocolDraftDetails(session, ctx, id);
      number = protocolDraftNumber(c.card ? &*c.card : nullptr);
      if (c.err) return finish(failed(withFGISDetail(msg::kDraftCardForRemoval, detailOf(c))));
      if (!protocolDraftIsDraft(*c.card)) return finish(failed(Error(withID(msg::kDraftNotADraft, id))));
    }
    // Tested before the receipt is written, so an id cancelled here leaves no pending entry
    // behind.
    if (ctx.done()) return finish(failed(Error(msg::kDraftCancelled, ErrorKind::Cancelled)));
    receipt = SyncReceipt{.phase = kPending, .externalId = id, .number = number};
    // The receipt must be stored before the request. If the program stops in between, the next run
    // finds "pending" and asks FGIS; if storing fails, nothing has been sent, so the outcome is
    // not uncertain but the batch stops.
    if (auto put = journal.put(action, id, receipt); !put) return finish(failed(put.error(), false, true));
    ProtocolDraftChangeResult result = requestProtocolDraftChange(session, ctx, action, id);
    if (number.empty()) number = result.number;
    // A refusal such as HTTP 403 proves that the write did not happen, so the receipt is dropped
    // and a later run starts afresh. A timeout is no such proof and leaves it pending.
    if (result.refused && !result.confirmed) {
      if (auto rm = journal.remove(action, id); !rm) return finish(failed(rm.error(), false, true));
      return finish(failed(withFGISDetail(msg::kDraftRefused, result.detail)));
    }
    if (!result.confirmed) return finish(failed(withFGISDetail(msg::kDraftUnconfirmed, result.detail), true));
  }

  if (receipt.phase != kConfirmed) {
    receipt.phase = kConfirmed;
    receipt.number = number;
    // FGIS has already changed by now, so a failed journal write is reported as uncertain and also
    // stops the batch.
    if (auto put = journal.put(action, id, receipt); !put) return finish(failed(put.error(), true, true));
  }
  return finish(saveProtocolDraftChange(session, ctx, action, id, journal));
}

Result<void> runDraftChanges(JobContext& job) {
  return runProtocolBatch(
      job, [](JobContext& j, const std::vector<int64_t>&, SyncReceipts& journal, const ProtocolProgress&) {
        ProtocolBatchSteps steps;
        // The job's name serves as the action and as the journal key. The step keeps references to
        // the job and the journal, which stays open until the batch ends.
        steps.step = [&j, &journal](int64_t id) { return changeProtocolDraft(*j.session, j.ctx, j.name, id, journal); };
        return steps;
      });
}

// Each table key reaches changeProtocolDraft as the action. A third name added to this list would
// be handled as a deletion without the draft check.
void registerPublication(JobTable& table) {
  for (std::string_view action : {kPublishDraft, kRemoveDraft})
    table.jobs[std::string(action)] = {.run = runDraftChanges,
                                       .writes = true,
                                       .completes = completedBy({kProtocolBatchDone}),
                                       .journal = JournalKind::FGISProtocols};
}

}  // namespace molvex::pelorin
