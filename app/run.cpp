#include "run.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "dialogs.h"
#include "menu.h"
#include "messages.h"
#include "pelorin/desktop/desktop_updates.h"
#include "pelorin/desktop/leftovers.h"
#include "platform/assets.h"
#include "platform/instance/instance.h"
#include "platform/shell/shell.h"
#include "platform/stopsignal/stopsignal.h"
#include "selfupdate/helper.h"
#include "services.h"
#include "startup.h"
#include "storage/archive_sync.h"
#include "storage/backup_service.h"
#include "storage/leftovers.h"
#include "storage/startup_pass.h"
#include "worker_mode.h"

namespace molvex::app {
namespace {

constexpr const char* kMainWindow = "main";

// Ends the Desktop on every way out of run, after the background context.
struct DesktopCloser {
  std::shared_ptr<pelorin::Desktop> desktop;
  ~DesktopCloser() {
    if (desktop) desktop->Close();
  }
};

// The background context and the edition's task: on every way out of run
// the context is cancelled and the task joined, before the services go.
struct BackgroundTask {
  Context ctx;
  std::thread thread;
  ~BackgroundTask() { stop(); }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

// SIGINT, SIGTERM or SIGHUP: before the shell exists it is remembered, so start-up
// ends at the next step (the Desktop still closed); afterwards it quits the
// loop, as the menu's quit item does.
class StopRequest {
 public:
  void request() {
    std::lock_guard lock(mu_);
    requested_ = true;
    if (shell_) shell_->quit();
  }
  bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // From now on a request quits shell; one that came already does so now.
  void attach(shell::Application* shell) {
    std::lock_guard lock(mu_);
    shell_ = shell;
    if (shell_ && requested_) shell_->quit();
  }

 private:
  std::mutex mu_;
  bool requested_ = false;
  shell::Application* shell_ = nullptr;
};

}  // namespace

Result<void> run(const std::string& editionName, const std::vector<std::string>& args) {
  // The update helper claims its own command line first.
  if (editionName == "pelorin") {
    if (auto handled = selfupdate::HandleInstaller(args)) return *handled;
  }
  // Worker mode, in every edition.
  if (!args.empty() && args[0] == "--worker") return runWorkerMode({args.begin() + 1, args.end()});

  // The window process's stop signals; declared before everything they may
  // have to stop, so it goes last.
  auto stop = std::make_shared<StopRequest>();
  auto watcher = MX_TRY(stopsignal::Watcher::start([stop] { stop->request(); }));

  // The edition.
  const Edition* edition = MX_TRY(chooseEdition(editionName));
  const std::string title(edition->title);

  // The embedded pages must be there.
  if (!platform::findAsset(edition->page == "/" ? "/index.html" : edition->page)) {
    std::string text = kMsgNoPage;
    text.replace(text.find("%s"), 2, std::string(edition->page));
    return fail(text, ErrorKind::NotFound);
  }

  // Data folders and the single-instance identifier.
  const Folders folders = MX_TRY(resolveFolders(*edition, processEnv()));

  // The shell exists only once this process is the primary instance; the
  // dialogs reach it through this slot, filled before any page can call them.
  std::shared_ptr<shell::Application*> shellSlot = std::make_shared<shell::Application*>(nullptr);
  const Dialogs dialogs =
      makeDialogs([shellSlot](const Context& ctx, const shell::FileDialog& d) -> Result<std::string> {
        if (!*shellSlot) return fail("окно приложения ещё не открыто");
        return (*shellSlot)->fileDialog(ctx, d);
      });

  // The edition's services.
  auto services = MX_TRY(buildServices(*edition, folders, dialogs));
  DesktopCloser closer{services->desktop};

  // The main window's options.
  const shell::WindowOptions mainOptions{
      .name = kMainWindow,
      .title = title,
      .width = 1120,
      .height = 740,
      .minWidth = 640,
      .minHeight = 510,
      .page = services->page,
  };

  // One process per identifier: a later launch wakes this one and ends.
  auto primary = MX_TRY(instance::claim(folders.instanceId));
  if (!primary) return {};

  // What crashed processes left; a later launch that only hands over
  // leaves that to this one. Quick, so a stop that came during start-up
  // still waits for it: the next start finds the folders clean either way.
  if (services->app) storage::removeLeftovers(*services->app);
  if (services->desktop) {
    pelorin::removeDataLeftovers(folders.pelorinRoot);
    pelorin::removeUpdateLeftovers();
  }
  if (stop->requested()) return {};

  auto shellApp = MX_TRY(shell::Application::create(shell::AppOptions{
      .name = title,
      .description = std::string(edition->description),
      .bindings = &services->bindings,
      .webDataFolder = folders.webDataDir,
  }));
  shell::Application& shell = *shellApp;
  *shellSlot = &shell;
  stop->attach(&shell);
  struct Detach {
    StopRequest& stop;
    ~Detach() { stop.attach(nullptr); }
  } detach{*stop};

  // Always on the UI thread.
  auto showMainWindow = [&shell, mainOptions](bool about) {
    const bool existed = shell.hasWindow(kMainWindow);
    if (!existed) {
      shell::WindowOptions o = mainOptions;
      if (about) o.page += "?about=1";
      if (auto r = shell.createWindow(o); !r) {
        logProblem("открытие окна", r.error());
        return;
      }
    }
    shell.presentWindow(kMainWindow);
    if (about && existed) shell.emit(kMainWindow, "app:about");
  };
  auto reopenMainWindow = [&shell, showMainWindow] { shell.post([showMainWindow] { showMainWindow(false); }); };
  auto showAbout = [&shell, showMainWindow] { shell.post([showMainWindow] { showMainWindow(true); }); };

  // The second-launch callback only posts; it is how a user brings a
  // closed main window back.
  primary->start(reopenMainWindow);

  // The Pelorin updater.
  if (services->desktop)
    pelorin::StartUpdates(*services->desktop, std::string(kSyncVersion), [&shell] { shell.quit(); });

  // The main window.
  MX_CHECK(shell.createWindow(mainOptions));

  // The background context, cancelled on every way out and, with the calls'
  // context, as soon as the loop ends: the bound calls that wait on its
  // task's locks then end with it rather than with its manager's bound.
  BackgroundTask background{shell.callContext().withCancel(), {}};

  // The application menu.
  shell.setMenu(appMenu(title, showAbout));

  // The edition's background task, joined when the loop ends. The page's
  // look at a job waits for its first pass.
  if (services->app && (edition->name == "archive" || edition->name == "backup"))
    storage::armStartupPass(*services->app);
  if (edition->name == "archive") {
    background.thread =
        std::thread([ctx = background.ctx, app = services->app.get()] { storage::runScheduler(ctx, *app); });
  } else if (edition->name == "backup") {
    background.thread = std::thread(
        [ctx = background.ctx, app = services->app.get()] { storage::RunBackupScheduleMaintenance(ctx, *app); });
  }

  // The loop, until the user quits.
  auto result = shell.run();
  background.stop();
  primary.reset();  // its thread posts to the shell, which goes next
  *shellSlot = nullptr;
  return result;
}

}  // namespace molvex::app
