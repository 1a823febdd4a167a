/*
 * Describes six native file dialogs as plain data and wraps each in a callback that passes its
 * description to one caller-supplied function. Building the callbacks shows nothing: a description
 * is made afresh at every call, handed to show with the caller's context, and show's result is
 * returned unchanged. Save dialogs need a suggested name and open dialogs do not, so one wrapper
 * serves each shape.
 */
#include "dialogs.h"

namespace molvex::app {
namespace {

using Kind = shell::FileDialog::Kind;

// Leaves confirmOverwrite at its default; a dialog that needs another value changes it on the
// returned copy.
shell::FileDialog save(const char* title, const std::string& suggested, const char* filterName, const char* pattern) {
  return {.kind = Kind::Save,
          .title = title,
          .suggestedName = suggested,
          .filter = shell::FileFilter{filterName, pattern},
          .createFolders = true};
}

shell::FileDialog open(const char* title, const char* filterName, const char* pattern) {
  return {.kind = Kind::Open, .title = title, .filter = shell::FileFilter{filterName, pattern}};
}

}  // namespace

shell::FileDialog bundleSaveDialog(const std::string& s) {
  // An issue never replaces a file: the archive refuses an existing name
  // with its own sentence, so GTK's question would only mislead.
  shell::FileDialog d = save("Выдача архивного комплекта", s, "Архивный комплект ZIP", "*.zip");
  d.confirmOverwrite = false;
  return d;
}
shell::FileDialog transferSaveDialog(const std::string& s) {
  // The transfer refuses an existing file itself.
  shell::FileDialog d = save("Сохранение ZIP для переноса архива", s, "Архив ZIP", "*.zip");
  d.confirmOverwrite = false;
  return d;
}
shell::FileDialog transferOpenDialog() { return open("Выбор ZIP для переноса архива", "Архив ZIP", "*.zip"); }
shell::FileDialog workbookSaveDialog(const std::string& s) {
  return save("Выгрузка журнала в Excel", s, "Книга Excel", "*.xlsx");
}
shell::FileDialog journalSaveDialog(const std::string& s) {
  return save("Экспорт журнала Pelorin", s, "Журнал Pelorin", "*.mlog");
}
shell::FileDialog journalOpenDialog() { return open("Открыть журнал Pelorin", "Журнал Pelorin", "*.mlog"); }

Dialogs makeDialogs(ShowDialog show) {
  // The returned callback holds its own copy of show, because saver and opener are locals that end
  // with this function; make points to a free function and stays valid.
  auto saver = [show](shell::FileDialog (*make)(const std::string&)) -> SaveDialog {
    return [show, make](const Context& ctx, const std::string& name) { return show(ctx, make(name)); };
  };
  auto opener = [show](shell::FileDialog (*make)()) -> OpenDialog {
    return [show, make](const Context& ctx) { return show(ctx, make()); };
  };
  // Designated initialisers must follow the declaration order in Dialogs, so reordering its fields
  // means reordering these.
  return Dialogs{
      .bundleSave = saver(bundleSaveDialog),
      .transferSave = saver(transferSaveDialog),
      .transferOpen = opener(transferOpenDialog),
      .workbookSave = saver(workbookSaveDialog),
      .journalSave = saver(journalSaveDialog),
      .journalOpen = opener(journalOpenDialog),
  };
}

}  // namespace molvex::app
