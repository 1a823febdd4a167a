/*
 * Creates FGIS drafts from laboratory protocols and links each draft back to its protocol. A batch
 * first fetches the packages and scans of all ids without a receipt, then handles one id per step:
 * upload the scan, write a pending receipt, create the draft, mark the receipt confirmed, tell the
 * laboratory server, remove the receipt. An id that already has a receipt is reconciled instead
 * and never goes through creation again. The receipt must reach the disk before the create
 * request, since it is all that shows a later run that a draft may exist.
 */
#include "pelorin/fgis/send_pipeline.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "base/text.h"
#include "pelorin/session/job.h"
#include "pelorin/fgis/lab_texts.h"
#include "pelorin/wire/mime_sniff.h"
#include "pelorin/fgis/scan_archive.h"
#include "pelorin/session/session.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;

// Also the prefix of the journal keys: SyncReceipts::finishRemoval looks for "sendProt:", and
// receipts under another name would not be found again.
constexpr const char* kAction = "sendProt";
constexpr const char* kSyncRoute = "laboratory/fgis/sync";
constexpr const char* kCreateRoute = "api/v1/rpi/common/protocols";
constexpr const char* kFilesRoute = "api/v1/storage/common/files";
constexpr const char* kSearchRoute = "api/v1/rpi/common/showcases/get";
constexpr size_t kSniffBytes = 512;
constexpr size_t kProbeLimit = 65'536;

const json::Object* object(const json::Value* v) { return v != nullptr && v->isObject() ? &v->asObject() : nullptr; }
// A null or non-object parent gives null, so lookups can be nested without a check at each level.
const json::Value* member(const json::Object* o, std::string_view key) { return o != nullptr ? o->find(key) : nullptr; }
const json::Value* member(const json::Value* v, std::string_view key) { return member(object(v), key); }
// Only the JSON boolean counts; the text "true" or the number 1 does not.
bool isTrue(const json::Value* v) { return v != nullptr && v->isBool() && v->asBool(); }

json::Array idList(const std::vector<int64_t>& ids) {
  json::Array a;
  for (int64_t id : ids) a.emplace_back(static_cast<long long>(id));
  return a;
}

std::string withID(const char* head, int64_t id, const char* tail) {
  return std::string(head) + std::to_string(id) + tail;
}

// The refusal as received, unless it is unfit for the page. The staff-roles
// notice stays whole: the journal finds its rows in the exact text.
Error laboratoryRefusal(const std::string& text) {
  return Error(laboratoryRefusalShown(text) ? text : std::string(kHiddenLaboratoryRefusal));
}

// The probe of "may the protocol go without a scan": a short JSON answer,
// never a scan.
class ProbeSink : public http::BodySink {
 public:
  Result<void> write(std::string_view data) override {
    if (data.size() > kProbeLimit - bytes.size()) return fail("Получен скан вместо подтверждения пропуска");
    bytes.append(data);
    return {};
  }
  std::string bytes;
};

// The entry's stream with its first bytes looked at beforehand; they are
// sent like the rest.
class PeekReader : public http::BodySource {
 public:
  explicit PeekReader(zip::EntryReader entry) : entry_(std::move(entry)) {}
  // One read may return less than asked, so this loops until want bytes are there or the entry
  // ends. A scan of 300 bytes leaves a head of 300.
  Result<void> fill(size_t want) {
    char buf[kSniffBytes];
    while (head_.size() < want && !ended_) {
      // Only the missing bytes are requested, so the head never grows beyond want.
      size_t n = MX_TRY(entry_.read(buf, std::min(sizeof buf, want - head_.size())));
      if (n == 0) ended_ = true;
      head_.append(buf, n);
    }
    return {};
  }
  const std::string& head() const { return head_; }
  // Serves the head first, then the entry itself. With a head of 512 and reads of 200 the caller
  // gets 200, 200 and 112 bytes before the entry is read further.
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // fill has already met the end, so the entry is not read again.
    if (ended_) return size_t{0};
    return entry_.read(buf, n);
  }

 private:
  zip::EntryReader entry_;
  std::string head_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// The sniffed type with its character set, as a browser would declare it.
