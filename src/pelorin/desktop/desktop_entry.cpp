/*
 * Builds journal rows from bridge events and converts rows to JSON and back. A single field table
 * serves both directions, so a field added there is read and written alike; only the technical
 * details need their own pair of converters. Output for the page differs from the plain form in
 * one way: it carries a list of staff issues worked out from the row's text. That list is derived
 * on each call and is not a field of the row, so decoding does not bring it back.
 */
#include "base/json_fields.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/fgis/staff_issues.h"

namespace molvex::pelorin {
namespace {

Error badRow(std::string_view key) {
  return Error("некорректная запись журнала: поле \"" + std::string(key) + "\"", ErrorKind::Corrupt);
}

constexpr json::FieldOptions kOmit{.omit = json::Omit::Empty};

// A journal row: absent or null members keep the defaults; zero counters,
// empty texts and false flags after "updatedAt" are left out.
const json::Fields<DesktopEntry>& entryFields() {
  // Built on the first call and shared afterwards; the language makes the initialisation of a
  // local static thread-safe. Keys must match exactly, and a value of the wrong kind is reported
  // through badRow with the name of its field.
  static const json::Fields<DesktopEntry> fields =
      json::Fields<DesktopEntry>(
          json::Policy{
              .match = json::KeyMatch::Exact,
              .strict = false,
              .nullRecord = false,
              .notObject = [] { return Error("некорректная запись журнала", ErrorKind::Corrupt); },
              .mismatch = [](std::string_view key, json::Expect) { return badRow(key); },
              .context = {},
          })
          .field("fgisRequested", &DesktopEntry::fgisRequested, kOmit)
          .field("id", &DesktopEntry::id)
          .field("command", &DesktopEntry::command)
          .field("server", &DesktopEntry::server)
          .field("lab", &DesktopEntry::lab)
          .field("text", &DesktopEntry::text)
          .field("level", &DesktopEntry::level)
          .field("progress", &DesktopEntry::progress, {.min = 0, .max = 100})
          .field("updatedAt", &DesktopEntry::updatedAt)
          .field("batchId", &DesktopEntry::batchId, kOmit)
          .field("protocolId", &DesktopEntry::protocolId, kOmit)
          .field("protocolNumber", &DesktopEntry::protocolNumber, kOmit)
          .field("externalId", &DesktopEntry::externalId, kOmit)
          .field("equipmentId", &DesktopEntry::equipmentId, kOmit)
          .field("equipmentName", &DesktopEntry::equipmentName, kOmit)
          .field("uncertain", &DesktopEntry::uncertain, kOmit)
          .field("notStarted", &DesktopEntry::notStarted, kOmit)
          .field("legacyAck", &DesktopEntry::legacyAck, kOmit)
          .custom(
              "technical",
              [](const json::Value& t, DesktopEntry& e,
                 const json::Fields<DesktopEntry>::ReadContext&) -> Result<void> {
                // Null is treated like an absent member and leaves the row without technical
                // details, while any other non-object is a corrupt row.
                if (t.isNull()) return {};
                if (!t.isObject()) return fail(badRow("technical"));
                e.technical = MX_TRY(technicalFromJSON(t.asObject()));
                return {};
              },
              [](const DesktopEntry& e) -> std::optional<json::Value> {
                // Without technical details the member is left out altogether rather than written
                // as null.
                if (!e.technical) return std::nullopt;
                return json::Value(technicalJSON(*e.technical));
              });
  return fields;
}

json::Object entryJSON(const DesktopEntry& e, bool page) {
  json::Object o = entryFields().encode(e);
  if (page) {
    // Text without recognisable issues adds no member, so for such rows the page form equals the
    // plain one.
    auto issues = parseStaffIssues(e.text);
    if (!issues.empty()) {
      // The page's list of staff issues goes before the technical details.
      std::optional<json::Value> technical;
      // The value is copied before the erase because t points into o. Adding it again after
      // "staffIssues" is what gives the intended order.
      if (const json::Value* t = o.find("technical")) {
        technical = *t;
        o.erase("technical");
      }
      o.set("staffIssues", staffIssuesJSON(issues));
      if (technical) o.set("technical", std::move(*technical));
    }
  }
  return o;
}

// Reduces event levels to those of the journal: "danger" becomes "error", "progress" and "info"
// become "running", and whatever else arrives is kept as it is.
std::string entryLevel(const std::string& level) {
  if (level == "danger") return "error";
  if (level == "progress" || level == "info") return "running";
  return level;
}

}  // namespace

// Makes one of two kinds of row. An event without protocol and external ids describes the whole
// operation and is filed under the operation's id. Otherwise the row belongs to a single item:
// operation "op7" with protocol 12 gives id "op7:12" and batchId "op7", and with protocol 0 and
// external id 9 it gives "op7:9".
DesktopEntry DesktopEntry::fromEvent(const Event& event, std::string updatedAt) {
  DesktopEntry e;
  e.id = event.OperationID;
  e.command = event.Command;
  e.server = event.Server;
  e.lab = event.Lab;
  e.text = event.Text;
  e.level = entryLevel(event.Level);
  e.progress = event.Progress;
  e.updatedAt = std::move(updatedAt);
  // Rows of a whole operation stop here, so their technical details and the three flags keep their
  // defaults even if the event carries them.
  if (event.ProtocolID == 0 && event.ExternalID == 0) return e;
  e.batchId = event.OperationID;
  e.id = event.OperationID + ":" + std::to_string(event.ProtocolID != 0 ? event.ProtocolID : event.ExternalID);
  e.protocolId = event.ProtocolID;
  e.protocolNumber = event.ProtocolNumber;
  e.externalId = event.ExternalID;
  e.equipmentId = event.EquipmentID;
  e.equipmentName = event.EquipmentName;
  e.technical = event.Technical;
  e.uncertain = event.Uncertain;
  e.notStarted = event.NotStarted;
  e.legacyAck = event.LegacyAck;
  return e;
}

json::Object DesktopEntry::toJSON() const { return entryJSON(*this, false); }
json::Object DesktopEntry::pageJSON() const { return entryJSON(*this, true); }

Result<DesktopEntry> DesktopEntry::fromJSON(const json::Value& v) { return entryFields().decode(v); }

}  // namespace molvex::pelorin
