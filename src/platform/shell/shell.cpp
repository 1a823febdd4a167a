// The only translation unit that sees GTK and WebKit: the window module
// (module.h).
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "platform/shell/envelope.h"
#include "platform/shell/messages.h"
#include "platform/shell/module.h"
#include "platform/shell/pages.h"

namespace molvex::shell {
namespace {

using namespace std::chrono_literals;

// createApplication registers this scheme with the web context. kAppOrigin, from which the window
// addresses are built, has to use the same scheme, or page loads would not arrive at
// onSchemeRequest.
constexpr const char* kScheme = "molvex";
// The name is repeated as the signal detail in createWindow and inside the script of probe, so a
// change here must be made in both places too.
constexpr const char* kHandlerName = "molvex";
// How long the end of the loop waits for bound calls that ignore their
// cancelled context.
constexpr guint kCallDrainSeconds = 30;

// The origin must be followed by nothing or by a slash, so an address that merely begins with the
// same letters is refused: the origin plus "/a.html" passes, the origin plus "x/a.html" does not.
bool isAppURI(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  const std::string_view origin(kAppOrigin);
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

#ifdef MOLVEX_TEST_BUILD
// Test builds report what the shell did to the file named by
// MOLVEX_TEST_SHELL_TRACE, one line per event, so window tests can wait for
// a page without looking at pixels.
void trace(std::string_view line) {
  // Call threads trace as well as the UI thread, so the file is opened anew for each line and
  // O_APPEND puts each write at the current end. Failures are dropped: tracing must not change
  // what the shell does.
  const char* file = std::getenv("MOLVEX_TEST_SHELL_TRACE");
  if (!file || !*file) return;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text(line);
  text += '\n';
  (void)fs::writeAll(fd, text, file);
  ::close(fd);
}
// With the value "1", launchExternal still checks and traces the link, then reports success
// without starting a program.
bool openerDisabled() {
  const char* v = std::getenv("MOLVEX_TEST_NO_OPENER");
  return v && std::string_view(v) == "1";
}
// MOLVEX_TEST_SHELL_HIDDEN=1: windows load their pages but are never shown,
// as a window that never reaches the screen (no animation frames come).
bool windowsHidden() {
  const char* v = std::getenv("MOLVEX_TEST_SHELL_HIDDEN");
  return v && std::string_view(v) == "1";
}
#else
// The same names do nothing outside test builds, so the callers need no #ifdef of their own.
void trace(std::string_view) {}
bool openerDisabled() { return false; }
bool windowsHidden() { return false; }
#endif

// The check comes before the trace and the launch, so a refused link leaves no "open-url" line and
// does not reach the system. It runs on a call thread for kOpenURL and on the UI thread for a
// followed link.
Result<void> launchExternal(const std::string& url) {
  MX_CHECK(checkExternalURL(url));
  trace("open-url " + url);
  if (openerDisabled()) return {};
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = kMsgOpenURLFailed;
    if (err) {
      text += ": ";
      text += err->message;
      g_error_free(err);
    }
    return fail(text);
  }
  return {};
}

// A one-shot answer handed from the UI thread to a waiting call thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> value;
  // The first answer wins; a later one is dropped, though it still wakes the waiting thread.
  void set(std::string v) {
    std::lock_guard lk(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
};

// Holds the callback of one dialog. The signal connection made in openDialog owns it and deletes
// it through the closure's notify.
struct DialogState {
  std::function<void(std::string)> done;
};

// Anything but an accept, and an accept without a file name, leaves the path empty, so an empty
// answer stands for a cancelled dialog all the way up to the page.
void onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  trace(path.empty() ? "dialog cancel" : "dialog " + path);
  // Must come before the unref below, which takes state away with the dialog.
  state->done(std::move(path));
  g_object_unref(dialog);  // the last reference; frees state through its notify
}

// Runs on the UI thread and returns as soon as the dialog is shown; the answer reaches done later
// through onDialogResponse. A native chooser is not a widget with a parent to own it, so the
// reference made here keeps it alive until the response handler drops it.
void openDialog(const FileDialog& options, std::function<void(std::string)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (options.kind == FileDialog::Kind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (options.kind == FileDialog::Kind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // A file without a local path has no file name to return, so such places are kept out of the
  // choice.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, options.createFolders);
  // The overwrite question and a proposed name have a meaning only when a file is being saved.
  if (options.kind == FileDialog::Kind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, options.confirmOverwrite);
    if (!options.suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, options.suggestedName.c_str());
  }
  if (options.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter->name.c_str());
    gtk_file_filter_add_pattern(filter, options.filter->pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect_data(
      native, "response", G_CALLBACK(onDialogResponse), new DialogState{std::move(done)},
      [](gpointer d, GClosure*) { delete static_cast<DialogState*>(d); }, GConnectFlags(0));
  trace("dialog-open " + options.title);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Made in shellCall for one clipboard request and deleted by the callback that answers it.
struct ClipboardState {
  std::function<void(std::string)> done;
};

// GTK passes null when the clipboard has no text; the page then gets an empty string. The
// unique_ptr takes the state over first, so it is freed on return.
void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ClipboardState> state(static_cast<ClipboardState*>(data));
  state->done(text ? text : "");
}

struct Impl;

// One open window. Impl::windows owns this struct, GTK owns the widgets, and content and accel are
// references of our own that onWindowDestroy gives back. Signal handlers and menu actions keep its
// bare address, so it must stay in place as long as they can run.
struct Window {
  std::string name;
  Impl* impl = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// The state behind GtkApplication. The windows, the menu and the call count have no lock and
// belong to the UI thread; call threads read the options, the root context and the atomic flags,
// and come back to the UI thread through post.
struct Impl {
  AppOptions options;
  std::thread::id uiThread;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::vector<MenuItem> menu;
  // The context answer gives to each call and callContext hands out. run cancels it once the loop
  // has ended, and the destructor cancels it again for an application that was never run.
  Context root = Context::background().withCancel();
  std::atomic<bool> closed{false};    // the loop has ended
  std::atomic<bool> finished{false};  // nothing posted runs any more
  std::atomic<bool> quitting{false};  // quit() came, perhaps before the loop
  // Raised in startCall and lowered just after the reply is sent, or when no thread could be
  // started; run waits for it to reach zero.
  int runningCalls = 0;               // UI thread

  bool onUIThread() const { return std::this_thread::get_id() == uiThread; }

  // May be called from any thread: the source goes to the default main context, which the UI
  // thread iterates. GLib carries only a pointer, so the function is boxed, and the notify deletes
  // the box whether or not it ran. The priority is above GTK's redraws, so posted work does not
  // wait behind them. Once finished is set, fn is dropped without a word.
  void post(std::function<void()> fn) {
    if (finished) return;
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }

  // Starts `begin` on the UI thread and waits for the answer it gives.
  Result<std::string> askUI(const Context& ctx, std::function<void(std::function<void(std::string)>)> begin) {
    // The answer arrives through the loop this thread would be running, so waiting here on the UI
    // thread would block it for good.
    if (onUIThread()) return fail(kMsgDialogOnUIThread, ErrorKind::Invalid);
    auto waiter = std::make_shared<Waiter>();
    // The lambdas share the waiter and hold nothing of this frame. If the wait below ends early, a
    // late answer still lands in live memory and is simply not read.
    post([waiter, begin = std::move(begin)] { begin([waiter](std::string v) { waiter->set(std::move(v)); }); });
    std::unique_lock lk(waiter->mu);
    // Neither a cancelled context nor the end of the loop notifies the condition variable, so the
    // wait is cut into pieces of 100 ms and both are looked at in between. An answer already
    // present wins, because the loop tests for it first.
    while (!waiter->value) {
      if (auto e = ctx.err()) return fail(*e);
      if (closed) return fail(kMsgShellClosed);
      waiter->cv.wait_for(lk, 100ms);
    }
    return *waiter->value;
  }

  // options is captured by value because the dialog is opened later on the UI thread, perhaps
  // after this call has given up.
  Result<std::string> fileDialog(const Context& ctx, const FileDialog& options) {
    return askUI(ctx, [options](std::function<void(std::string)> done) { openDialog(options, std::move(done)); });
  }

  // The page runtime's own facilities, answered without the services.
  Result<json::Value> shellCall(const CallRequest& req, const Context& ctx) {
    if (req.name == kOpenURL) {
      if (req.args.size() != 1 || !req.args[0].isString()) return fail(kMsgBadURL, ErrorKind::Invalid);
      MX_CHECK(launchExternal(req.args[0].asString()));
      return json::Value();
    }
    if (req.name == kClipboardText) {
      // The clipboard belongs to the UI thread, so the request is begun there; onClipboardText
      // then completes the waiter.
      return json::Value(MX_TRY(askUI(ctx, [](std::function<void(std::string)> done) {
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText,
                                   new ClipboardState{std::move(done)});
      })));
    }
    if (req.name == kChooseFolder) {
      FileDialog options{.kind = FileDialog::Kind::Folder, .title = kMsgFolderTitle, .createFolders = true};
      // An empty string tells the page that the user cancelled.
      return json::Value(MX_TRY(fileDialog(ctx, options)));
    }
    return fail("неизвестный метод " + goQuote(req.name), ErrorKind::NotFound);
  }

  // Runs on the thread made by startCall and turns success and failure alike into reply text. A
  // name with the shell prefix stays out of the bindings even when it is unknown:
  // "molvex:shell.foo" ends in shellCall's "not found" error.
  std::string answer(const CallRequest& req) {
    const Context ctx = root;
    Result<json::Value> r;
    if (std::string_view(req.name).starts_with(kShellPrefix)) {
      // An exception that left the thread's function would end the process. Its text goes to the
      // log, while the page gets a general sentence.
      try {
        r = shellCall(req, ctx);
      } catch (const std::exception& e) {
        logLine(std::string("сбой окна приложения: ") + e.what());
        r = fail("внутренняя ошибка приложения");
      }
    } else if (options.bindings) {
      // Written straight into the reply: a long list is never held twice.
      auto reply = replyFrom(*options.bindings, req.name, req.args, CallContext{ctx});
      trace("call " + req.name + (reply ? " ok" : " error " + reply.error().text()));
      return reply ? std::move(*reply) : replyError(reply.error());
    } else {
      // Without bindings, no name outside the shell's own prefix is known.
      r = fail("неизвестный метод " + goQuote(req.name), ErrorKind::NotFound);
    }
    trace("call " + req.name + (r ? " ok" : " error " + r.error().text()));
    return r ? replyOk(*r) : replyError(r.error());
  }

  // For the UI thread only. It uses up one reference to reply and one to js, so the caller must
  // have added both beforehand, even when it answers at once.
  static void sendReply(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  // The signal handler is only lent the reply and the JavaScript context, so both get a reference
  // that lasts until sendReply drops it. The call then runs on a thread of its own, which keeps
  // the window responsive while a method works.
  void startCall(CallRequest req, WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    ++runningCalls;
    auto work = [this, req = std::move(req), reply, js]() mutable {
      std::string text = answer(req);
      // WebKit's objects are used on the UI thread only, so the call thread merely carries their
      // pointers and posts the finished text back. The count falls after the reply is sent, so run
      // does not stop waiting between the two.
      post([this, reply, js, text = std::move(text)] {
        sendReply(reply, js, text);
        --runningCalls;
      });
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
      // No thread means no posted reply, so the count and both references are settled here and the
      // page still gets an answer.
      --runningCalls;
      sendReply(reply, js, replyError(Error(std::string("не удалось запустить вызов: ") + e.what())));
    }
  }

  // --- windows and menus ---

  void runRole(Window* w, MenuRole role) {
    WebKitWebView* v = w->view;
    // Editing roles go to the web view, which applies them to the page's focus and selection;
    // window roles go to GTK. A role not listed does nothing.
    switch (role) {
      case MenuRole::Undo:
        webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_UNDO);
        break;
      case MenuRole::Redo:
        webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_REDO);
        break;
      case MenuRole::Cut:
        webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case MenuRole::Copy:
        webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case MenuRole::Paste:
        webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case MenuRole::SelectAll:
        webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case MenuRole::CloseWindow:
        // Asks for the same as the window manager's close button, so the usual destroy path with
        // onWindowDestroy follows.
        gtk_window_close(GTK_WINDOW(w->window));
        break;
      case MenuRole::Minimise:
        gtk_window_iconify(GTK_WINDOW(w->window));
        break;
      case MenuRole::Fullscreen: {
        // There is no GdkWindow before the widget is realized, which counts as not fullscreen. The
        // state is asked of GDK each time, so a change made by the window manager is seen too.
        GdkWindow* gw = gtk_widget_get_window(w->window);
        if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(GTK_WINDOW(w->window));
        else
          gtk_window_fullscreen(GTK_WINDOW(w->window));
        break;
      }
      case MenuRole::Quit:
        // Posted so that the menu's handler returns first. gtk_main_quit needs a running loop,
        // hence the test of the level.
        post([] {
          if (gtk_main_level() > 0) gtk_main_quit();
        });
        break;
      default:
        break;
    }
  }

  // Control with a letter is the rule; Redo adds Shift, giving Ctrl+Shift+Z, and Fullscreen is F11
  // with no modifier. The key stays 0 for a role without a shortcut, and buildItem then adds none.
  static void accelFor(MenuRole role, guint* key, GdkModifierType* mods) {
    *key = 0;
    *mods = GDK_CONTROL_MASK;
    switch (role) {
      case MenuRole::Undo:
        *key = GDK_KEY_z;
        break;
      case MenuRole::Redo:
        *key = GDK_KEY_z;
        *mods = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
        break;
      case MenuRole::Cut:
        *key = GDK_KEY_x;
        break;
      case MenuRole::Copy:
        *key = GDK_KEY_c;
        break;
      case MenuRole::Paste:
        *key = GDK_KEY_v;
        break;
      case MenuRole::SelectAll:
        *key = GDK_KEY_a;
        break;
      case MenuRole::CloseWindow:
        *key = GDK_KEY_w;
        break;
      case MenuRole::Minimise:
        *key = GDK_KEY_m;
        break;
      case MenuRole::Fullscreen:
        *key = GDK_KEY_F11;
        *mods = GdkModifierType(0);
        break;
      case MenuRole::Quit:
        *key = GDK_KEY_q;
        break;
      default:
        break;
    }
  }

  // Builds one entry, and the entries of a submenu by recursion. Separators and submenus return
  // early because they carry no action. The new widget is floating: the menu shell it is appended
  // to becomes its owner.
  GtkWidget* buildItem(Window* w, const MenuItem& item) {
    if (item.role == MenuRole::Separator) return gtk_separator_menu_item_new();
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    if (item.role == MenuRole::Submenu) {
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), w->accel);
      for (const auto& child : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(sub), buildItem(w, child));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
      return mi;
    }
    std::function<void()> action;
    if (item.role == MenuRole::Item) {
      action = item.onClick;
    } else {
      // The role acts on the window that holds this item, so items cannot be shared and each
      // window gets a set of its own.
      action = [this, w, role = item.role] { runRole(w, role); };
      guint key;
      GdkModifierType mods;
      accelFor(item.role, &key, &mods);
      if (key) gtk_widget_add_accelerator(mi, "activate", w->accel, key, mods, GTK_ACCEL_VISIBLE);
    }
    // The closure's notify frees the box together with the item. An entry without onClick leaves
    // an empty function here, which the handler tests because calling it would throw.
    auto* boxed = new std::function<void()>(std::move(action));
    g_signal_connect_data(
        mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
          auto& fn = *static_cast<std::function<void()>*>(d);
          if (fn) fn();
        }),
        boxed, [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); }, GConnectFlags(0));
    return mi;
  }

  // Replaces the whole bar from Impl::menu. Destroying the old bar frees its items and their boxed
  // actions; an empty menu leaves the window without a bar.
  void installMenu(Window* w) {
    if (w->menubar) {
      gtk_widget_destroy(w->menubar);
      w->menubar = nullptr;
    }
    if (menu.empty()) return;
    w->menubar = gtk_menu_bar_new();
    for (const auto& item : menu) gtk_menu_shell_append(GTK_MENU_SHELL(w->menubar), buildItem(w, item));
    gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
    // The view was packed earlier, so the bar is moved to the first place among the children.
    gtk_box_reorder_child(GTK_BOX(w->box), w->menubar, 0);
    // Only the bar is shown: a window already on screen needs this for its new widgets, and a
    // window kept hidden stays hidden.
    gtk_widget_show_all(w->menubar);
  }

  // --- web view signals ---

  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    // Each message gets exactly one answer, either a refusal at once or the reply startCall sends
    // later; TRUE tells WebKit that the reply is taken care of. The sender is checked before the
    // content is looked at.
    auto* w = static_cast<Window*>(data);
    JSCContext* js = jsc_value_get_context(value);
    // Adds the two references that sendReply will drop, as startCall does for its own reply.
    auto refuse = [&](const Error& e) {
      webkit_script_message_reply_ref(reply);
      g_object_ref(js);
      sendReply(reply, js, replyError(e));
    };
    // The message carries no frame; the view only ever shows our origin
    // (navigation elsewhere is refused) and the pages' policy allows no
    // foreign frames, so the view's address is the sender's.
    if (!isAppURI(webkit_web_view_get_uri(w->view))) {
      refuse(Error(kMsgForeignPage, ErrorKind::Permission));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      refuse(Error(kMsgBadCall, ErrorKind::Invalid));
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string body(raw ? raw : "");
    g_free(raw);
    auto req = parseCallRequest(body);
    // The text of a large call is given back before the work starts instead of living beside the
    // parsed arguments. clear alone keeps the capacity, so shrink_to_fit is needed; nothing may
    // refer to body afterwards.
    body.clear();
    body.shrink_to_fit();
    if (!req) {
      refuse(req.error());
      return TRUE;
    }
    w->impl->startCall(std::move(*req), reply, js);
    return TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Decisions about responses are left to WebKit's default. The two kinds handled below are
    // always settled here, so the handler returns TRUE for them.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation inside the view qualifies: a link that asks for a new window is not loaded,
    // even when it points to our own origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppURI(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A link the user followed leaves for the system's browser or mail
    // program; anything else outside our origin goes nowhere.
    if (uri && webkit_navigation_action_is_user_gesture(action)) {
      if (auto r = launchExternal(uri); !r) logProblem("открытие ссылки", r.error());
    } else {
      trace(std::string("refused ") + (uri ? uri : ""));
    }
    // The view stays on its page whether or not the link could be opened elsewhere.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // WebKit also reports this event after a load that failed, so the "loaded" line means that
    // loading has ended. The probe does nothing outside test builds.
    if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      trace(std::string("loaded ") + (uri ? uri : ""));
      probe(view);
    }
  }