std::string scanMediaType(std::string_view head) {
  std::string type = sniffUnknownMimeType(head);
  if (type == "text/plain" || type == "text/html" || type == "text/xml") {
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFE && static_cast<unsigned char>(head[1]) == 0xFF)
      return type + "; charset=utf-16be";
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xFE)
      return type + "; charset=utf-16le";
    return type + "; charset=utf-8";
  }
  return type;
}

// The state of one batch between its preparation and its steps. prepare must run before the first
// step, and close after the last one. The job, its session and the journal are held by reference
// and must outlive the batch.
class SendBatch {
 public:
  SendBatch(JobContext& job, SyncReceipts& journal) : job_(job), s_(*job.session), journal_(journal) {}

  // Returns no error: failures are kept in prepError_ and scanError_ and reported by step for the
  // ids they concern. Ids with a receipt can therefore still be reconciled when the laboratory
  // server prepares nothing.
  void prepare(const std::vector<int64_t>& ids, const ProtocolProgress& progress) {
    std::vector<int64_t> fresh;
    for (int64_t id : ids)
      if (!journal_.get(kAction, id)) fresh.push_back(id);
    // When every id has a receipt, no package or scan is needed and no request is made.
    if (fresh.empty()) return;
    progress("Формирование пакетов Molvex", 0, {});
    if (auto r = prepareFreshProtocols(fresh); !r) {
      prepError_ = r.error();
      return;
    }
    std::vector<int64_t> scanList, missing;
    for (int64_t id : fresh) {
      const json::Value* v = packageOf(id);
      PreparedProtocol p = preparedProtocol(v);
      // Scans are fetched only for usable packages. A rejected package may still carry its number;
      // just those without one are looked up in the protocol list.
      if (!p.err)
        scanList.push_back(id);
      else if (sessionText(member(member(v, "requisites"), "protocolNumber")).empty())
        missing.push_back(id);
    }
    if (!missing.empty()) readProtocolNumbers(missing);
    if (!scanList.empty()) {
      progress("Скачивание сканов протоколов", 0, {});
      auto r = downloadProtocolScans(job_.ctx, s_, scanList);
      if (r)
        scans_ = std::move(*r);
      else
        scanError_ = r.error();
    }
  }

  void close() {
    if (scans_) scans_->close();
  }

  // The receipt is checked before anything else, because a fresh send for an id that has one could
  // create a second draft.
  ProtocolOutcome step(int64_t id) {
    if (auto receipt = journal_.get(kAction, id)) {
      ProtocolOutcome o = reconcile(id, *receipt);
      o.number = receipt->number;
      // Reconciliation does not always name the draft, for example when the link was already in
      // place; the receipt's id fills that gap.
      if (o.externalID == 0) o.externalID = receipt->externalId;
      return o;
    }
    if (prepError_) return {.err = prepError_};
    const json::Value* v = packageOf(id);
    PreparedProtocol p = preparedProtocol(v);
    std::string number = sessionText(member(member(v, "requisites"), "protocolNumber"));
    if (number.empty())
      if (auto it = numbers_.find(id); it != numbers_.end()) number = it->second;
    // The package's own error comes before the scan error: a rejected protocol had no scan
    // requested, so a failed download says nothing about it.
    if (p.err) return {.err = p.err, .number = number};
    if (scanError_) return {.err = scanError_, .number = number};
    // A null scan means the archive holds none for this id; send then asks whether the protocol
    // may go without one.
    ProtocolOutcome o = send(id, std::move(*p.package), scans_ ? scans_->find(id) : nullptr);
    o.number = number;
    return o;
  }

