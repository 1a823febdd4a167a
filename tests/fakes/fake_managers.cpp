/*
 * Answers service-manager commands in memory, while reading and changing real files in a test's
 * folder. A call enters run(), which logs it, picks a scripted rule by verb and count, sits out a
 * freeze, and then returns either a scripted result, gone(), or what the subclass's handle()
 * answers. The launchd half maps labels to the file content they were loaded from; the systemd
 * half keeps the units last read apart from the timers running. One mutex, mu_, guards the script,
 * the log and both kinds of state, so handle() and startSession() count on their caller holding
 * it.
 */
#include "fakes/fake_managers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace molvex::test {

namespace {

// An empty file gives an empty string; nullopt means only that the file could not be opened, and
// callers rely on that difference.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ProcessResult exited(int status, std::string out = "", std::string err = "") {
  ProcessResult r;
  r.exitCode = status;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Skips leading options, so {"--user", "enable", "--now", "x.timer"} gives "enable". Without any
// plain argument the verb is empty.
std::string verbOf(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!a.starts_with("-")) return a;
  return "";
}

// The last argument that is no option: the unit or target a call is about.
std::string objectOf(const std::vector<std::string>& args) {
  // Runs from the last index down to 1 and never looks at index 0, so a lone verb gives "". In
  // {"--user", "stop", "x.timer"} index 2 is taken at once.
  for (size_t i = args.size(); i-- > 1;)
    if (!args[i].starts_with("-")) return args[i];
  return "";
}

bool hasOption(const std::vector<std::string>& args, const std::string& option) {
  for (const auto& a : args)
    if (a == option) return true;
  return false;
}

}  // namespace

