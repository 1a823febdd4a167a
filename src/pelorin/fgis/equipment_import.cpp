/*
 * Imports a list of instruments one row at a time, reporting progress and outcomes through emit
 * and results through record when it is set. importEquipment checks the command, then hands each
 * id to importEquipmentRow, which reads the card from FGIS and posts it to the laboratory server.
 * The notStarted and uncertain flags of a result carry what is known about a failed row, and
 * equipmentJournalEvent turns them into a level and a text. recordUnstartedEquipment makes the
 * same kind of events straight from a list, without sending anything.
 */
#include "pelorin/fgis/equipment_import.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "pelorin/fgis/directory_values.h"
#include "pelorin/fgis/lab_texts.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

// Follows the keys one level at a time and gives null as soon as a step is missing, so callers can
// chain lookups: a null details simply makes table and docs null too.
const json::Value* at(const json::Value* v, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (v == nullptr) return nullptr;
    v = v->find(key);
  }
  return v;
}

bool isTrue(const json::Value* v) { return v != nullptr && v->isBool() && v->asBool(); }

// The laboratory server's own words, when they are safe to show.
std::optional<std::string> shownMessage(const json::Value* mess) {
  if (mess == nullptr || !mess->isString() || !equipmentImportMessage(mess->asString())) return std::nullopt;
  return mess->asString();
}

Message progress(const json::Value& messID, int64_t done, int64_t total) {
  return Message{{"cmd", "editMessage"},
                 {"messID", messID},
                 {"mess", "Готово " + std::to_string(done) + " из " + std::to_string(total)},
                 {"proc", roundedPercent(done, total)}};
}

}  // namespace

EquipmentIDs uniqueEquipmentIDs(const json::Value* list, bool strict) {
  EquipmentIDs out;
  if (list == nullptr || !list->isArray()) return out;
  std::set<int64_t> seen;
  for (const json::Value& v : list->asArray()) {
    auto id = directoryPositiveID(&v);
    if (!id) {
      if (strict) {
        out.ok = false;
        return out;
      }
      continue;
    }
    // The set only detects repeats; the vector keeps the order. [5, "7", 5, "x"] gives 5 and 7
    // when lenient, and the same ids with ok false when strict.
    if (seen.insert(*id).second) out.ids.push_back(*id);
  }
  return out;
}

int roundedPercent(int64_t a, int64_t b) {
  if (b <= 0) return 0;
  // Adding b before dividing by 2b rounds in integers: 1 of 3 is 203 / 6 = 33, and 1 of 8 is 208 /
  // 16 = 13, the half going up. The guard above keeps an empty total from dividing by zero.
  return static_cast<int>((2 * a * 100 + b) / (2 * b));
}

// Failures up to the import request leave uncertain false, because nothing has been sent to the
// laboratory server yet. From that request on, uncertain says whether the card may exist there in
// spite of the error.
EquipmentImportResult importEquipmentRow(const Context& ctx, Session& session, const std::string& operationID,
                                         int64_t laboratoryID, int64_t fgisID) {
  EquipmentImportResult r;
  r.externalID = fgisID;

  json::Value card;
  if (auto got = session.FGIS(ctx, "GET", "development/equipments/details/" + std::to_string(fgisID), nullptr, &card);
      !got) {
    r.err = got.error();
    // A failed read counts as not started only when the job itself was stopped; any other read
    // error is a failure of this row.
    r.notStarted = ctx.done();
    return r;
  }
  const json::Value* details = at(&card, {"data", "details"});
  const json::Value* table = at(details, {"tabs", "generalInfo", "content", "table"});
  // A request that succeeded can still carry an error in its body, so both error members are
  // tested along with the table. An empty table is treated as no card.
  if (directoryTruthy(card.find("error")) || directoryTruthy(card.find("mvError")) || table == nullptr ||
      !table->isObject() || table->asObject().empty()) {
    r.err = Error(kImportNoCard);
    return r;
  }
  const json::Value* title = at(details, {"head", "content", "title"});
  if (title != nullptr && title->isString()) r.name = std::string(trimSpace(title->asString()));
  // Nothing may reach the laboratory server once the job is stopped.
  if (auto stopped = ctx.err()) {
    r.err = *stopped;
    r.notStarted = true;
    return r;
  }

  const json::Value* docs = at(details, {"tabs", "documents", "content", "table"});
  // The table goes out as read. A missing title becomes "" and missing or null documents become an
  // empty list, while a title that is not a string is still passed on although r.name stays empty.
  json::Value body = json::Object{
      {"id", fgisID},
      {"alid", laboratoryID},
      {"operationId", operationID},
      {"data", *table},
      {"title", title != nullptr ? *title : json::Value("")},
      {"verif", docs != nullptr && !docs->isNull() ? *docs : json::Value(json::Array{})},
  };
  json::Value reply;
  HTTPError httpErr;
  if (auto sent = session.Molvex(ctx, "laboratory/fgis/importsi", &body, &reply, &httpErr); !sent) {
    r.err = sent.error();
    // Uncertain is the starting assumption and holds while there is no HTTP status, since the
    // request may have arrived before the failure. A status narrows it: 500 and above stays
    // uncertain, lower ones do not.
    r.uncertain = true;
    if (httpErr.Status != 0) {
      r.uncertain = httpErr.Status >= 500;
      const json::Value* code = httpErr.Body.find("code");
      if (code != nullptr && code->isString() && code->asString() == "FSA_IMPORT_REJECTED") {
        const json::Value* notCreated = httpErr.Body.find("notCreated");
        // An explicit notCreated overrides the guess made from the status: a 502 with notCreated
        // true is a certain refusal, a 409 with notCreated false is uncertain.
        if (notCreated != nullptr && notCreated->isBool()) r.uncertain = !notCreated->asBool();
        if (auto mess = shownMessage(httpErr.Body.find("mess"))) r.err = sent.error().withText(*mess);
      }
    }
    return r;
  }
  // Success needs all three: "ok" as a JSON true, no truthy "error", and an id in range. The text
  // "true" or the number 1 does not count as ok.
  bool ok = isTrue(reply.find("ok")) && !directoryTruthy(reply.find("error"));
  if (auto id = ok ? directoryPositiveID(reply.find("id")) : std::nullopt) {
    r.equipmentID = *id;
    r.existing = isTrue(reply.find("existing"));
    return r;
  }
  auto mess = shownMessage(reply.find("mess"));
  r.err = Error(mess ? *mess : std::string(kImportNotConfirmed));
  // "ok" without a usable id: the card may have been made.
  r.uncertain = ok;
  return r;
}

