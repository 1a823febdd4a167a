// The executable's side of the window module: finds it beside the running
// executable, opens it and hands the options to its factory.
#include "platform/shell/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/executable.h"
#include "base/quote.h"
#include "platform/shell/entry_name.h"
#include "platform/shell/messages.h"
#include "platform/shell/module_file.h"

namespace molvex::shell {
namespace {

std::string withPath(const char* text, const std::string& path) {
  std::string out = text;
  out.replace(out.find("%q"), 2, goQuote(path));
  return out;
}

// The module stays loaded for the rest of the process: the toolkit cannot
// be unloaded, and the application object's code lives in it.
Result<ModuleFactory> openModule() {
  const std::string exe = MX_TRY(runningExecutable());
  const std::string path = exe.substr(0, exe.rfind('/') + 1) + kModuleFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return fail(withPath(kMsgNoModule, path), ErrorKind::NotFound);
  // A damaged module faults in the loader or in its own code, past any
  // word to the user: every byte is checked first, and the loader maps the
  // checked copy, never the file again.
  auto image = checkedModuleImage(path, kBuiltModuleDigest, MOLVEX_SHELL_FACTORY_NAME);
  if (!image && image.error().is(ErrModuleOtherBuild))
    return fail(withPath(kMsgModuleOtherBuild, path), ErrorKind::Unsupported);
  if (!image) return fail(withPath(kMsgModuleLoad, path) + ": " + image.error().text(), image.error().kind());
  const std::string imagePath = moduleImagePath(*image);
  // Lazy for the toolkit's own bindings, as a linked program has them; the
  // module itself is linked to bind at once, so a name the executable lacks
  // fails here rather than at its first call.
  void* handle = ::dlopen(imagePath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::string text = why ? why : "неизвестная ошибка";
    if (text.starts_with(imagePath)) text.replace(0, imagePath.size(), path);
    return fail(withPath(kMsgModuleLoad, path) + ": " + text);
  }
  // The copy stays open while the module stays mapped, for the rest of the
  // process: the name it was opened by keeps naming its code (the
  // sanitizers' symbolizer reads it there).
  (void)image->release();
  void* factory = ::dlsym(handle, MOLVEX_SHELL_FACTORY_NAME);
  if (!factory) return fail(withPath(kMsgModuleOtherBuild, path), ErrorKind::Unsupported);
  return reinterpret_cast<ModuleFactory>(factory);
}

}  // namespace

Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::create(AppOptions options) {
  // Opened once per process: each open maps a checked copy of its own, and
  // a second module beside the first would register its types twice.
  static const Result<ModuleFactory> opened = openModule();
  const ModuleFactory factory = MX_TRY(opened);
  Result<std::unique_ptr<Application>> out = fail(kMsgNoDisplay, ErrorKind::Unsupported);
  factory(&options, &out);
  return out;
}

}  // namespace molvex::shell
