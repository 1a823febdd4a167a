/*
 * Sorts the commands of the bridge protocol by name and builds the "changeStatus" and "error"
 * messages. The predicates compare names exactly, letter case included, so a raw "importSi"
 * matches none of them until commandName has rewritten it. The two builders share bridgeTag, which
 * decides whether an attempt id is echoed back. Nothing here keeps state between calls.
 */
#include "pelorin/bridge/commands.h"

#include "pelorin/session/session.h"

namespace molvex::pelorin {

std::string commandName(const Message& data) {
  std::string name = sessionText(data, "cmd");
  if (name == "importSi") return "importSI";
  return name;
}

bool knownCommand(std::string_view n) {
  return n == "getDrafts" || n == "sendProt" || n == "publicPro" || n == "removeProt" || n == "sendOtherData" ||
         n == "getStaff" || n == "getEquipments" || n == "importEquipments" || n == "importSI" ||
         n == "updateAddress";
}

bool writesCommand(std::string_view n) {
  // These are knownCommand's names without the three reads and "importEquipments"; a new writing
  // command has to be added to both lists.
  return n == "sendProt" || n == "publicPro" || n == "removeProt" || n == "sendOtherData" || n == "importSI" ||
         n == "updateAddress";
}

bool protocolWriteCommand(std::string_view n) { return n == "sendProt" || n == "publicPro" || n == "removeProt"; }

bool completesCommand(const Message& m) {
  std::string cmd;
  if (const json::Value* c = m.find("cmd"); c != nullptr && c->isString()) cmd = c->asString();
  if (cmd == "changeStatus" || cmd == "getDraft" || cmd == "StaffListFSA" || cmd == "SIListFSA" ||
      cmd == "SIImportFSA" || cmd == "SIImportDoneFSA")
    return true;
  // "getDrafts" is decided here alone: with another status, or none, it returns false even if the
  // message has "nextFunc".
  if (cmd == "getDrafts") {
    const json::Value* s = m.find("status");
    return s != nullptr && s->isString() && s->asString() == "loaded";
  }
  return m.contains("nextFunc");
}

bool bridgeTag(std::string_view a) {
  if (a.empty() || a.size() > 80) return false;
  // Plain ASCII ranges keep the result independent of the locale, and the bytes of a Cyrillic
  // letter fail.
  for (char c : a)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

Message statusMessage(std::string_view appVersion, const Session* session, std::string_view attempt, bool expired) {
  Message m;
  m.set("cmd", "changeStatus");
  m.set("version", kBridgeProtocolVersion);
  m.set("appVersion", std::string(appVersion));
  m.set("connect", session != nullptr);
  // A tag that fails the check, the empty one included, is left out and the message still goes.
  if (bridgeTag(attempt)) m.set("attemptId", std::string(attempt));
  if (session != nullptr) {
    ConnectionStatus st = session->publicStatus();
    const json::Value* id = session->Organization.find("id");
    m.set("info", json::Object{{"id", id != nullptr ? *id : json::Value()}, {"name", st.name}, {"number", st.number}});
  }
  if (expired) m.set("session_is_over", true);
  return m;
}

Message socketError(std::string_view text, std::string_view attempt) {
  Message m;
  m.set("cmd", "error");
  m.set("mess", std::string(text));
  if (bridgeTag(attempt)) m.set("attemptId", std::string(attempt));
  return m;
}

}  // namespace molvex::pelorin