void importEquipment(const Context& ctx, Session& session, const Message& command, const DirectoryEmit& emit,
                     const EquipmentRecord& record) {
  std::string operationID;
  const json::Value* messID = command.find("messID");
  bool messIDSet = messID != nullptr && !messID->isNull();
  // An operationId that is present but malformed leaves the id empty and is not replaced from
  // messID. Without one, a well-formed messID serves as the id, and another truthy messID, such as
  // the number 17, gets a random id. A messID of 0 or "" gives none, and the import is refused
  // below.
  if (const json::Value* op = command.find("operationId"); op != nullptr && !op->isNull()) {
    operationID = directoryRequestID(op);
  } else if (messIDSet) {
    operationID = directoryRequestID(messID);
    if (operationID.empty() && directoryTruthy(messID)) operationID = randomBase32(16);
  }
  // The page's messID is echoed back unchanged, even when the operation id had to be made up, so
  // that the edits name the message the page sent.
  const json::Value progressID = messIDSet ? *messID : json::Value(operationID);

  std::optional<Error> failure;
  std::vector<int64_t> ids;
  std::vector<int64_t> unstarted;
  size_t total = 0;
  const json::Value* list = command.find("list");
  if (operationID.empty() || list == nullptr || !list->isArray()) {
    failure = Error(kImportNoOperation, ErrorKind::Invalid);
    unstarted = uniqueEquipmentIDs(list, false).ids;
  } else if (auto strict = uniqueEquipmentIDs(list, true); !strict.ok) {
    failure = Error(kImportBadID, ErrorKind::Invalid);
    // The total covers the ids before the bad element, while the lenient second walk also finds
    // those after it: [5, "x", 7] gives a total of 1 but records both 5 and 7 as unstarted.
    total = strict.ids.size();
    unstarted = uniqueEquipmentIDs(list, false).ids;
  } else if (strict.ids.empty()) {
    failure = Error(kImportNoIDs, ErrorKind::Invalid);
  } else {
    ids = std::move(strict.ids);
    total = ids.size();
  }
  std::optional<int32_t> laboratoryID;
  if (!failure) {
    json::Value showcase(session.ShowcaseID);
    laboratoryID = directoryPositiveID(&showcase);
    if (!laboratoryID) {
      failure = Error(kDirectoryNoLab, ErrorKind::Invalid);
      unstarted = ids;
    }
  }

  size_t imported = 0;
  if (!failure) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // The stop is tested before each row, so the row at i has not been touched and belongs with
      // the unstarted ones. A row interrupted midway has already recorded its own result.
      if (auto stopped = ctx.err()) {
        failure = stopped->withText(kImportInterrupted);
        unstarted.assign(ids.begin() + static_cast<ptrdiff_t>(i), ids.end());
        break;
      }
      // Sent before the row runs, so i counts the rows already finished: the first message of
      // three says 0 of 3.
      emit(progress(progressID, static_cast<int64_t>(i), static_cast<int64_t>(total)));
      EquipmentImportResult r = importEquipmentRow(ctx, session, operationID, *laboratoryID, ids[i]);
      if (record) record(r);
      if (r.err) {
        emit(Message{{"cmd", "SIErrorImportFSA"},
                     {"operationId", operationID},
                     {"id", r.externalID},
                     {"title", r.err->text()},
                     {"ok", false}});
      } else {
        ++imported;
        emit(Message{{"cmd", "SISuccessImportFSA"},
                     {"operationId", operationID},
                     {"id", r.externalID},
                     {"localId", r.equipmentID},
                     {"ok", true}});
      }
    }
  }
  // These ids get a record but no message of their own on the page; the page learns of the failure
  // from the title of the last message.
  if (failure && record) {
    for (int64_t id : unstarted) {
      EquipmentImportResult r;
      r.externalID = id;
      r.err = *failure;
      r.notStarted = true;
      record(r);
    }
  }

  // A total of zero must not pass as full success, hence the first test. Cards that already
  // existed count as imported, because their rows carry no error.
  bool all = total > 0 && imported == total;
  Message end{{"cmd", "editMessage"},
              {"messID", progressID},
              {"mess", "Импортировано " + std::to_string(imported) + " из " + std::to_string(total)},
              {"proc", 100}};
  if (all) {
    end.set("color", "success");
    end.set("ico", "fas fa-lg fa-flag-checkered");
    end.set("hide", 5000);
  } else {
    end.set("color", imported > 0 ? "warning" : "danger");
    end.set("ico", "fas fa-lg fa-exclamation-triangle");
  }
  emit(end);
  // Sent on every path, after the final edit, so the page can rely on it as the end of the
  // operation. The title is null when no failure stopped the import as a whole, even if single
  // rows failed.
  emit(Message{{"cmd", "SIImportDoneFSA"},
               {"operationId", operationID},
               {"ok", all},
               {"total", total},
               {"imported", imported},
               {"title", failure ? json::Value(failure->text()) : json::Value()}});
}

