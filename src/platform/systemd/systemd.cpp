#include "platform/systemd/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path.h"

namespace molvex::systemd {

namespace {

bool isExecutableFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

class ProcessRunner final : public Runner {
 public:
  explicit ProcessRunner(std::string path) : path_(std::move(path)) {}

  bool available() const override { return isExecutableFile(path_); }

  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override {
    // A relative name would be searched in PATH by the process layer.
    if (path_.empty() || path_.front() != '/')
      return fail("путь к системной команде должен быть абсолютным", ErrorKind::Invalid);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(path_);
    argv.push_back("--user");
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(ctx, argv, {.outputLimit = kOutputLimit});
  }

  const std::string& path() const override { return path_; }

 private:
  std::string path_;
};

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

std::shared_ptr<const Runner> newRunner(std::string path) { return std::make_shared<ProcessRunner>(std::move(path)); }

std::string findSystemctl() {
  for (const char* p : kSystemctlPaths)
    if (isExecutableFile(p)) return p;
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
