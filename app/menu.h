// The application menu: one submenu titled with the application's title.
// Builds plain data for the shell; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace molvex::app {

// "О программе" calls showAbout, which must only post its work to the UI
// thread. The platform's services, hide, hide-others and show-all items have
// no counterpart here and are left out.
std::vector<shell::MenuItem> appMenu(const std::string& title, std::function<void()> showAbout);

}  // namespace molvex::app
