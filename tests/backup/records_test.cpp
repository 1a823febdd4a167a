/*
 * Checks the backup records as plain values, with no server and no files. The tests build
 * DatabaseBackup, BackupResult and BackupProgress by hand, then follow them through validation
 * into a RequiredDump, comparison, JSON and the warning text. The last test follows progress
 * instead: a Context carries the callback, and a wrapped reader calls it as bytes pass.
 */
#include "backup/records.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/piece_reader.h"

namespace molvex::backup {
namespace {

TEST(Records, RequiredPaths) {
  // Wraps the record in an optional, so these rows and the std::nullopt rows share one field type.
  auto dump = [](std::string status, std::optional<int64_t> at, std::optional<std::vector<std::string>> paths) {
    return std::optional<DatabaseBackup>(DatabaseBackup{status, at, paths});
  };
  std::vector<std::string> bd = {"BD/a.dump", "BD/b.dump"};
  // With `fresh` set, a complete "reused" record is refused, while without it even "stale" passes.
  // "missing" is accepted with neither date nor paths and gives an empty set; a date beside it is
  // refused.
  struct Case {
    std::optional<DatabaseBackup> d;
    bool fresh;
    std::string err;  // empty: accepted
    size_t n = 0;
  } cases[] = {
      {std::nullopt, false, "", 0},
      {std::nullopt, true, "сервер не подтвердил создание свежей копии БД"},
      {dump("reused", 5, bd), true, "сервер не подтвердил создание свежей копии БД"},
      {dump("fresh", 5, bd), true, "", 2},
      {dump("stale", 5, bd), false, "", 2},
      {dump("missing", std::nullopt, std::nullopt), false, "", 0},
      {dump("missing", 5, std::nullopt), false, "сервер не подтвердил состав копии БД"},
      {dump("reused", 0, bd), false, "сервер не подтвердил состав копии БД"},
      {dump("fresh", std::nullopt, bd), true, "сервер не подтвердил дату и состав свежей копии БД"},
      {dump("reused", 5, std::vector<std::string>{}), false, "сервер не подтвердил состав копии БД"},
      {dump("reused", 5, std::vector<std::string>{"BD/a", "BD/a"}), false, "сервер не подтвердил состав копии БД"},
      {dump("reused", 5, std::vector<std::string>{"db/a"}), false, "сервер не подтвердил состав копии БД"},
      {dump("reused", 5, std::vector<std::string>{"BD/../a"}), false, "сервер не подтвердил состав копии БД"},
      {dump("other", 5, bd), false, "сервер не подтвердил состав копии БД"},
  };
  for (const auto& c : cases) {
    auto got = requiredPaths(c.d, c.fresh);
    if (c.err.empty()) {
      // ASSERT leaves the whole test at the first wrong row, before `got->size()` could read a
      // result that holds an error.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.n);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // Two paths are required: after "BD/a.dump" one is still outstanding, so check() fails until
  // "BD/b.dump" is observed too.
  RequiredDump set = requiredPaths(dump("fresh", 5, bd), true).value();
  set.observe("BD/a.dump");
  EXPECT_EQ(set.check().error().text(), "в списке копирования отсутствуют обязательные файлы копии БД");
  set.observe("BD/b.dump");
  EXPECT_TRUE(set.check());
}

TEST(Records, MatchesAndJSON) {
  DatabaseBackup a{"fresh", 7, std::vector<std::string>{"BD/x"}};
  DatabaseBackup b = a;
  EXPECT_TRUE(matches(std::nullopt, std::nullopt));
  EXPECT_FALSE(matches(a, std::nullopt));
  EXPECT_TRUE(matches(a, b));
  // Status and paths still agree, so the missing date alone must break the match.
  b.createdAt.reset();
  EXPECT_FALSE(matches(a, b));
  // Absent optional fields are written as null, not left out; BackupProgress below does leave out
  // its unset byte counts.
  EXPECT_EQ(json::compact(toJSON(DatabaseBackup{"missing"})), R"({"status":"missing","createdAt":null,"paths":null})");
  BackupResult r{.files = 3, .downloaded = 2};
  EXPECT_EQ(json::compact(toJSON(r)), R"({"files":3,"downloaded":2,"unverifiedFiles":0})");
  EXPECT_EQ(json::compact(toJSON(BackupProgress{.stage = "planning", .total = 4})),
            R"({"stage":"planning","total":4})");
  // The key is "Status" with a capital, yet the record must still equal `a`: the parser accepts
  // that spelling.
  auto parsed = databaseBackupFromJSON(json::parse(R"({"Status":"fresh","createdAt":7,"paths":["BD/x"]})").value());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(matches(*parsed, a));
}

TEST(Records, Warning) {
  BackupResult r;
  EXPECT_EQ(r.warning(), "Сервер не сообщил, есть ли копия БД и когда она создана.");
  // The empty braces give no path list at all, not an empty list. The warning depends here on the
  // status and the two counts.
  r.databaseBackup = DatabaseBackup{"stale", 1, {}};
  r.portableFiles = 2;
  r.unverifiedFiles = 5;
  EXPECT_EQ(r.warning(),
            "Файлов с точкой в конце имени файла или папки: 2. Они сохранены отдельно. Инструкция по восстановлению в "
            "Molvex-Dotted-Names/RESTORE.txt. Не удалось создать свежую копию БД. Сервер использовал предыдущую "
            "копию. Без проверки по контрольной сумме: 5.");
  // Each sentence has its own condition; with a fresh copy and both counts zero, none is left.
  r.databaseBackup->status = "fresh";
  r.portableFiles = r.unverifiedFiles = 0;
  EXPECT_EQ(r.warning(), "");
}

using molvex::test::PieceReader;

TEST(Records, ProgressTravelsWithTheRunsContextOnly) {
  std::vector<BackupProgress> seen;
  PieceReader src("hello world");
  BackupProgress p{.stage = "downloadingList", .totalBytes = 11};
  const Context parent = Context::background();
  {
    // The callback holds `seen` by reference, so the vector is declared outside the block and
    // outlives the run's context.
    const Context run = withProgress(parent, [&](const BackupProgress& r) { seen.push_back(r); });
    // A child of the run's context, as every call inside the run makes.
    auto r = progressReader(run.withTimeout(std::chrono::hours(1)), p, src);
    char buf[4];
    // The read that returns 0 ends the loop and adds no report, hence four entries and not five.
    while (r->read(buf, sizeof buf).value() > 0) {
    }
    // A task beside the run with a context of its own reports nowhere.
    std::thread([&] { reportProgress(parent.withCancel(), BackupProgress{.stage = "elsewhere"}); }).join();
  }
  reportProgress(parent, BackupProgress{.stage = "after"});
  ASSERT_EQ(seen.size(), 4u);  // once at once, then 4 + 4 + 3 bytes
  EXPECT_EQ(seen[0].bytes, 0);
  EXPECT_EQ(seen[3].bytes, 11);
  // The reader counts in its own copy; the caller's record is only the starting point.
  EXPECT_EQ(p.bytes, 0);
  for (const auto& s : seen) EXPECT_EQ(s.stage, "downloadingList");
  // Without a reporter the source itself comes back.
  PieceReader other("x");
  // Comparing addresses shows that no wrapper was put around the source.
  EXPECT_EQ(progressReader(parent, p, other).get(), &other);
  Context ctx = Context::background().withCancel();
  ContextReader cr(ctx, other);
  // Cancelled after the reader was built and with "x" still unread, so the error can only come
  // from a check made at read time.
  ctx.cancel();
  char c;
  EXPECT_TRUE(cr.read(&c, 1).error().is(ErrCanceled));
}

}  // namespace
}  // namespace molvex::backup
