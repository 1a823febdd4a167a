// The storage service's settings reader on an arbitrary "settings.json":
// a file that reads gives settings whose JSON form, stored in its place,
// reads back to the same JSON form; one that does not read fails with a
// text and is left as it was.
// fuzz-packages: storage
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/fs/fs.h"
#include "fakes/fake_keychain.h"
#include "fuzz_support.h"
#include "storage/app.h"
#include "storage/detail/core.h"
#include "storage/settings.h"

using namespace molvex;

namespace {

const std::string& root() {
  static const std::string r = fuzz::scratch() + "/storage";
  return r;
}

storage::App& app() {
  static auto keychain = std::make_shared<FakeKeychain>();
  static std::unique_ptr<storage::App> a = [] {
    storage::Collaborators c;
    c.keychain = keychain;
    return storage::newAppWithCollaborators(root(), std::move(c));
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  const std::string file = root() + "/settings.json";
  fuzz::writeFile(file, in);

  fuzz::HeapWatch heap(1024 * 1024 + 64 * size);
  auto read = storage::coreOf(app()).readProfile();
  heap.check("the settings reader held more than its limit");
  if (!read) {
    if (read.error().text().empty()) fuzz::die("refusal without a text");
    auto still = fs::readFile(file, {.maxBytes = 1 << 20});
    if (!still || *still != in) fuzz::die("a refused settings file changed on disk");
    return 0;
  }
  const std::string written = json::write(storage::toJSON(*read), {.indent = 2});
  fuzz::writeFile(file, written);
  auto again = storage::coreOf(app()).readProfile();
  if (!again) fuzz::die("written settings do not read back", again.error().text() + "\n" + written);
  // Compared in their stored form: whether the list of backup profiles was
  // in the file is how the first read decided, not part of the settings.
  const std::string reread = json::write(storage::toJSON(*again), {.indent = 2});
  if (reread != written) fuzz::die("settings differ after a round trip", written + "\n" + reread);
  return 0;
}