 private:
  // Null also when the reply held no "res" object; preparedProtocol turns that into an error for
  // the id.
  const json::Value* packageOf(int64_t id) const { return packages_ ? packages_->find(std::to_string(id)) : nullptr; }

  Result<void> prepareFreshProtocols(const std::vector<int64_t>& ids) {
    const json::Value* addresses = s_.Company.find("addresses");
    if (addresses == nullptr || !addresses->isArray() || addresses->asArray().empty())
      return fail("В карточке ФГИС отсутствует адрес лаборатории");
    // Of several laboratory addresses the last one in the list is used.
    const json::Value* last = &addresses->asArray().back();
    int64_t labID = protocolID(member(last, "id"));
    std::string labAddress = sessionText(member(last, "fullAddress"));
    if (labID == 0 || labAddress.empty()) return fail("ФГИС не вернул идентификатор и текст адреса лаборатории");
    json::Value body(json::Object{{"action", "getProtocol"},
                                  {"list", idList(ids)},
                                  {"labId", static_cast<long long>(labID)},
                                  {"labAdr", labAddress}});
    json::Value reply;
    HTTPError he;
    auto r = s_.Molvex(job_.ctx, kSyncRoute, &body, &reply, &he, Session::Repeat::Yes);  // reads the packages
    if (!r || protocolReplyFailed(reply))
      return fail(protocolRequestError("Molvex не подготовил пакеты протоколов", r, he, &reply));
    if (const json::Object* res = object(member(&reply, "res"))) packages_ = *res;
    return {};
  }

  // Best effort, for the numbers shown with failed protocols. It gets at most 3 seconds, and on
  // failure the outcomes just carry no number.
  void readProtocolNumbers(const std::vector<int64_t>& ids) {
    json::Value body(json::Object{
        {"pivotCols", false},
        {"startRow", 0},
        {"endRow", static_cast<long long>(ids.size())},
        {"filterModel", json::Object{{"id", json::Object{{"filterType", "set"}, {"values", idList(ids)}}}}}});
    Context limited = job_.ctx.withTimeout(3s);
    json::Value reply;
    auto r = s_.Molvex(limited, "laboratory/fgis/protocols", &body, &reply, nullptr, Session::Repeat::Yes);  // reads
    limited.cancel();
    const json::Value* rows = member(&reply, "rows");
    if (!r || rows == nullptr || !rows->isArray()) return;
    for (const auto& row : rows->asArray()) {
      int64_t id = protocolID(member(&row, "id"));
      if (id > 0) numbers_[id] = sessionText(member(&row, "prnum"));
    }
  }

  // Permission may come as a 400 reply or as a successful JSON answer, with "skip" or "skipped"
  // set to true. Everything else counts as no, including a real scan, another error or unreadable
  // JSON.
  bool scanMaySkip(int64_t id) {
    json::Value body(
        json::Object{{"action", "getScan"}, {"type", "one"}, {"list", json::Array{static_cast<long long>(id)}}});
    ProbeSink probe;
    HTTPError he;
    auto r =
        s_.MolvexDownload(job_.ctx, kSyncRoute, &body, probe, kProbeLimit + 1, &he, Session::Repeat::Yes);  // reads
    if (!r) {
      if (httpStatus(r.error()) != 400) return false;
      return isTrue(he.Body.find("skip")) || isTrue(he.Body.find("skipped"));
    }
    auto v = decodeJSON(probe.bytes);
    if (!v || !v->isObject()) return false;
    return isTrue(v->asObject().find("skip")) || isTrue(v->asObject().find("skipped"));
  }

