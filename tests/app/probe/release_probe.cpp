// Calls one bound service of an edition by name, as the window's script
// bridge does, and prints the answer as one JSON line:
//   MolvexReleaseProbe <archive|backup|pelorin> <method> [JSON array of arguments]
// {"value": ...} on success, {"error": "..."} on failure (exit status 0 in
// both cases). The data folder is the edition's own, so MOLVEX_STORAGE_PROFILE
// applies as it does to the window. Built from the release configuration
// only: the tests that look at the release build from outside run it.
#include <cstdio>
#include <string>

#include "base/bindings.h"
#include "base/json.h"
#include "dialogs.h"
#include "services.h"
#include "startup.h"

int main(int argc, char** argv) {
  using namespace molvex;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "использование: MolvexReleaseProbe <archive|backup|pelorin> <метод> [аргументы JSON]\n");
    return 2;
  }
  auto print = [](const json::Value& v) {
    const std::string line = json::compact(v);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto edition = app::chooseEdition(argv[1]);
  if (!edition) {
    std::fprintf(stderr, "%s\n", edition.error().text().c_str());
    return 2;
  }
  json::Array args;
  if (argc == 4) {
    auto parsed = json::parse(argv[3], {.maxBytes = 1 << 20, .maxDepth = 32});
    if (!parsed || !parsed->isArray()) {
      std::fprintf(stderr, "аргументы должны быть массивом JSON\n");
      return 2;
    }
    args = parsed->asArray();
  }
  auto folders = app::resolveFolders(**edition, app::processEnv());
  if (!folders) {
    std::fprintf(stderr, "%s\n", folders.error().text().c_str());
    return 1;
  }
  const app::Dialogs dialogs = app::makeDialogs(
      [](const Context&, const shell::FileDialog&) -> Result<std::string> { return fail("окна выбора нет"); });
  auto services = app::buildServices(**edition, *folders, dialogs);
  if (!services) {
    std::fprintf(stderr, "%s\n", services.error().text().c_str());
    return 1;
  }
  const std::string method = argv[2];
  std::string name;
  for (const std::string& n : (*services)->bindings.names())
    if (n.size() > method.size() && n.ends_with("." + method)) name = n;
  Context ctx = Context::background();
  auto answer = (*services)->bindings.dispatch(name.empty() ? method : name, args, CallContext{ctx});
  if (answer) {
    print(json::Object{{"value", *answer}});
  } else {
    print(json::Object{{"error", answer.error().text()}});
  }
  if ((*services)->desktop) (*services)->desktop->Close();
  return 0;
}
