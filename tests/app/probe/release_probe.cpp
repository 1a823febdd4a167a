// Calls one bound service of the storage service by name, as the window's
// script bridge does, and prints the answer as one JSON line:
//   MolvexReleaseProbe <archive|backup> <absolute storage folder> <method> [JSON array of arguments]
// {"value": ...} on success, {"error": "..."} on failure (exit status 0 in
// both cases). The service is the one the window builds, over the given
// folder and the real system peers. Built from the release configuration
// only: the tests that look at the release build from outside run it.
#include <cstdio>
#include <string>

#include "base/bindings.h"
#include "base/json.h"
#include "storage/app.h"
#include "storage/bindings.h"

int main(int argc, char** argv) {
  using namespace molvex;
  const std::string edition = argc > 1 ? argv[1] : "";
  if (argc < 4 || argc > 5 || (edition != "archive" && edition != "backup") || argv[2][0] != '/') {
    std::fprintf(stderr,
                 "использование: MolvexReleaseProbe <archive|backup> <абсолютная папка хранилища> <метод> "
                 "[аргументы JSON]\n");
    return 2;
  }
  json::Array args;
  if (argc == 5) {
    auto parsed = json::parse(argv[4], {.maxBytes = 1 << 20, .maxDepth = 32});
    if (!parsed || !parsed->isArray()) {
      std::fprintf(stderr, "аргументы должны быть массивом JSON\n");
      return 2;
    }
    args = parsed->asArray();
  }
  auto app = storage::newApp(argv[2]);
  storage::withEdition(*app, edition);
  storage::withSystemBackup(*app, false);
  BindingTable table;
  storage::registerStorage(table, *app);
  const std::string method = argv[3];
  std::string name = method;
  for (const std::string& n : table.names())
    if (n.ends_with("." + method)) name = n;
  // Written as the window's bridge writes it, straight into the line.
  std::string line = "{\"value\":";
  if (auto answered = table.dispatchTo(name, args, CallContext{Context::background()}, line); answered)
    line.push_back('}');
  else
    line = json::compact(json::Object{{"error", answered.error().text()}});
  std::printf("%s\n", line.c_str());
  return 0;
}