  // Takes the package by value because it is edited and then moved into the request. Until the
  // pending receipt is written, a failure leaves nothing to reconcile and the next run starts
  // afresh; after that, only a definite refusal clears the receipt.
  ProtocolOutcome send(int64_t id, json::Object package, const zip::Entry* scan) {
    json::Value* reqsValue = package.find("requisites");
    // preparedProtocol has already required a number inside "requisites", so on the way from step
    // the object is there; empty only gives the reference something to bind to.
    json::Object empty;
    json::Object& reqs = reqsValue != nullptr && reqsValue->isObject() ? reqsValue->asObject() : empty;
    // Number, date and scan id are what findDraft later compares with FGIS cards, so they are
    // taken from the very package being sent.
    SyncReceipt receipt{.phase = "pending",
                        .number = sessionText(reqs.find("protocolNumber")),
                        .date = protocolDate(reqs.find("protocolDate"))};
    if (scan != nullptr) {
      auto entry = scans_->open(*scan);
      if (!entry) return {.err = Error(withID("Не удалось прочитать скан протокола ", id, ""))};
      PeekReader reader(std::move(*entry));
      if (auto r = reader.fill(kSniffBytes); !r)
        return {.err = r.error().withText("Не удалось прочитать содержимое скана")};
      // The upload only points at reader, which has to live until FGISForm returns. A size beyond
      // the signed 64-bit range is passed as 0.
      Upload upload{.Name = scan->name,
                    .Reader = &reader,
                    .ContentType = scanMediaType(reader.head()),
                    .Size = scan->uncompressedSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                ? 0
                                : static_cast<int64_t>(scan->uncompressedSize)};
      FormFiles files{{"file", upload}};
      json::Value reply;
      HTTPError he;
      auto r = s_.FGISForm(job_.ctx, "POST", kFilesRoute, {}, files, &reply, &he);
      std::string scanID = sessionText(member(&reply, "id"));
      if (!r || scanID.empty() || fgisProtocolReplyFailed(reply))
        return {.err = protocolRequestError("ФГИС не подтвердила загрузку скана", r, he, &reply)};
      receipt.scanId = scanID;
      // The id goes in as the JSON value FGIS returned, so its type is kept; the receipt holds it
      // as text.
      reqs.set("protocolScan", json::Object{{"link", nullptr}, {"id", *member(&reply, "id")}, {"name", " "}});
    } else {
      if (!scanMaySkip(id))
        return {.err = Error("Molvex не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан "
                             "протокола в Molvex")};
      // A scan reference that came with the package must not go out when no scan was uploaded.
      reqs.erase("protocolScan");
    }
    // Last point where stopping costs nothing: once the receipt exists, the next run reconciles
    // instead of creating.
    if (job_.ctx.done()) return {.err = Error("Операция прервана до создания черновика")};
    // If the receipt cannot be saved, nothing is sent and the batch stops, since the following ids
    // depend on the same journal.
    if (auto w = journal_.put(kAction, id, receipt); !w) return {.err = w.error(), .stopBatch = true};

    // reqs points into package and must not be used after this move.
    json::Value body(std::move(package));
    json::Value reply;
    HTTPError he;
    // Not repeatable: a second create makes a second draft.
    auto r = s_.FGIS(job_.ctx, "POST", kCreateRoute, &body, &reply, &he);
    int64_t fid = protocolID(member(&reply, "id"));
    // A definite refusal means no draft exists, so the receipt goes and the next run may create
    // again.
    if (!r && protocolWriteRefused(r.error())) {
      if (auto w = journal_.remove(kAction, id); !w) return {.err = w.error(), .stopBatch = true};
      return {.err = protocolRequestError("ФГИС отклонила создание черновика", r, he, &reply)};
    }
    // The draft may or may not exist here, so the receipt stays. An id that came with an
    // unconfirmed answer is saved in it while the phase remains "pending"; findDraft then checks
    // that single record instead of searching.
    if (!r || fid == 0 || fgisProtocolReplyFailed(reply)) {
      if (fid > 0) {
        SyncReceipt named = receipt;
        named.externalId = fid;
        if (auto w = journal_.put(kAction, id, named); !w)
          return {.err = w.error(), .externalID = fid, .uncertain = true, .stopBatch = true};
      }
      Error e = protocolRequestError("ФГИС не подтвердила создание черновика", r, he, &reply);
      return {
          .err = e.withText(e.text() + ". Повторный запуск начнётся со сверки"), .externalID = fid, .uncertain = true};
    }
    // Confirmed is saved before the laboratory server is told, so an interruption in between
    // leaves the draft's id for the next run to finish the link.
    SyncReceipt confirmed = receipt;
    confirmed.phase = "confirmed";
    confirmed.externalId = fid;
    if (auto w = journal_.put(kAction, id, confirmed); !w)
      return {.err = w.error().withText(withID("Черновик ФГИС ", fid, " создан, но журнал не сохранился")),
              .externalID = fid,
              .uncertain = true,
              .stopBatch = true};
    return saveLink(id, fid);
  }

