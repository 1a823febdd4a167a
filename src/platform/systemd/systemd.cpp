#include "platform/systemd/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace molvex::systemd {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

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

bool userManagerAnswers(const Context& ctx, const Runner& runner) {
  if (!runner.available()) return false;
  auto r = runner.run(ctx, {"is-system-running"});
  if (!r) return false;
  // The command exits non-zero for every state but "running"; what counts
  // is that a manager answered. Without one it prints "offline".
  const std::string state = trimmed(r->out);
  return state == "running" || state == "degraded" || state == "starting" || state == "initializing" ||
         state == "maintenance";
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
  // Unit names and folders are far shorter; a longer target is not ours.
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::fromErrno("чтение ссылки включения " + path, errno));
  }
  if (static_cast<size_t>(n) == sizeof buf)
    return fail(Error::fromErrno("чтение ссылки включения " + path, ENAMETOOLONG));
  return std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

Result<void> putEnableLink(const std::string& path, const std::optional<std::string>& target) {
  if (!target) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(Error::fromErrno("удаление ссылки включения " + path, errno));
    return {};
  }
  auto current = readEnableLink(path);
  if (current && *current == target) return {};
  const std::string folder = path::dir(path);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::fromErrno("запись ссылки включения " + path, errno));
  // A fresh name first, then renamed over the old link in one step.
  const std::string fresh = path + ".molvex-link";
  ::unlink(fresh.c_str());
  if (::symlink(target->c_str(), fresh.c_str()) != 0)
    return fail(Error::fromErrno("запись ссылки включения " + path, errno));
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return fail(Error::fromErrno("запись ссылки включения " + path, err));
  }
  return {};
}

std::string quoteArgument(std::string_view arg) {
  std::string out;
  appendQuoted(out, arg, true);
  return out;
}

bool executableAccepted(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

std::string commandLine(std::string_view executable, const std::vector<std::string>& args) {
  std::string out;
  if (executableAccepted(executable)) {
    appendQuoted(out, executable, false);
  } else {
    out += kNicePath;
    out += " -n 0 ";
    appendQuoted(out, executable, true);
  }
  for (const auto& a : args) {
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
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace molvex::systemd
