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
  // A file cut short would be mapped past its end and fault at the first
  // touch: it is judged by its own headers first.
  if (auto whole = checkModuleFile(path); !whole)
    return fail(withPath(kMsgModuleLoad, path) + ": " + whole.error().text(), whole.error().kind());
  // Lazy for the toolkit's own bindings, as a linked program has them; the
  // module itself is linked to bind at once, so a name the executable lacks
  // fails here rather than at its first call.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(withPath(kMsgModuleLoad, path) + ": " + (why ? why : "неизвестная ошибка"));
  }
  void* factory = ::dlsym(handle, MOLVEX_SHELL_FACTORY_NAME);
  if (!factory) return fail(withPath(kMsgModuleOtherBuild, path), ErrorKind::Unsupported);
  return reinterpret_cast<ModuleFactory>(factory);
}

}  // namespace

Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::create(AppOptions options) {
  const ModuleFactory factory = MX_TRY(openModule());
  Result<std::unique_ptr<Application>> out = fail(kMsgNoDisplay, ErrorKind::Unsupported);
  factory(&options, &out);
  return out;
}

}  // namespace molvex::shell