#ifdef MOLVEX_TEST_BUILD
  // Test builds: MOLVEX_TEST_SHELL_PROBE holds a JSON array of call
  // envelopes or scripts; once a page has loaded, each is posted from inside the page
  // through the same message handler the runtime uses, and the reply is
  // traced as "probe <reply>".
  static void probe(WebKitWebView* view) {
    const char* options = std::getenv("MOLVEX_TEST_SHELL_PROBE");
    if (!options || !*options) return;
    auto calls = json::parse(options);
    if (!calls || !calls->isArray()) return;
    // The handler accepts only strings, so the envelope is encoded twice: the inner call gives its
    // JSON text, the outer one makes that text a JavaScript string literal to paste into the
    // script.
    for (const auto& c : calls->asArray()) {
      // {"name", "bigArg": n} calls name with one argument of n bytes, made
      // in the page: an environment variable cannot carry a workbook.
      std::string message = json::compact(json::Value(json::compact(c)));
      if (const json::Value* big = c.find("bigArg"); big && big->toInt64()) {
        // For a bigArg of 3 the page itself builds the arguments "a.xlsx" and "AAA" and turns the
        // envelope into a string before posting it.
        message = "JSON.stringify({name: " + json::compact(*c.find("name")) + ", args: [\"a.xlsx\", \"A\".repeat(" +
                  std::to_string(*big->toInt64()) + ")]})";
      }
      std::string body = "return await window.webkit.messageHandlers.molvex.postMessage(" + message + ");";
      // {"script": text} runs text as the body of an async function in the
      // page, so a test can act as a user would (open a section, switch
      // the theme) before it takes a screenshot.
      if (const json::Value* script = c.find("script"); script && script->isString()) body = script->asString();
      // The scripts are started in order but not waited for, so their "probe" lines may come in
      // another order.
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
            if (!v) {
              trace(std::string("probe-failed ") + (err ? err->message : ""));
              if (err) g_error_free(err);
              return;
            }
            gchar* text = jsc_value_to_string(v);
            trace(std::string("probe ") + (text ? text : ""));
            g_free(text);
            g_object_unref(v);
          },
          nullptr);
    }
  }
