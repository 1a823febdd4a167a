/*
 * Reads a command's name and tells which of a job's messages have to wait for its end.
 */
#include "pelorin/bridge/detail/commands.h"

#include "pelorin/session/session.h"

namespace molvex::pelorin {

std::string commandName(const Message& data) {
  std::string name = sessionText(data, "cmd");
  if (name == "importSi") return "importSI";
  return name;
}

bool heldMessage(const JobSpec& spec, const Message& m) {
  const json::Value* c = m.find("cmd");
  if (c != nullptr && c->isString() && c->asString() == "changeStatus") return true;
  // An entry without a completes function holds nothing beyond "changeStatus".
  return spec.completes && spec.completes(m);
}

}  // namespace molvex::pelorin