// Holds mu_ from the log entry to the result, except while waiting, so calls do their work one at
// a time. The call is logged before any rule applies: calls that hang, fail or meet a dead manager
// show up in calls() too.
Result<ProcessResult> ScriptedManager::run(const Context& ctx, const std::vector<std::string>& args) const {
  std::unique_lock lock(mu_);
  calls_.push_back(args);
  const std::string verb = verbOf(args);
  // Counted per verb and starting at 1, to match the rule's call number.
  const int n = ++counts_[verb];
  const ManagerRule* rule = nullptr;
  // The first rule that fits wins, so a rule for one particular call must stand before a rule with
  // call 0 for the same verb.
  for (const auto& r : rules_)
    if (r.verb == verb && (r.call == 0 || r.call == n)) {
      rule = &r;
      break;
    }
  // Waits until released() holds or the caller's context ends, whichever is seen first.
  auto waitForEnd = [&](auto&& released) -> std::optional<Error> {
    while (!released()) {
      if (auto end = ctx.err()) return end;
      // Gives up mu_ while sleeping, which lets thaw() and other calls in. The 10 ms limit is
      // needed because the end of a context does not notify cv_; it is noticed on the next round.
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return std::nullopt;
  };
  // Set before the checks below, so the call that carries the rule is itself the first to find the
  // manager dead or frozen.
  if (rule && rule->action == ManagerRule::Die) dead_ = true;
  if (rule && rule->action == ManagerRule::Freeze) frozen_ = true;
  if (rule && rule->action == ManagerRule::Hang) {
    // The condition never holds, so this returns only with the context's error, and dereferencing
    // end is valid.
    auto end = waitForEnd([] { return false; });
    return fail(*end);
  }
  // A frozen manager leaves its callers waiting; a call cut off meanwhile
  // is lost with its command.
  if (auto end = waitForEnd([&] { return !frozen_; })) return fail(*end);
  if (dead_) return gone();
  if (rule && rule->action == ManagerRule::Exit) return exited(rule->status, "", rule->err);
  if (rule && rule->action == ManagerRule::Signal) {
    ProcessResult r;
    r.signal = 9;
    return r;
  }
  ProcessResult r = handle(args);
  // The state change made by handle() stays; only the status and the error text are replaced, and
  // the output is kept.
  if (rule && rule->action == ManagerRule::ExitAfter) {
    r.exitCode = rule->status;
    r.err = rule->err;
  }
  return r;
}

// Counting starts over with the new rules: call = 1 means the first call after script(), whatever
// ran earlier.
void ScriptedManager::script(std::vector<ManagerRule> rules) {
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
  counts_.clear();
}

std::vector<std::vector<std::string>> ScriptedManager::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedManager::verbs() const {
  // Takes no lock here, since calls() takes mu_ itself and the mutex cannot be locked twice by one
  // thread.
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(verbOf(c));
  return out;
}

void ScriptedManager::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void ScriptedManager::kill() {
  std::lock_guard lock(mu_);
  dead_ = true;
  cv_.notify_all();
}

void ScriptedManager::freeze() {
  std::lock_guard lock(mu_);
  frozen_ = true;
}

void ScriptedManager::thaw() {
  std::lock_guard lock(mu_);
  frozen_ = false;
  cv_.notify_all();
}

// Drops the rules as well as the dead and frozen states, so an old Die rule cannot end the new
// session. The call log and the counts are kept.
void ScriptedManager::restart() {
  std::lock_guard lock(mu_);
  dead_ = frozen_ = false;
  rules_.clear();
  startSession();
  cv_.notify_all();
}

bool ScriptedManager::running() const {
  std::lock_guard lock(mu_);
  return !dead_ && !frozen_;
}

// launchd

FakeLaunchd::FakeLaunchd(std::string home, unsigned uid)
    : ScriptedManager("/fake/launchctl"),
      folder_(home + "/Library/LaunchAgents"),
      domain_("gui/" + std::to_string(uid)) {}

bool FakeLaunchd::loaded(const std::string& label) const {
  std::lock_guard lock(mu_);
  return loaded_.contains(label);
}

std::string FakeLaunchd::loadedDefinition(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto at = loaded_.find(label);
  // An unknown label gives "", the same as a label loaded from an empty file; loaded() tells the
  // two apart.
  return at == loaded_.end() ? "" : at->second;
}

// Leaves the disk alone, so a test can have launchd hold a definition that differs from the file.
void FakeLaunchd::setLoaded(const std::string& label, const std::string& definition) {
  std::lock_guard lock(mu_);
  loaded_[label] = definition;
}

ProcessResult FakeLaunchd::handle(const std::vector<std::string>& args) const {
  const std::string verb = args.empty() ? "" : args[0];
  // Cuts the domain off a service target: with uid 501, "gui/501/a" gives "a". A target in another
  // domain gives nullopt.
  auto label = [&](const std::string& target) -> std::optional<std::string> {
    if (!target.starts_with(domain_ + "/")) return std::nullopt;
    return target.substr(domain_.size() + 1);
  };
  if (verb == "print" && args.size() == 2) {
    auto l = label(args[1]);
    if (l && loaded_.contains(*l)) return exited(0, args[1] + " = {\n\tstate = waiting\n}\n");
    return exited(113, "", "Could not find service in domain for user gui\n");
  }
  // Accepts any label of the domain, loaded or not, and changes no state.
  if (verb == "enable" && args.size() == 2 && label(args[1])) return exited(0);
  if (verb == "bootstrap" && args.size() == 3 && args[1] == domain_) {
    const std::string name = std::filesystem::path(args[2]).filename().string();
    if (!name.ends_with(".plist")) return exited(5, "", "Bootstrap failed: 5: Input/output error\n");
    // The label comes from the file name and not from the content: "a.plist" loses its 6 last
    // characters and becomes "a".
    const std::string l = name.substr(0, name.size() - 6);
    // A loaded label keeps its old content until bootout; bootstrapping it again does not refresh
    // it.
    if (loaded_.contains(l)) return exited(37, "", "Bootstrap failed: 37: Operation already in progress\n");
    auto content = readWhole(args[2]);
    if (!content) return exited(5, "", "Bootstrap failed: 5: Input/output error\n");
    loaded_[l] = *content;
    return exited(0);
  }
  if (verb == "bootout" && args.size() == 2) {
    auto l = label(args[1]);
    if (!l || !loaded_.erase(*l)) return exited(3, "", "Boot-out failed: 3: No such process\n");
    return exited(0);
  }
  return exited(64, "", "Unrecognized subcommand\n");
}

ProcessResult FakeLaunchd::gone() const { return exited(5, "", "Could not find domain for user gui\n"); }

void FakeLaunchd::startSession() const {
  // At login launchd loads every property list of the folder.
  loaded_.clear();
  // With an error code the iterator of a missing folder is simply empty, and the session starts
  // with nothing loaded.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".plist") || name.starts_with(".")) continue;
    if (auto content = readWhole(e.path().string())) loaded_[name.substr(0, name.size() - 6)] = *content;
  }
}