#else
  static void probe(WebKitWebView*) {}
#endif

  // WebKit may still emit signals while the widgets are taken down, so the handlers that carry w
  // are disconnected first. Then our two references go, and the erase comes last because w is gone
  // after it.
  static void onWindowDestroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_object_unref(w->content);
    g_object_unref(w->accel);
    trace("closed " + w->name);
    w->impl->windows.erase(w->name);  // deletes w
  }

  // Answers requests for the app's scheme from the embedded assets. Both outcomes carry the
  // no-store and nosniff headers; only a page gets the content policy as well.
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* sitePath = webkit_uri_scheme_request_get_path(request);
    // The handler is registered for the scheme as a whole, so the origin is checked here again: an
    // address with another host gets the 404 answer. A missing path counts as "/", which is the
    // start page.
    const platform::Asset* asset = isAppURI(uri) ? resolveAsset(sitePath ? sitePath : "/") : nullptr;
    std::string_view data = asset ? asset->data : std::string_view("не найдено\n");
    // The stream reads the bytes in place and has no function to free them, so they must outlive
    // the request. Embedded assets and the literal do.
    GInputStream* stream = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset) {
      const std::string type(asset->mimeType);
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      // WebKit wants the bare type here, while the header keeps the parameters: "text/html;
      // charset=utf-8" is cut to "text/html". Without a semicolon the whole type is used.
      webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
      soup_message_headers_append(headers, "Content-Type", type.c_str());
      if (isPage(*asset))
        soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    // The response takes over the headers, so they are not freed here, unlike the response and the
    // stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  Result<void> createWindow(const WindowOptions& o) {
    // The name is the key by which presentWindow and emit find the window, so a second one is
    // refused before any widget is made.
    if (windows.count(o.name)) return fail("окно " + goQuote(o.name) + " уже открыто", ErrorKind::Exists);
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->name = o.name;
    w->impl = this;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    // Either minimum may be given alone; a zero sets no bound for the other side.
    if (o.minWidth > 0 || o.minHeight > 0) {
      GdkGeometry hints{};
      hints.min_width = o.minWidth;
      hints.min_height = o.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    w->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    // The content manager can be given to a view only at its construction, so it is made first.
    // Its handler is registered before the page loads, so the page's first script already finds
    // it.
    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::molvex", G_CALLBACK(onScriptMessage), w);
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#ifdef MOLVEX_TEST_BUILD
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);
    // Returning null denies the page a second view. The handler also carries w, so onWindowDestroy
    // disconnects it with the others.
    g_signal_connect(
        w->view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoadChanged), w);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    g_signal_connect(w->window, "destroy", G_CALLBACK(onWindowDestroy), w);

    // The map owns the struct from here on. It must be there before anything can destroy the
    // window, because onWindowDestroy deletes it by erasing the entry.
    windows.emplace(o.name, std::move(owned));
    installMenu(w);
    // Both "about.html" and "/about.html" give the origin followed by "/about.html"; an empty page
    // gives the origin and "/", which is the start page.
    const std::string uri = std::string(kAppOrigin) + (o.page.starts_with("/") ? "" : "/") + o.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (!windowsHidden()) gtk_widget_show_all(w->window);
    trace("created " + o.name + " " + uri);
    return {};
  }
};