  // The draft exists by now, so a failure here is uncertain and keeps the confirmed receipt.
  ProtocolOutcome saveLink(int64_t id, int64_t fid) {
    json::Value body(json::Object{{"action", "changeProtocol"},
                                  {"type", "sent"},
                                  {"id", static_cast<long long>(id)},
                                  {"fid", static_cast<long long>(fid)}});
    json::Value reply;
    auto r = s_.Molvex(job_.ctx, kSyncRoute, &body, &reply);  // a write: sent once
    if (!(r && isTrue(member(&reply, "finish")) && !protocolReplyFailed(reply))) {
      // An unclear answer does not prove that the link failed, so the laboratory's record is read
      // back. It must name this draft and have status 20 or 21.
      ProtocolLink link = readProtocolLink(job_.ctx, s_, id, fid);
      if (!link.linked || (link.status != 20 && link.status != 21))
        return {.err = Error(withID("Molvex пока не подтвердил связь с черновиком ФГИС ", fid,
                                    ". Повторный запуск начнётся со сверки")),
                .externalID = fid,
                .uncertain = true};
    }
    if (auto w = journal_.remove(kAction, id); !w)
      return {.err = w.error(), .externalID = fid, .uncertain = true, .stopBatch = true};
    return {.externalID = fid};
  }

  // Every error of reconciliation leaves the receipt and is uncertain.
  ProtocolOutcome reconcile(int64_t id, const SyncReceipt& receipt) {
    if (receipt.phase == "confirmed" && receipt.externalId > 0) {
      const int64_t fid = receipt.externalId;
      ProtocolLink link = readProtocolLink(job_.ctx, s_, id, fid);
      if (link.linked && (link.status == 20 || link.status == 21)) {
        if (auto w = journal_.remove(kAction, id); !w) return {.err = w.error(), .uncertain = true, .stopBatch = true};
        return {};
      }
      json::Value card;
      auto r = s_.FGIS(job_.ctx, "GET", protocolRoute(fid), nullptr, &card);
      // The link is sent again only while FGIS still returns this very record without a
      // publication date.
      if (r && protocolID(member(&card, "id")) == fid && !fgisProtocolReplyFailed(card) &&
          protocolPublishDate(card).empty())
        return saveLink(id, fid);
      return {.err = Error(withID("Не удалось сверить черновик ФГИС ", fid, ". Повторное создание заблокировано")),
              .uncertain = true};
    }
    if (receipt.phase == "pending" && !receipt.scanId.empty() && !receipt.number.empty() && !receipt.date.empty()) {
      if (auto fid = findDraft(receipt)) {
        SyncReceipt confirmed = receipt;
        confirmed.phase = "confirmed";
        confirmed.externalId = *fid;
        if (auto w = journal_.put(kAction, id, confirmed); !w)
          return {.err = w.error(), .externalID = *fid, .uncertain = true, .stopBatch = true};
        return saveLink(id, *fid);
      }
      return {.err = Error(withID("Не удалось подтвердить черновик протокола ", id,
                                  " по номеру, дате и скану. Повторное создание заблокировано")),
              .uncertain = true};
    }
    return {
        .err = Error(withID("Нужна ручная сверка черновика для протокола ", id, ". Повторное создание заблокировано")),
        .uncertain = true};
  }

