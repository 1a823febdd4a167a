// The native window shell: one application object over GTK 3 and
// WebKitGTK 4.1 that serves the embedded pages on its own URI scheme, lets
// them call bound services by name, sends them window events, and offers
// menus, file dialogs, the clipboard and the system link opener.
//
// Threads: create(), run() and every method marked "UI thread" belong to the
// thread that called create(). post() and quit() are safe from any thread.
// Bound methods run on threads of their own, one per call, so a call that
// waits (a lock, a four-hour sync) never holds up the window or other calls;
// fileDialog() is for those threads and blocks only its caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"

namespace molvex::shell {

// The origin of the embedded pages; page paths are relative to it.
inline constexpr const char* kAppOrigin = "molvex://app";

struct AppOptions {
  std::string name;
  std::string description;
  // The bound services; must outlive the application. Null: none.
  const BindingTable* bindings = nullptr;
  // Where the web view keeps storage (theme, saved views); empty keeps it
  // in memory only.
  std::string webDataFolder;
};

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 800;
  int height = 600;
  int minWidth = 0;
  int minHeight = 0;
  std::string page = "/";  // site path with optional query, e.g. "/?about=1"
};

enum class MenuRole {
  Item,  // label + onClick
  Separator,
  Submenu,  // label + items
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  CloseWindow,
  Minimise,
  Fullscreen,
  Quit,
};

// Role items act on the window whose menu was used, with the platform's
// usual shortcut; the label replaces the default one.
struct MenuItem {
  MenuRole role = MenuRole::Item;
  std::string label;
  std::function<void()> onClick;  // MenuRole::Item only; runs on the UI thread
  std::vector<MenuItem> items;    // MenuRole::Submenu only
};

struct FileFilter {
  std::string name;
  std::string pattern;  // e.g. "*.zip"
};

struct FileDialog {
  enum class Kind { Open, Save, Folder };
  Kind kind = Kind::Open;
  std::string title;
  std::string suggestedName;  // Save only
  std::optional<FileFilter> filter;
  bool createFolders = false;
  // Save only: GTK asks before a chosen file is replaced. Off where the
  // service itself refuses existing files and tells the user to pick
  // another name.
  bool confirmOverwrite = true;
};

// The shell's application object. Its implementation over the toolkit lives
// in the window module (module.h), which create() opens; nothing of the
// toolkit is loaded into a process that never asks for a window.
class Application {
 public:
  // Opens the window module beside the running executable, then the display,
  // and prepares the web engine. Fails with a message naming the module when
  // it is missing, does not load or belongs to another build, and when there
  // is no display. At most one per process.
  static Result<std::unique_ptr<Application>> create(AppOptions options);
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the loop until quit(), at once when quit() came first (signals are
  // the caller's: it maps them to quit()); closing the last window
  // does not end it. On the way out running calls see their context
  // cancelled and are awaited. UI thread.
  virtual Result<void> run() = 0;
  // Ends the loop, or keeps it from starting. Any thread.
  virtual void quit() = 0;
  // Runs fn on the UI thread soon; never runs it inside post(). Any thread.
  // Work posted after the loop ended is dropped.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool onUIThread() const = 0;

  // UI thread.
  virtual bool hasWindow(const std::string& name) const = 0;
  virtual Result<void> createWindow(const WindowOptions& options) = 0;
  // Shows the window, restores it when minimised and gives it the focus;
  // false when there is no window of that name.
  virtual bool presentWindow(const std::string& name) = 0;
  // Dispatches the DOM event `event` (no data) on the window's page.
  virtual void emit(const std::string& window, const std::string& event) = 0;
  // The menu bar of every window, present and future.
  virtual void setMenu(std::vector<MenuItem> menu) = 0;

  // A native dialog, not attached to a window, allowing one selection: the
  // chosen path, or "" when the user cancels. Blocks the calling thread,
  // which must not be the UI thread; ends early with the context's error, or
  // "окно приложения закрыто" once the loop has ended.
  virtual Result<std::string> fileDialog(const Context& ctx, const FileDialog& dialog) = 0;

  // The context every bound call gets; cancelled when the loop ends.
  virtual Context callContext() const = 0;

 protected:
  Application() = default;
};

}  // namespace molvex::shell
