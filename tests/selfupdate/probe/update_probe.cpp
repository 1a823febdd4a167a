// A stand-in for the installed program in tests of the update hand-off. Run
// as "--molvex-install-update" it behaves as the file "update-probe-mode"
// beside the bundle says (first line the mode, second a refusal text):
//   accept   replies with no error and keeps its output open until killed
//   split    the same reply in two writes 300 ms apart
//   refuse   replies with the text of the second line
//   silent   reads the job and exits without a reply
//   sleep    reads the job and sleeps for ten minutes
// Before it replies it writes "update-probe-record" beside the bundle: its
// arguments, working folder, open descriptors, ids and the job it read.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "selfupdate/installer.h"

namespace {

// The folder that holds the bundle: the probe runs either as the bundle's
// executable (three levels down) or as a stage's helper copy (one down).
std::string besideBundle() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<size_t>(n));
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.ends_with("/Contents/MacOS")) dir = dir.substr(0, dir.rfind("/Contents/MacOS"));
  return dir.substr(0, dir.rfind('/'));
}

std::vector<std::string> openDescriptors() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    char target[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out.push_back(name + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")));
  }
  ::closedir(d);
  return out;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void writeAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> fds = openDescriptors();
  const std::string home = besideBundle();
  std::string mode, text;
  {
    std::ifstream in(home + "/update-probe-mode");
    std::getline(in, mode);
    std::getline(in, text);
  }
  const std::string job = readLine(0);

  std::ostringstream record;
  for (int i = 1; i < argc; ++i) record << "arg " << argv[i] << "\n";
  char cwd[PATH_MAX];
  record << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  for (const std::string& fd : fds) record << "fd " << fd << "\n";
  record << "pid " << ::getpid() << "\nppid " << ::getppid() << "\njob " << job;
  {
    const std::string tmp = home + "/update-probe-record.tmp";
    std::ofstream(tmp) << record.str();
    ::rename(tmp.c_str(), (home + "/update-probe-record").c_str());
  }

  using molvex::selfupdate::encodeInstallerReply;
  if (mode == "accept" || mode == "split") {
    const std::string reply = encodeInstallerReply({});
    if (mode == "split") {
      writeAll(reply.substr(0, 4));
      ::usleep(300'000);
      writeAll(reply.substr(4, reply.size() - 5));
    } else {
      writeAll(reply);
    }
    // The output stays open: the application must not wait for its end.
    ::sleep(600);
    return 0;
  }
  if (mode == "refuse") {
    writeAll(encodeInstallerReply({text}));
    return 0;
  }
  if (mode == "sleep") ::sleep(600);
  return 0;
}