// The window shell over GTK and WebKitGTK.
class GtkApplication final : public Application {
 public:
  explicit GtkApplication(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~GtkApplication() override;
  Result<void> run() override;
  void quit() override;
  void post(std::function<void()> fn) override { impl_->post(std::move(fn)); }
  bool onUIThread() const override { return impl_->onUIThread(); }
  // Reads the window map without a lock, as do createWindow, presentWindow, emit and setMenu, so
  // these are for the UI thread. fileDialog is the opposite: it refuses that thread.
  bool hasWindow(const std::string& name) const override { return impl_->windows.count(name) != 0; }
  Result<void> createWindow(const WindowOptions& options) override { return impl_->createWindow(options); }
  bool presentWindow(const std::string& name) override;
  void emit(const std::string& window, const std::string& event) override;
  void setMenu(std::vector<MenuItem> menu) override;
  Result<std::string> fileDialog(const Context& ctx, const FileDialog& dialog) override {
    return impl_->fileDialog(ctx, dialog);
  }
  Context callContext() const override { return impl_->root; }

 private:
  std::unique_ptr<Impl> impl_;
};

// finished is set first so that nothing new is posted during the teardown. Destroying a window
// erases its entry through onWindowDestroy, so the loop takes the first entry afresh each time.
// The web context goes last, after the views that use it.
GtkApplication::~GtkApplication() {
  impl_->finished = true;
  impl_->root.cancel();
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  if (impl_->web) g_object_unref(impl_->web);
}

Result<std::unique_ptr<Application>> createApplication(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kMsgNoDisplay, ErrorKind::Unsupported);
  auto impl = std::make_unique<Impl>();
  // The calling thread becomes the UI thread, so run and the window methods have to be called on
  // the same one.
  impl->uiThread = std::this_thread::get_id();
  g_set_application_name(options.name.c_str());
  gtk_window_set_default_icon_name("molvex");

