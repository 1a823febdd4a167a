// The archive scheduler of the window process and the sync's summary.
#include "storage/archive_sync.h"

#include "storage/archive_service.h"
#include "storage/detail/core.h"
#include "storage/startup_pass.h"

namespace molvex::storage {

json::Value toJSON(const ArchiveSyncSummary& s) {
  return json::Object{{"seen", s.Seen}, {"imported", s.Imported}, {"failed", s.Failed}};
}

void runScheduler(const Context& ctx, App& app, std::chrono::milliseconds interval) {
  StartupPass& startup = coreOf(app).startup;
  FinishStartupPass started{startup};
  if (app.edition() == "backup") return;
  const Clock& clock = *coreOf(app).c.clock;
  SteadyTime nextTick = clock.steadyNow() + interval;
  ArchiveService archive(app);
  WakeChannel& wake = coreOf(app).archiveWake;
  while (!ctx.done()) {
    auto s = app.GetSettings();
    bool sync = s && s->ArchiveEnabled && !s->ArchiveServer.empty() && s->ArchiveKeyStored &&
                !archive.archiveScheduleEnabled(ctx);
    // The job is as this pass leaves it: the page may look now.
    startup.finish();
    if (sync) (void)archive.SyncArchive(ctx);
    if (ctx.done()) break;
    // Like a ticker: a tick missed during a long pass fires once, at once.
    SteadyTime now = clock.steadyNow();
    if (now >= nextTick) {
      while (nextTick <= now) nextTick += interval;
      continue;
    }
    wake.wait(ctx, clock, nextTick);
    now = clock.steadyNow();
    while (nextTick <= now) nextTick += interval;
  }
}

}  // namespace molvex::storage
