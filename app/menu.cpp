/*
 * Builds the application menu as a tree of values, from small helpers that fill only the fields
 * their kind of item needs. The single top-level entry carries the application title and holds the
 * edit and window submenus between the About and quit items.
 */
#include "menu.h"

#include "messages.h"

namespace molvex::app {
namespace {

using shell::MenuItem;
using shell::MenuRole;

MenuItem role(MenuRole r, std::string label) { return MenuItem{.role = r, .label = std::move(label)}; }
MenuItem separator() { return MenuItem{.role = MenuRole::Separator}; }
MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  return MenuItem{.role = MenuRole::Submenu, .label = std::move(label), .items = std::move(items)};
}

}  // namespace

// Only the About item gets a callback; the others carry just a role and a label. With the title
// "Molvex Архив" the last item reads "Завершить Molvex Архив".
std::vector<MenuItem> appMenu(const std::string& title, std::function<void()> showAbout) {
  return {submenu(
      title,
      {
          MenuItem{.role = MenuRole::Item, .label = kMsgAbout, .onClick = std::move(showAbout)},
          separator(),
          submenu("Правка", {role(MenuRole::Undo, "Отменить действие"), role(MenuRole::Redo, "Повторить действие"),
                             separator(), role(MenuRole::Cut, "Вырезать"), role(MenuRole::Copy, "Скопировать"),
                             role(MenuRole::Paste, "Вставить"), role(MenuRole::SelectAll, "Выделить всё")}),
          submenu("Окно", {role(MenuRole::CloseWindow, "Закрыть окно"), role(MenuRole::Minimise, "Свернуть"),
                           role(MenuRole::Fullscreen, "Полноэкранный режим")}),
          separator(),
          role(MenuRole::Quit, "Завершить " + title),
      })};
}

}  // namespace molvex::app