  // The one draft that matches the receipt, or nothing (the reason only
  // decides the course).
  std::optional<int64_t> findDraft(const SyncReceipt& receipt) {
    std::vector<int64_t> candidates;
    if (receipt.externalId != 0) {
      candidates.push_back(receipt.externalId);
    } else {
      json::Value query(protocolDraftQuery(30, receipt.number));
      json::Value reply;
      auto r = s_.FGIS(job_.ctx, "POST", kSearchRoute, &query, &reply, nullptr, Session::Repeat::Yes);  // a query
      const json::Value* items = member(&reply, "items");
      // The query is given 30, so a reply with 30 or more items may be cut short and could hide a
      // second match; 29 is still accepted.
      if (!r || items == nullptr || !items->isArray() || items->asArray().empty() || items->asArray().size() >= 30)
        return std::nullopt;  // "Неполная выдача ФГИС"
      std::set<int64_t> seen;
      for (const auto& item : items->asArray()) {
        int64_t c = protocolID(member(&item, "id"));
        if (c > 0 && seen.insert(c).second) candidates.push_back(c);
      }
    }
    std::optional<int64_t> found;
    for (int64_t c : candidates) {
      json::Value card;
      auto r = s_.FGIS(job_.ctx, "GET", protocolRoute(c), nullptr, &card);
      // One unreadable candidate ends the search even after a match, because it might be a second
      // one.
      if (!r || fgisProtocolReplyFailed(card)) return std::nullopt;  // "Недоступен один из возможных черновиков"
      const json::Value* reqs = member(&card, "requisites");
      // Dates are compared after protocolDate on both sides, so 05.03.2024 and 2024-03-05 are
      // equal. A published record does not match.
      bool match = protocolID(member(&card, "id")) == c &&
                   sessionText(member(reqs, "protocolNumber")) == receipt.number && protocolPublishDate(card).empty() &&
                   protocolDate(member(reqs, "protocolDate")) == receipt.date &&
                   sessionText(member(member(reqs, "protocolScan"), "id")) == receipt.scanId;
      if (!match) continue;
      if (found) return std::nullopt;  // "Найдено несколько подходящих черновиков"
      found = c;
    }
    return found;  // none: "Черновик не найден"
  }

  JobContext& job_;
  Session& s_;
  SyncReceipts& journal_;
  // Unset until the laboratory server has returned its packages; the keys are protocol ids as
  // text.
  std::optional<json::Object> packages_;
  std::optional<Error> prepError_;
  std::map<int64_t, std::string> numbers_;
  std::shared_ptr<ProtocolScans> scans_;
  // Fails every fresh id with a usable package, since a missing scan could not be told from one
  // that was not downloaded.
  std::optional<Error> scanError_;
};

