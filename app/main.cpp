// The process entry: run, and on an error its text in the standard log and
// exit status 1.
#include <exception>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "edition.h"
#include "platform/stopsignal/stopsignal.h"
#include "run.h"
#include "selfupdate/installer.h"

namespace {

// The stop handlers as soon as the program's libraries are in place and
// before any of them initialises itself (the executable's pre-initialisers
// run first): a stop signal while the process still starts asks it to stop
// rather than ending it. install() needs only the C library here.
void installStopSignalsEarly(int, char**, char**) { (void)molvex::stopsignal::install(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kStopSignalsEarly)(int, char**,
                                                                              char**) = installStopSignalsEarly;

}  // namespace

int main(int argc, char** argv) {
  // The update helper's word to the version it started is taken out of the
  // environment before any thread exists: no child inherits it, and the
  // window's libraries never see the environment change under them.
  molvex::selfupdate::keepInstallResult();
  // Before any other work: from here on SIGINT, SIGTERM and SIGHUP only ask
  // to stop.
  if (auto r = molvex::stopsignal::install(); !r) {
    molvex::logLine(r.error().text());
    return 1;
  }
  // A child that stopped reading (the update helper, a tool) is an error
  // of that write, not the end of this program.
  molvex::ignoreBrokenPipes();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    auto r = molvex::app::run(molvex::app::kBuildEdition, args);
    if (!r) {
      molvex::logLine(r.error().text());
      return 1;
    }
  } catch (const std::exception& e) {
    molvex::logLine(std::string("внутренняя ошибка приложения: ") + e.what());
    return 1;
  }
  return 0;
}