// systemd

FakeSystemd::FakeSystemd(std::string unitFolder) : ScriptedManager("/fake/systemctl"), folder_(std::move(unitFolder)) {}

bool FakeSystemd::active(const std::string& timer) const {
  std::lock_guard lock(mu_);
  return active_.contains(timer);
}

std::string FakeSystemd::activeDefinition(const std::string& timer) const {
  std::lock_guard lock(mu_);
  auto at = active_.find(timer);
  return at == active_.end() ? "" : at->second;
}

std::optional<std::string> FakeSystemd::knownUnit(const std::string& unit) const {
  std::lock_guard lock(mu_);
  auto at = units_.find(unit);
  if (at == units_.end()) return std::nullopt;
  return at->second;
}

void FakeSystemd::setActive(const std::string& timer) {
  std::lock_guard lock(mu_);
  // Reads the folder first so the timer starts from its present file. A timer without a file there
  // is left as it was.
  readUnits();
  if (auto at = units_.find(timer); at != units_.end()) active_[timer] = at->second;
}

void FakeSystemd::readUnits() const {
  // Rebuilt from nothing, so units whose files were deleted are forgotten. active_ is not touched:
  // a running timer keeps its old definition.
  units_.clear();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") || !(name.ends_with(".service") || name.ends_with(".timer"))) continue;
    if (auto content = readWhole(e.path().string())) units_[name] = *content;
  }
}

ProcessResult FakeSystemd::handle(const std::vector<std::string>& args) const {
  const std::string verb = verbOf(args);
  const std::string unit = objectOf(args);
  const std::string wants = folder_ + "/timers.target.wants";
  if (verb == "is-system-running") return exited(0, "running\n");
  if (verb == "is-active") return active_.contains(unit) ? exited(0, "active\n") : exited(3, "inactive\n");
  if (verb == "daemon-reload") {
    readUnits();
    return exited(0);
  }
  if (verb == "enable") {
    // Looks at the units as last read: a file written since then is unknown until daemon-reload,
    // and enable fails with status 1.
    auto known = units_.find(unit);
    if (known == units_.end()) return exited(1, "", "Failed to enable unit: Unit file " + unit + " does not exist.\n");
    if (known->second.find("WantedBy=timers.target") == std::string::npos)
      return exited(1, "", "Failed to enable unit: no [Install] section\n");
    ::mkdir(wants.c_str(), 0755);
    // Any old link is removed first, because symlink() fails on a name that exists; enabling twice
    // therefore works.
    const std::string link = wants + "/" + unit;
    ::unlink(link.c_str());
    if (::symlink((folder_ + "/" + unit).c_str(), link.c_str()) != 0)
      return exited(1, "", std::string("Failed to enable unit: ") + std::strerror(errno) + "\n");
    readUnits();  // enable reloads the manager
    // Comes after readUnits(), so the timer starts with the content now on disk and not with what
    // an earlier reload saw.
    if (hasOption(args, "--now")) active_[unit] = units_[unit];
    return exited(0);
  }
  if (verb == "disable") {
    const std::string link = wants + "/" + unit;
    // A link that is already missing counts as success, so disable can be repeated.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return exited(1, "", std::string("Failed to disable unit: ") + std::strerror(errno) + "\n");
    // With "--no-reload" the units stay as last read, even if their files have changed or gone.
    if (!hasOption(args, "--no-reload")) readUnits();
    if (hasOption(args, "--now")) active_.erase(unit);
    return exited(0);
  }
  if (verb == "stop") {
    active_.erase(unit);
    return exited(0);
  }
  return exited(1, "", "Unknown command verb " + verb + ".\n");
}

ProcessResult FakeSystemd::gone() const {
  return exited(1, "", "Failed to connect to bus: No such file or directory\n");
}

void FakeSystemd::startSession() const {
  // A new manager reads the folder and starts every timer whose link is
  // there.
  readUnits();
  active_.clear();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_ + "/timers.target.wants", ec)) {
    // The link's name is looked up among the units just read, which is why readUnits() runs first.
    // exists() follows the link, so one whose target is gone starts nothing.
    const std::string name = e.path().filename().string();
    if (auto at = units_.find(name); at != units_.end() && std::filesystem::exists(e.path(), ec))
      active_[name] = at->second;
  }
}

}  // namespace molvex::test
