// The seam to the user's systemd manager: the "systemctl --user" runner,
// the question whether a user manager answers at all, the user's unit
// folder, and systemd's own quoting of unit-file values, so that a path
// written into a unit reaches the started program byte for byte.
// The runner starts systemctl from an argument vector (never a shell),
// captures its standard output up to a cap and kills it when the context
// ends; it does not interpret exit statuses. Runners are immutable and safe
// to use from any thread; run() blocks until the command has ended. The
// text functions are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace molvex::systemd {

// Where distributions install systemctl, in the order they are looked at.
inline constexpr const char* kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};

// Each stream of a command is kept up to this many bytes.
inline constexpr size_t kOutputLimit = 256 << 10;

class Runner {
 public:
  virtual ~Runner() = default;

  // True when the command exists here as an executable regular file (after
  // following symbolic links). Looked at on every call.
  virtual bool available() const = 0;

  // Runs "systemctl --user" with args after it. A command that ran gives
  // its ProcessResult, whatever its exit status. Errors: the start failure,
  // or the context's error after the command was killed.
  virtual Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const = 0;

  virtual const std::string& path() const = 0;
};

// path must be absolute; it is never looked up in PATH.
std::shared_ptr<const Runner> newRunner(std::string path);

// The first of kSystemctlPaths that is an executable file; empty when none.
std::string findSystemctl();

// True when "systemctl --user is-system-running" reaches a user manager
// within ctx (whatever state it reports, as long as it is one of a manager
// that runs units).
bool userManagerAnswers(const Context& ctx, const Runner& runner);

// The user's own unit folder: "$XDG_CONFIG_HOME/systemd/user" when that
// variable is set and absolute, else "<home>/.config/systemd/user".
std::string userUnitFolder(std::string_view home);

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