  WebKitWebsiteDataManager* data = nullptr;
  // Without a folder, cookies and page storage live in memory and end with the process.
  if (options.webDataFolder.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    MX_CHECK(fs::makeDirs(options.webDataFolder, 0700));
    const std::string cache = options.webDataFolder + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", options.webDataFolder.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  impl->web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be in place before the first window loads its page, since that page already comes
  // through this scheme.
  webkit_web_context_register_uri_scheme(impl->web, kScheme, Impl::onSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Moved only now, because the name and the data folder are still read from options above.
  impl->options = std::move(options);
  return std::unique_ptr<Application>(new GtkApplication(std::move(impl)));
}

// Runs the loop and then winds down in a fixed order: calls are told to stop, their replies are
// awaited for a limited time, what is still queued is run, and only then does post refuse new
// work. Setting finished earlier would drop the very replies being waited for.
Result<void> GtkApplication::run() {
#ifdef MOLVEX_TEST_BUILD
  // Test builds: SIGUSR2 clicks the menu's first plain item ("О программе"),
  // SIGWINCH closes every window, as the menu and the window manager would.
  // (SIGUSR1 is the JavaScript engine's: it suspends threads for its
  // collector with it.)
  const guint sigAbout = g_unix_signal_add(
      SIGUSR2,
      +[](gpointer d) -> gboolean {
        auto* impl = static_cast<Impl*>(d);
        std::function<void()> click;
        // Walks the menu depth first, submenus included, and stops looking once an item with an
        // action is found. The action is copied, so it may replace the menu while it runs.
        std::function<void(const std::vector<MenuItem>&)> find = [&](const std::vector<MenuItem>& items) {
          for (const auto& item : items) {
            if (click) return;
            if (item.role == MenuRole::Item && item.onClick) click = item.onClick;
            find(item.items);
          }
        };
        find(impl->menu);
        trace("menu-click");
        if (click) click();
        return G_SOURCE_CONTINUE;
      },
      impl_.get());
  const guint sigClose = g_unix_signal_add(
      SIGWINCH,
      +[](gpointer d) -> gboolean {
        auto* impl = static_cast<Impl*>(d);
        // Collected first, because closing a window erases its entry and would disturb a walk over
        // the map.
        std::vector<GtkWidget*> open;
        for (auto& [name, w] : impl->windows) open.push_back(w->window);
        for (GtkWidget* w : open) gtk_window_close(GTK_WINDOW(w));
        return G_SOURCE_CONTINUE;
      },
      impl_.get());
#endif
  trace("loop");
  // A quit before the loop (a stop signal during start-up) may have had its
  // posted work run by an earlier iteration outside the loop.
  if (!impl_->quitting) gtk_main();
#ifdef MOLVEX_TEST_BUILD
  g_source_remove(sigAbout);
  g_source_remove(sigClose);
#endif

  // Calls waiting in askUI see this within about 100 ms and give up, since a dialog may not be
  // answered any more.
  impl_->closed = true;
  impl_->root.cancel();
  bool late = false;
  // The wait below blocks until some event comes, so this timer also wakes it when no call
  // finishes.
  const guint timer = g_timeout_add_seconds(
      kCallDrainSeconds,
      +[](gpointer d) -> gboolean {
        *static_cast<bool*>(d) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (impl_->runningCalls > 0 && !late) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has removed itself, and removing it twice is an error in GLib. One that did
  // not fire must go now, because it points at a local variable.
  if (!late) g_source_remove(timer);
  if (late) logLine("вызовы методов приложения не завершились вовремя");
  // Runs what is already queued without waiting for more.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  impl_->finished = true;
  trace("loop-ended");
  return {};
}

// The flag covers a quit before gtk_main, when the posted function finds no loop and does nothing;
// the post covers a loop that is running. Both parts work from any thread.
void GtkApplication::quit() {
  impl_->quitting = true;
  impl_->post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// A minimised or hidden window is first restored and shown, so that present can bring it to the
// front. False means that no window has this name.
bool GtkApplication::presentWindow(const std::string& name) {
  auto it = impl_->windows.find(name);
  if (it == impl_->windows.end()) return false;
  GtkWindow* win = GTK_WINDOW(it->second->window);
  gtk_window_deiconify(win);
  gtk_widget_show(GTK_WIDGET(win));
  gtk_window_present(win);
  trace("present " + name);
  return true;
}

void GtkApplication::emit(const std::string& window, const std::string& event) {
  auto it = impl_->windows.find(window);
  if (it == impl_->windows.end()) return;
  // JSON encoding makes the event name a quoted literal, so a quote inside it cannot end the
  // string: a"b is written as "a\"b".
  const std::string script = "window.dispatchEvent(new CustomEvent(" + json::compact(json::Value(event)) + "));";
  webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  trace("event " + window + " " + event);
}

// Stored first, because installMenu builds from the stored menu; windows created later pick it up
// from there as well.
void GtkApplication::setMenu(std::vector<MenuItem> menu) {
  impl_->menu = std::move(menu);
  for (auto& [name, w] : impl_->windows) impl_->installMenu(w.get());
}

}  // namespace
}  // namespace molvex::shell

// The module's factory (module.h), called by the entry point the build
// names for itself.
extern "C" __attribute__((visibility("hidden"))) void molvex_shell_factory(
    molvex::shell::AppOptions* options, molvex::Result<std::unique_ptr<molvex::shell::Application>>* out) {
  // No exception may cross the C entry point, so a failure is written to *out as an ordinary
  // error.
  try {
    *out = molvex::shell::createApplication(std::move(*options));
  } catch (const std::exception& e) {
    *out = molvex::fail(std::string("сбой окна приложения: ") + e.what());
  }
}
// The executable casts the address it looked up to ModuleFactory unchecked, so a signature that
// drifts from that type must stop the build here.
static_assert(std::is_same_v<decltype(&molvex_shell_factory), molvex::shell::ModuleFactory>);
