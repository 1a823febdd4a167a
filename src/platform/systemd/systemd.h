// The seam to the user's systemd manager: the "systemctl --user" runner,
// whether this session has a user manager at all, the user's unit
// folder, and systemd's own quoting of unit-file values, so that a path
// written into a unit reaches the started program byte for byte.
// The runner is the command runner of platform/command. The text functions
// are pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "platform/command/command.h"

namespace molvex::systemd {

// Where distributions install systemctl, in the order they are looked at.
inline constexpr const char* kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// "systemctl --user": a command runner (platform/command) whose every run
// starts with "--user".
using Runner = command::Runner;

// path must be absolute; it is never looked up in PATH.
std::shared_ptr<const Runner> newRunner(std::string path);

// The first of kSystemctlPaths that is an executable file; empty when none.
std::string findSystemctl();

// How "systemctl --user" reaches the user's manager from the environment
// this process runs in: the manager's private socket
// "$XDG_RUNTIME_DIR/systemd/private" when $XDG_RUNTIME_DIR is absolute and
// a socket stands there; else the user bus, whose address is
// $DBUS_SESSION_BUS_ADDRESS or, without it, the socket
// "$XDG_RUNTIME_DIR/bus"; else nothing. Looks at the environment and the
// file system only, so it never waits.
enum class Route { PrivateSocket, UserBus, None };
Route managerRoute();

// Where distributions install busctl (the same package as systemctl).
inline constexpr const char* kBusctlPaths[] = {"/usr/bin/busctl", "/bin/busctl"};
// "busctl --user": it opens the user bus by the same rules as systemctl.
std::shared_ptr<const Runner> newBusRunner(std::string path);
// The first of kBusctlPaths that is an executable file; empty when none.
std::string findBusctl();

// Whether "systemctl --user" reaches a user manager in this session. Over
// the private socket: yes at once, as a manager that hangs or died keeps
// its socket (its answers, or their absence, are the errors of each call).
// Over the user bus, where no file can tell: the bus is asked through
// busctl, bounded by ctx, whether the manager's name
// "org.freedesktop.systemd1" has an owner (asking the bus daemon, not the
// manager, and starting nothing). A bus that cannot be reached or has no
// such owner, or no route at all: no. Error: ctx's end, the error of this
// call only.
Result<bool> userManagerReachable(const Context& ctx, const Runner& busctl);
// The same with the busctl of kBusctlPaths (none there: no).
Result<bool> userManagerReachable(const Context& ctx);

// The user's own unit folder: "$XDG_CONFIG_HOME/systemd/user" when that
// variable is set and absolute, else "<home>/.config/systemd/user".
std::string userUnitFolder(std::string_view home);

// The link "systemctl enable" makes for a unit that target wants:
// "<unit folder>/<target>.wants/<unit>", pointing at the unit's file. It is
// what starts the unit with the next session, whether a manager runs now
// or not.
std::string wantsLink(std::string_view unitFolder, std::string_view target, std::string_view unit);
// The link's target; none when nothing is at path. Errors: "чтение ссылки
// включения …: cause" (also for a file that is no link).
Result<std::optional<std::string>> readEnableLink(const std::string& path);
// Makes path a link to target, replacing whatever link was there and
// creating its folder (0700) when missing; none removes it, a missing one
// counting as done. Errors: "запись ссылки включения …: cause", "удаление
// ссылки включения …: cause".
Result<void> putEnableLink(const std::string& path, const std::optional<std::string>& target);

// One argument of a command line (ExecStart= and the like) as systemd reads
// it back: in double quotes, with backslash and double quote escaped, "%"
// doubled (specifiers) and "$" doubled (environment substitution).
std::string quoteArgument(std::string_view arg);

// The executable of a command line. systemd refuses to start a path holding
// a quote, a backslash or a control character; for such a path the command
// line starts it through nice, which only executes it, so the path becomes
// an ordinary quoted argument. Other paths are quoted without doubling "$"
// (systemd substitutes nothing in the executable's path).
std::string commandLine(std::string_view executable, const std::vector<std::string>& args);

// True when systemd accepts path as the executable of a command line.
bool executableAccepted(std::string_view path);

// A free-text value (Description=): "%" doubled, line breaks as blanks.
std::string escapeValue(std::string_view text);

// Trampoline for executables systemd would not start by their own path.
inline constexpr const char* kNicePath = "/usr/bin/nice";

}  // namespace molvex::systemd
