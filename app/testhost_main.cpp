// The page test host program: one edition's services over loopback HTTP.
//   MolvexPageTestHost <edition> <absolute profile folder>
// Prints {"origin": ..., "token": ...} as one line on standard output once
// it listens, and runs until SIGINT, SIGTERM or SIGHUP. The storage service
// is the real one with the profile folder as its root; only its secrets stay
// in memory and its folder opening is recorded, so page tests touch neither
// the user's keychain nor the desktop.
#include <csignal>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "dialogs.h"
#include "fakes/fake_keychain.h"
#include "fakes/no_scheduler.h"
#include "fakes/recording_opener.h"
#include "pelorin/desktop/desktop_updates.h"
#include "platform/testhost/testhost.h"
#include "services.h"
#include "startup.h"

int main(int argc, char** argv) {
  using namespace molvex;
  if (argc != 3 || argv[2][0] != '/') {
    logLine("использование: MolvexPageTestHost <archive|backup|pelorin> <абсолютная папка профиля>");
    return 2;
  }
  ignoreBrokenPipes();
  // Signals wait for sigwait below, not in a random thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto edition = app::chooseEdition(argv[1]);
  if (!edition) {
    logLine(edition.error().text());
    return 1;
  }
  const std::string profile = argv[2];
  const std::string var((*edition)->profileVar);
  auto base = app::processEnv();
  auto folders = app::resolveFolders(**edition, [&](const char* name) -> std::optional<std::string> {
    if (var == name) return profile;
    return base(name);
  });
  if (!folders) {
    logLine(folders.error().text());
    return 1;
  }
  // The folder is the storage service's own root, as a worker's --profile,
  // so a test finds "settings.json" right in it.
  folders->storageRoot = profile;

  testhost::Server* host = nullptr;
  const app::Dialogs dialogs =
      app::makeDialogs([&host](const Context& ctx, const shell::FileDialog& d) { return host->fileDialog(ctx, d); });
  storage::Collaborators peers;
  peers.keychain = std::make_shared<FakeKeychain>();
  peers.opener = std::make_shared<RecordingOpener>();
  // Pages toggle background jobs; the machine's scheduler is never touched.
  peers.agents = molvex::test::noSchedulerAgents();
  auto services = app::buildServices(**edition, *folders, dialogs, std::move(peers));
  if (!services) {
    logLine(services.error().text());
    return 1;
  }
  if ((*services)->desktop)
    pelorin::StartUpdates(*(*services)->desktop, std::string(app::kSyncVersion), [] { std::raise(SIGTERM); });
  auto server = testhost::Server::start(&(*services)->bindings);
  if (!server) {
    logLine(server.error().text());
    return 1;
  }
  host = server->get();
  const std::string hello = json::compact(json::Object{{"origin", host->origin()}, {"token", host->token()}});
  std::printf("%s\n", hello.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server->reset();
  if ((*services)->desktop) (*services)->desktop->Close();
  return 0;
}
