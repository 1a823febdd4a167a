// The dialog callbacks the services call back into: each opens one native
// dialog when called and returns the chosen path, "" when the user
// cancelled, or the shell's error. They block the calling service thread,
// never the window's.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/shell/shell.h"

namespace molvex::app {

using SaveDialog = std::function<Result<std::string>(const Context& ctx, const std::string& suggestedName)>;
using OpenDialog = std::function<Result<std::string>(const Context& ctx)>;
// What actually shows a dialog: the window shell, or a test's answer queue.
using ShowDialog = std::function<Result<std::string>(const Context& ctx, const shell::FileDialog& dialog)>;

struct Dialogs {
  SaveDialog bundleSave;    // App saveBundle
  SaveDialog transferSave;  // App transfer Save
  OpenDialog transferOpen;  // App transfer Open
  SaveDialog workbookSave;  // JournalExporter
  SaveDialog journalSave;   // Desktop journal dialogs Save
  OpenDialog journalOpen;   // Desktop journal dialogs Open
};

// The dialogs of every edition over one way of showing them.
Dialogs makeDialogs(ShowDialog show);

// The dialogs themselves, for tests.
shell::FileDialog bundleSaveDialog(const std::string& suggestedName);
shell::FileDialog transferSaveDialog(const std::string& suggestedName);
shell::FileDialog transferOpenDialog();
shell::FileDialog workbookSaveDialog(const std::string& suggestedName);
shell::FileDialog journalSaveDialog(const std::string& suggestedName);
shell::FileDialog journalOpenDialog();

}  // namespace molvex::app
