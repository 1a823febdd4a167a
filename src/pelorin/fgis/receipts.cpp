/*
 * Keeps the receipts of one connection in a JSON file and holds that connection's lock while the
 * journal is open. Opening normalises both addresses, hashes them with the organisation id into
 * the file name, takes the lock and only then reads the file. Each change copies the whole map,
 * edits the copy and passes it to save, which replaces the file before the map in memory. A file
 * that exists but cannot be read or decoded in full is an error and is not taken for an empty
 * journal.
 */
#include "pelorin/fgis/receipts.h"

#include <cerrno>

#include "platform/fs/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "pelorin/session/data_files.h"
#include "pelorin/wire/message.h"
#include "pelorin/fgis/messages.h"
#include "pelorin/session/session.h"
#include "base/url.h"

namespace molvex::pelorin {
namespace {

constexpr size_t kJournalLimit = 16 << 20;

std::string stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string key(std::string_view action, int64_t id) { return std::string(action) + ":" + std::to_string(id); }

// Members at their default are left out, and decodeJournal gives an absent member that same
// default, so a receipt reads back equal to what was written.
json::Object receiptJSON(const SyncReceipt& r) {
  json::Object o;
  o.set("phase", r.phase);
  if (r.externalId != 0) o.set("externalId", static_cast<long long>(r.externalId));
  if (!r.scanId.empty()) o.set("scanId", r.scanId);
  if (!r.number.empty()) o.set("number", r.number);
  if (!r.date.empty()) o.set("date", r.date);
  return o;
}

// One malformed receipt fails the whole journal: dropping it would make its id look new, and the
// write it records could be sent a second time. A null item still counts as a receipt, with all
// members at their defaults.
Result<ReceiptMap> decodeJournal(const std::string& data) {
  auto v = decodeJSON(data);
  if (!v || !v->isObject()) return fail(msg::kReceiptsRead, ErrorKind::Corrupt);
  ReceiptMap out;
  for (const auto& [k, item] : v->asObject()) {
    SyncReceipt r;
    if (item.isObject()) {
      const json::Object& o = item.asObject();
      // An absent or null member leaves dst as it is and passes; any other value that is not a
      // string fails the receipt.
      auto text = [&](std::string_view name, std::string& dst) {
        const json::Value* f = o.find(name);
        if (f == nullptr || f->isNull()) return true;
        if (!f->isString()) return false;
        dst = f->asString();
        return true;
      };
      bool ok = text("phase", r.phase) && text("scanId", r.scanId) && text("number", r.number) && text("date", r.date);
      if (const json::Value* e = o.find("externalId"); ok && e != nullptr && !e->isNull()) {
        auto n = e->toInt64();
        ok = n.has_value();
        if (ok) r.externalId = *n;
      }
      if (!ok) return fail(msg::kReceiptsRead, ErrorKind::Corrupt);
    } else if (!item.isNull()) {
      return fail(msg::kReceiptsRead, ErrorKind::Corrupt);
    }
    out[k] = std::move(r);
  }
  return out;
}

}  // namespace

std::string receiptEndpoint(std::string_view address) {
  auto u = url::parse(trimSpace(address));
  if (!u) return stripTrailingSlashes(address);
  std::string scheme = asciiLower(u->scheme);
  std::string host = asciiLower(u->hostname());
  std::string port = u->port();
  // Port 443 goes only with https and port 80 only with http, so https on port 80 keeps its port
  // and stays a different endpoint.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // A bare IPv6 address contains colons, so the brackets must be in place before a port is
  // appended.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!port.empty()) host += ":" + port;
  return scheme + "://" + host + stripTrailingSlashes(u->escapedPath());
}

// The newlines keep the three parts apart. Any change to the normalisation, the order or the
// separator gives a connection a new file name, and its existing receipts would no longer be
// found.
std::string receiptKey(std::string_view api, std::string_view fgisBase, std::string_view organizationID) {
  return sha256Hex(receiptEndpoint(api) + "\n" + receiptEndpoint(fgisBase) + "\n" + std::string(organizationID));
}

Result<void> writeSyncReceipts(const std::string& path, const ReceiptMap& entries) {
  json::Object o;
  for (const auto& [k, r] : entries) o.set(k, receiptJSON(r));
  // The map is in byte order already; receipt members keep their own order.
  std::string data = json::write(o, {.escapeHTML = true, .trailingNewline = true});
  return writeDurable(path, data, kReceiptsTempName);
}

Result<SyncReceipts> openReceipts(const std::string& root, std::string_view api, std::string_view fgisBase,
                                  std::string_view organizationID) {
  if (organizationID.empty() || root.empty() || root[0] != '/')
    return fail(msg::kReceiptsNoProfile, ErrorKind::Invalid);
  const std::string folder = path::join({root, "receipts"});
  if (auto r = fs::makeDirs(folder, 0700); !r) return fail(r.error().withText(msg::kReceiptsCreate));
  const std::string k = receiptKey(api, fgisBase, organizationID);
  // The lock comes before the read. Otherwise another job could add a receipt in between, and the
  // next save here, which writes the whole map, would erase it.
  auto lock = filelock::open(path::join({folder, k + ".lock"}), false);
  if (!lock) {
    if (lock.error().is(filelock::ErrBusy)) return fail(lock.error().withText(msg::kReceiptsBusy));
    return fail(lock.error().withText(msg::kReceiptsOpen));
  }
  const std::string file = path::join({folder, k + ".json"});
  ReceiptMap entries;
  auto data = fs::readFile(file, {.maxBytes = kJournalLimit});
  if (!data) {
    // Only a missing file means an empty journal.
    if (data.error().sysErrno() != ENOENT) return fail(data.error().withText(msg::kReceiptsRead));
  } else {
    entries = MX_TRY(decodeJournal(*data));  // the lock goes with `lock` on the way out
  }
  return SyncReceipts(file, std::move(entries), std::move(*lock));
}

std::optional<SyncReceipt> SyncReceipts::get(std::string_view action, int64_t id) const {
  auto it = entries_.find(key(action, id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// entries_ changes only after the write succeeded, so a failed save leaves get answering from the
// earlier content.
Result<void> SyncReceipts::save(ReceiptMap next) {
  if (auto r = writeSyncReceipts(path_, next); !r) return fail(r.error().withText(msg::kReceiptsSave));
  entries_ = std::move(next);
  return {};
}

Result<void> SyncReceipts::put(std::string_view action, int64_t id, const SyncReceipt& receipt) {
  ReceiptMap next = entries_;
  next[key(action, id)] = receipt;
  return save(std::move(next));
}

Result<void> SyncReceipts::remove(std::string_view action, int64_t id) {
  ReceiptMap next = entries_;
  next.erase(key(action, id));
  return save(std::move(next));
}

// All erasures go into one save. For id 7 that is "removeProt:7" and, say, "sendProt:12" when its
// externalId is 7; the number after "sendProt:" is the laboratory's id and is not compared.
Result<void> SyncReceipts::finishRemoval(int64_t fgisID) {
  ReceiptMap next = entries_;
  next.erase(key("removeProt", fgisID));
  for (auto it = next.begin(); it != next.end();) {
    if (it->first.starts_with("sendProt:") && it->second.externalId == fgisID)
      it = next.erase(it);
    else
      ++it;
  }
  return save(std::move(next));
}

Result<SyncReceipts> openReceipts(const Session& session) {
  return openReceipts(session.Root, session.API, session.FGISBase, sessionText(session.Organization, "id"));
}

}  // namespace molvex::pelorin