bool twoDigits(std::string_view s, int& out) {
  if (s.size() != 2 || !isdigit(static_cast<unsigned char>(s[0])) || !isdigit(static_cast<unsigned char>(s[1])))
    return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

bool fourDigits(std::string_view s, int& out) {
  if (s.size() != 4) return false;
  out = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The month is checked before it indexes the table. 29 February passes for 2024 and 2000, but not
// for 1900.
bool realDay(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int days = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) days = 29;
  return d <= days;
}

std::string isoDate(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

}  // namespace

std::string protocolRoute(int64_t id) { return std::string(kCreateRoute) + "/" + std::to_string(id); }

// Gives YYYY-MM-DD or nothing. "2024-03-05T10:00" and "05.03.2024" both become "2024-03-05"; the
// time is cut off without any zone conversion, and "31.02.2024" gives an empty text.
std::string protocolDate(const json::Value* value) {
  std::string text = sessionText(value);
  std::string_view t = text;
  if (t.size() > 10 && (t[10] == 'T' || t[10] == ' ')) t = t.substr(0, 10);
  if (t.size() != 10) return "";
  int y = 0, m = 0, d = 0;
  if (t[4] == '-' && t[7] == '-' && fourDigits(t.substr(0, 4), y) && twoDigits(t.substr(5, 2), m) &&
      twoDigits(t.substr(8, 2), d) && realDay(y, m, d))
    return isoDate(y, m, d);
  if (t[2] == '.' && t[5] == '.' && twoDigits(t.substr(0, 2), d) && twoDigits(t.substr(3, 2), m) &&
      fourDigits(t.substr(6, 4), y) && realDay(y, m, d))
    return isoDate(y, m, d);
  return "";
}

// A blank or non-string "sendDate" at the top level falls back to the one in "requisites". The
// callers here take an empty result as not published.
std::string protocolPublishDate(const json::Value& card) {
  const json::Value* top = member(&card, "sendDate");
  if (top != nullptr && top->isString()) {
    std::string t(trimSpace(top->asString()));
    if (!t.empty()) return t;
  }
  const json::Value* inner = member(member(&card, "requisites"), "sendDate");
  if (inner != nullptr && inner->isString()) return std::string(trimSpace(inner->asString()));
  return "";
}

ProtocolLink readProtocolLink(const Context& ctx, Session& session, int64_t id, int64_t fgisID) {
  json::Value body(json::Object{{"id", static_cast<long long>(id)}});
  json::Value reply;
  auto r = session.Molvex(ctx, "laboratory/protocols/info", &body, &reply, nullptr, Session::Repeat::Yes);  // reads
  if (!r || protocolReplyFailed(reply)) return {};
  const json::Value* info = member(&reply, "res");
  ProtocolLink link;
  link.status = protocolID(member(info, "status"));
  // The answer must be about the protocol asked for before its FGIS id counts; the status is
  // filled in either way.
  if (protocolID(member(info, "id")) != id) return link;
  link.linked = protocolID(member(info, "fgisid")) == fgisID;
  return link;
}

// The checks run from the laboratory's own words to the general ones, so its explanation wins over
// a missing field. package may be set together with err, so err must be tested first.
PreparedProtocol preparedProtocol(const json::Value* value) {
  if (value != nullptr && value->isString()) {
    // A non-blank text in place of a package is the refusal itself; a blank one ends as a missing
    // protocol below.
    if (!trimSpace(value->asString()).empty()) return {.err = laboratoryRefusal(value->asString())};
  }
  const json::Object* o = object(value);
  if (o == nullptr || o->empty())
    return {.err = Error("Molvex не вернул протокол в ответе на подготовку. Проверьте статус протокола и наличие "
                         "связи с ФГИС в Molvex")};
  PreparedProtocol p{.package = *o};
  if (std::string e = sessionText(o->find("error")); !e.empty()) {
    p.err = laboratoryRefusal(e);
  } else if (protocolReplyFailed(*value)) {
    p.err = Error("Molvex отклонил подготовку протокола без пояснения");
  } else if (sessionText(member(o->find("requisites"), "protocolNumber")).empty()) {
    p.err = Error("В подготовленном пакете Molvex отсутствует номер протокола");
  } else if (object(o->find("ALUserInfo")) == nullptr) {
    p.err = Error("В подготовленном пакете Molvex отсутствуют сведения об аккредитованной лаборатории");
  }
  return p;
}

ProtocolBatchSteps prepareProtocolBatch(JobContext& job, const std::vector<int64_t>& ids, SyncReceipts& journal,
                                        const ProtocolProgress& progress) {
  // Both callbacks share the batch and keep it alive, but not job or journal, which the caller
  // must keep until the callbacks are gone.
  auto batch = std::make_shared<SendBatch>(job, journal);
  batch->prepare(ids, progress);
  return {.step = [batch](int64_t id) { return batch->step(id); }, .close = [batch] { batch->close(); }};
}

}  // namespace molvex::pelorin
