/*
 * Finds out how the user's systemd manager can be reached, edits enable links directly on disk,
 * and turns paths and free text into unit-file syntax. A reachability question first picks a route
 * from the environment and the sockets present, and runs busctl only when that route is the user
 * bus. Link changes compare with the present link first, then replace it by a rename, so a reader
 * finds the old link or the new one. Command lines are built from one quoting helper, whose
 * treatment of "$" depends on whether the text is the executable or an argument. Nothing is cached
 * here: the environment is read again on each call.
 */
#include "platform/systemd/systemd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "platform/fs/fs.h"
#include "platform/fs/layer.h"

namespace molvex::systemd {

namespace {

// With doubleDollar, the text 5%"$x is appended as "5%%\"$$x"; without it the "$" stays single, as
// fits the executable's own path.
void appendQuoted(std::string& out, std::string_view arg, bool doubleDollar) {
  out += '"';
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += doubleDollar ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

}  // namespace

std::shared_ptr<const Runner> newRunner(std::string path) { return command::newRunner(std::move(path), {"--user"}); }

std::string findSystemctl() {
  for (const char* p : kSystemctlPaths)
    if (command::isExecutableFile(p)) return p;
  return "";
}

namespace {

bool isSocket(const std::string& path) {
  // lstat does not follow links, so a symbolic link to a socket does not count as one.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// $XDG_RUNTIME_DIR when it is absolute, cleaned; empty otherwise.
std::string runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return "";
  return path::clean(runtime);
}

}  // namespace

Route managerRoute() {
  const std::string runtime = runtimeFolder();
  if (!runtime.empty() && isSocket(path::join({runtime, "systemd", "private"}))) return Route::PrivateSocket;
  // An address that is set but empty counts as unset, and the bus socket below still gets its
  // chance.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && bus[0] != '\0') return Route::UserBus;
  if (!runtime.empty() && isSocket(path::join({runtime, "bus"}))) return Route::UserBus;
  return Route::None;
}

std::shared_ptr<const Runner> newBusRunner(std::string path) { return command::newRunner(std::move(path), {"--user"}); }

std::string findBusctl() {
  for (const char* p : kBusctlPaths)
    if (command::isExecutableFile(p)) return p;
  return "";
}

Result<bool> userManagerReachable(const Context& ctx, const Runner& busctl) {
  switch (managerRoute()) {
    case Route::PrivateSocket:
      return true;
    case Route::None:
      return false;
    case Route::UserBus:
      break;
  }
  if (!busctl.available()) return false;
  auto asked = busctl.run(ctx, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", "s", "org.freedesktop.systemd1"});
  // Late is not absent: a bus that has not answered in time fails this
  // question only.
  if (auto end = ctx.err()) return fail(*end);
  if (!asked || !asked->success()) return false;
  // busctl prints the reply's type before its value, "b true" or "b false"; comparing the start
  // leaves the line end out of it.
  return asked->out.starts_with("b true");
}

Result<bool> userManagerReachable(const Context& ctx) {
  const std::string busctl = findBusctl();
  // A missing busctl is no early "no": over the private socket the answer is still yes, so a
  // runner is made from the first listed path and the route decides.
  return userManagerReachable(ctx, *newBusRunner(busctl.empty() ? kBusctlPaths[0] : busctl));
}

std::string userUnitFolder(std::string_view home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return path::join({path::clean(config), "systemd", "user"});
  return path::join({std::string(home), ".config", "systemd", "user"});
}

std::string wantsLink(std::string_view unitFolder, std::string_view target, std::string_view unit) {
  return path::join({std::string(unitFolder), std::string(target) + ".wants", std::string(unit)});
}

Result<std::optional<std::string>> readEnableLink(const std::string& path) {
  auto target = fs::current().readLink(path);
  if (target) return std::optional<std::string>(std::move(*target));
  const int err = target.error().sysErrno();
  // ENOENT also covers a missing .wants folder, so a target without one reads as "no link" rather
  // than as an error.
  if (err == ENOENT) return std::optional<std::string>();
  return fail(Error::fromErrno("чтение ссылки включения " + path, err));
}

Result<void> putEnableLink(const std::string& path, const std::optional<std::string>& target) {
  if (!target) {
    auto removed = fs::removeFile(path);
    if (!removed) return fail(Error::fromErrno("удаление ссылки включения " + path, removed.error().sysErrno()));
    return {};
  }
  fs::FileSystem& fs = fs::current();
  auto current = readEnableLink(path);
  // A failed read is not returned: whatever stands at path, a plain file for instance, is left to
  // the rename below.
  if (current && *current == target) return {};
  const auto writeError = [&](const Error& e) {
    return fail(Error::fromErrno("запись ссылки включения " + path, e.sysErrno()));
  };
  if (auto made = fs.makeFolder(path::dir(path), 0700); !made && made.error().sysErrno() != EEXIST)
    return writeError(made.error());
  // A fresh name first, then renamed over the old link in one step.
  const std::string fresh = path + ".molvex-link";
  (void)fs.unlink(fresh);
  // symlink refuses a name that exists, so a leftover of an interrupted run has to be unlinked
  // first.
  if (auto made = fs.symlink(*target, fresh); !made) return writeError(made.error());
  if (auto renamed = fs.rename(fresh, path); !renamed) {
    (void)fs.unlink(fresh);
    return writeError(renamed.error());
  }
  // Flushed as every record renamed into place is, so a power cut keeps it.
  if (auto synced = fs.syncFolder(path::dir(path)); !synced) return writeError(synced.error());
  return {};
}

std::string quoteArgument(std::string_view arg) {
  std::string out;
  appendQuoted(out, arg, true);
  return out;
}

bool executableAccepted(std::string_view path) {
  // The char must be unsigned: where plain char is signed, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and get every non-ASCII path refused.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

std::string commandLine(std::string_view executable, const std::vector<std::string>& args) {
  std::string out;
  if (executableAccepted(executable)) {
    appendQuoted(out, executable, false);
  } else {
    // The path /opt/a"b gives /usr/bin/nice -n 0 "/opt/a\"b"; an adjustment of 0 keeps the
    // priority, and the path, now an argument, needs its "$" doubled.
    out += kNicePath;
    out += " -n 0 ";
    appendQuoted(out, executable, true);
  }
  for (const auto& a : args) {
    // An empty argument still comes out as "", so the program's argument count is kept.
    out += ' ';
    appendQuoted(out, a, true);
  }
  return out;
}

std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      // A raw line break would end the value in the unit file. "\r\n" becomes two blanks.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace molvex::systemd
