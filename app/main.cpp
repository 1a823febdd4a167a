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