namespace {

// Instrument ids: 1..2147483647, digits only without a leading zero.
int64_t listedEquipmentID(const json::Value& v) {
  if (!(v.isString() || v.isNumber())) return 0;
  const std::string t = v.isString() ? v.asString() : v.asNumber().text;
  if (t.empty() || t.size() > 10 || t[0] == '0') return 0;
  // Zero stands for "not an id". At most ten digits reach this loop, so n stays below
  // 10,000,000,000 and cannot overflow. A number is judged by its text, which refuses 5.0 and 1e3.
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 2147483647 ? n : 0;
}

}  // namespace

Event equipmentJournalEvent(const EquipmentImportResult& result, const Event& base) {
  // Fields not set below keep the values of base, which therefore supplies everything that is
  // common to the job.
  Event e = base;
  e.ExternalID = result.externalID;
  e.EquipmentID = result.equipmentID;
  e.EquipmentName = result.name;
  e.NotStarted = result.notStarted;
  e.Uncertain = result.uncertain;
  if (result.err) {
    // "danger" is kept for attempted rows whose failure is certain; rows not started or with an
    // unknown outcome are warnings.
    e.Level = result.notStarted || result.uncertain ? "warning" : "danger";
    e.Text = result.err->text();
    if (result.err->is(ErrCanceled) || result.err->is(ErrDeadlineExceeded))
      e.Text = result.notStarted ? msg::kImportStoppedBefore : msg::kImportStopped;
  } else {
    e.Level = "success";
    e.Text = result.existing ? msg::kImportExistingCard : msg::kImported;
  }
  return e;
}

void recordUnstartedEquipment(const json::Value* list, const Error& err, const std::string& emptyLevel,
                              const Event& base, const JobRecord& record) {
  std::vector<int64_t> ids;
  if (list != nullptr && list->isArray())
    for (const auto& v : list->asArray())
      if (int64_t id = listedEquipmentID(v); id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
  // Going through equipmentJournalEvent gives these rows the same wording as stopped imports: a
  // canceled or expired err becomes the stopped-before text instead of its own.
  for (int64_t id : ids) {
    EquipmentImportResult res;
    res.externalID = id;
    res.err = err;
    res.notStarted = true;
    record(equipmentJournalEvent(res, base));
  }
  // Without this row a list with no usable id would leave no trace in the journal. The caller
  // picks its level, since no instrument result exists to derive it from.
  if (ids.empty()) {
    Event e = base;
    e.Level = emptyLevel;
    e.Text = err.text();
    record(e);
  }
}

}  // namespace molvex::pelorin
