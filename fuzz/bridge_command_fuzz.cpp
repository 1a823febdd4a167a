// The bridge's command decoder on arbitrary socket messages: one JSON value
// of at most 128 levels, nothing after it; for an object, the command name
// and attempt id as the dispatcher takes them, and the replies built from
// them. Every wire form reads back to the same wire form.
// fuzz-packages: pelorin
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz_support.h"
#include "pelorin/bridge/detail/commands.h"
#include "pelorin/wire/message.h"

using namespace molvex;

namespace {

// The depth the bridge decodes socket messages with.
constexpr size_t kMessageDepth = 128;

void wireFixedPoint(const json::Value& v) {
  std::string wire = pelorin::wireJSON(v);
  auto again = pelorin::decodeJSON(wire, kMessageDepth);
  if (!again) fuzz::die("wire form does not decode", again.error().text() + "\n" + wire);
  if (pelorin::wireJSON(*again) != wire) fuzz::die("wire form is not a fixed point", wire);
  if (wire.find_first_of("<>&") != std::string::npos) fuzz::die("wire form left <, > or & unescaped", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(256 * 1024 + 128 * size);
  auto v = pelorin::decodeJSON(in, kMessageDepth);
  if (!v) {
    if (v.error().text().empty()) fuzz::die("refusal without a text");
    return 0;
  }
  wireFixedPoint(*v);
  if (v->isObject()) {
    const pelorin::Message& m = v->asObject();
    const std::string name = pelorin::commandName(m);
    const std::string attempt = pelorin::sessionText(m, "attemptId");
    if (trimSpace(name) != name || trimSpace(attempt) != attempt) fuzz::die("texts not trimmed", name + "|" + attempt);
    // Held by a job whose entry names its "cmd" as the completion; a job
    // that names none holds only "changeStatus".
    if (const json::Value* cmd = m.find("cmd"); cmd != nullptr && cmd->isString()) {
      pelorin::JobSpec completing;
      completing.completes = pelorin::completedBy({cmd->asString()});
      if (!pelorin::heldMessage(completing, m)) fuzz::die("a completing message is not held", cmd->asString());
      if (pelorin::heldMessage(pelorin::JobSpec{}, m) != (cmd->asString() == "changeStatus"))
        fuzz::die("a job without a completion holds another message", cmd->asString());
    }
    pelorin::Message status = pelorin::statusMessage("1.0.0", nullptr, attempt, false);
    const json::Value* tag = status.find("attemptId");
    if (tag != nullptr && !pelorin::bridgeTag(tag->asString()))
      fuzz::die("status echoes an unsafe attempt id", attempt);
    wireFixedPoint(json::Value(std::move(status)));
    wireFixedPoint(json::Value(pelorin::socketError("Неизвестная команда", attempt)));
  }
  heap.check("decoding held more than its limit");
  return 0;
}
