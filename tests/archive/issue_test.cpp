// Issue to recipients: the request's checks, the preparation with its
// journal record and every roll-back, closing once with idempotent repeats,
// two processes closing one issue, a wait for the revision lock held by
// util-linux flock, and a crash between the started record and the
// publication.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "archive/detail/codec.h"
#include "archive/detail/issue.h"
#include "archive/detail/record.h"
#include "base/path.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "platform/fs/fs.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;
using Kinds = std::vector<std::string>;

std::string fixture(const std::string& kind) { return test::issueFixture(kind); }

// The padding is deliberate: records must hold the trimmed texts. No list of documents means the
// whole package, which is not the same as an empty list.
const IssueRequest kWhole{"  ООО «Заказчик»  ", " письмо № 5 ", std::nullopt};

// Each test starts with the valid package imported and an empty folder for issued files outside
// the archive. A new Store is made for each call, so the calls share the folders on disk and not
// an object.
class IssueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::mkdirs(out());
    auto e = store().import(fixture("valid"));
    ASSERT_TRUE(e) << e.error().text();
    entry_ = *e;
  }
  std::string root() const { return dir_.file("root"); }
  std::string out() const { return dir_.file("out"); }
  // Holds the issue records and their outcomes. The import event is not among these files, though
  // events() lists it.
  std::string journal() const { return root() + "/events"; }
  Store store() const { return Store{root(), ""}; }
  const std::string& id() const { return entry_.ID; }

  // The error_code form yields nothing for a missing folder, so a comparison with Kinds{} also
  // holds before the folder exists. Sorted because directory_iterator gives no fixed order.
  std::vector<std::string> listing(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(dir, ec)) names.push_back(d.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // An issue owns two names made from its ID: this record, rewritten from pending to prepared, and
  // the outcome file, which is written when the issue is closed.
  std::string issueFile(const std::string& issueID) const { return journal() + "/" + issueRecordName(issueID); }
  std::string outcomeFile(const std::string& issueID) const { return journal() + "/" + outcomeRecordName(issueID); }
  Event readEvent(const std::string& file) const {
    Event e;
    EXPECT_TRUE(decode(readJSONFile(file).value(), e, false));
    return e;
  }
  IssueResult prepared(const std::string& name = "issued.zip", const IssueRequest& r = kWhole) {
    auto issued = store().prepareIssue(id(), out() + "/" + name, r, "ivanova");
    EXPECT_TRUE(issued) << issued.error().text();
    return issued ? *issued : IssueResult{};
  }

  molvex::test::TempDir dir_;
  Entry entry_;
};

TEST(IssueRequestTest, Normalize) {
  auto n = kWhole.normalize();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->Recipient, "ООО «Заказчик»");
  EXPECT_EQ(n->Basis, "письмо № 5");
  EXPECT_EQ(n->Documents, std::nullopt);
  // 200 letters of two bytes each make 400 bytes in UTF-8, so the limit counts characters and not
  // bytes. The spaces added below are trimmed before counting; one letter more is refused.
  std::string r200;
  for (int i = 0; i < 200; ++i) r200 += "я";
  std::string b500(500, 'b');
  EXPECT_TRUE((IssueRequest{" " + r200 + " ", b500, Kinds{"act", "protocol", "act"}}.normalize()));
  // Repeats are dropped and the kinds are put in a fixed order, so act, protocol, act becomes
  // protocol, act.
  EXPECT_EQ((IssueRequest{r200, "b", Kinds{"act", "protocol", "act"}}.normalize()->Documents),
            (Kinds{"protocol", "act"}));
  const char* recipient = "укажите получателя выдачи, до 200 символов";
  const char* basis = "укажите основание выдачи, до 500 символов";
  // Each row breaks one rule. An empty list of kinds is refused, while no list at all means
  // everything, and the capital in Protocol shows that kinds are matched exactly.
  struct Case {
    IssueRequest r;
    const char* want;
  } cases[] = {
      {{r200 + "я", "b", std::nullopt}, recipient},
      {{"a\tb", "b", std::nullopt}, recipient},
      {{"   ", "b", std::nullopt}, recipient},
      {{"a", b500 + "b", std::nullopt}, basis},
      {{"a", "", std::nullopt}, basis},
      {{"a", "b", Kinds{}}, "выберите хотя бы один вид документов для выдачи"},
      {{"a", "b", Kinds{"Protocol"}}, "указан неизвестный вид документа для выдачи"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.normalize().error().text(), c.want) << c.r.Recipient;
}

TEST_F(IssueTest, WholePackageIssue) {
  IssueResult r = prepared();
  EXPECT_EQ(r.Path, out() + "/issued.zip");
  ASSERT_EQ(r.IssueID.size(), 32u);
  EXPECT_EQ(r.IssueID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without local signatures the issued file is the stored package byte for byte.
  EXPECT_EQ(sha256Hex(readTestFile(r.Path)), readRecord(root() + "/packages", id())->PackageHash);
  EXPECT_EQ(listing(out()), Kinds{"issued.zip"});
  // One file, though two records were written: the prepared one takes the name of the started one.
  EXPECT_EQ(listing(journal()), Kinds{issueRecordName(r.IssueID)});

  const std::string text = readTestFile(issueFile(r.IssueID));
  // A whole issue leaves the field out of the JSON instead of writing an empty list.
  EXPECT_EQ(text.find("issueDocuments"), std::string::npos) << text;
  Event e = readEvent(issueFile(r.IssueID));
  EXPECT_EQ(e.Kind, "issue_prepared");
  EXPECT_EQ(e.Detail, "12/34-П, версия 2");
  EXPECT_EQ(e.IssueID, r.IssueID);
  EXPECT_EQ(e.EntryID, id());
  EXPECT_EQ(e.Recipient, "ООО «Заказчик»");
  EXPECT_EQ(e.Basis, "письмо № 5");
  EXPECT_EQ(e.Actor, "ivanova");
  EXPECT_EQ(e.FileName, "issued.zip");
  EXPECT_TRUE(e.IssueDocuments.empty());
  EXPECT_EQ(e.CloseBasis, "");
  auto events = store().events();
  ASSERT_TRUE(events) << events.error().text();
  // Newest first: the issue stands ahead of the import.
  EXPECT_EQ(events->front(), e);

  // With a local signature the file is the issued ZIP.
  auto card = store().signScan(id(), "scans/page2.pdf", std::string(40, 'B'), "Иванова", "", test::opensslSigner());
  ASSERT_TRUE(card) << card.error().text();
  IssueResult wrapped = prepared("wrapped.zip");
  json::Value report = test::zipReport(wrapped.Path);
  std::vector<std::string> names;
  for (const json::Value& x : report.find("entries")->asArray()) names.push_back(x.find("name")->asString());
  EXPECT_EQ(names, (Kinds{"original.zip", card->Path, "local-signatures.json"}));
}

TEST_F(IssueTest, DestinationTakenOrInsideTheArchive) {
  writeTestFile(out() + "/taken.zip", "someone's file");
  auto taken = store().prepareIssue(id(), out() + "/taken.zip", kWhole, "ivanova");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().text().starts_with("файл выдачи с таким именем уже есть, выберите другое имя: "))
      << taken.error().text();
  EXPECT_EQ(readTestFile(out() + "/taken.zip"), "someone's file");
  EXPECT_EQ(listing(out()), Kinds{"taken.zip"});
  EXPECT_EQ(listing(journal()), Kinds{});

  // A link from outside into the archive: the destination must be resolved before the check, as
  // its text alone does not begin with the root.
  ASSERT_EQ(::symlink(root().c_str(), dir_.file("linked").c_str()), 0);
  for (const std::string& dest : {root() + "/x.zip", root() + "/events/x.zip", dir_.file("linked") + "/x.zip"}) {
    // No issue has been prepared, so the journal folder does not exist yet. It is made here so
    // that the refusal is about the place and not about a missing folder.
    if (dest.find("/events/") != std::string::npos) test::mkdirs(journal());
    EXPECT_EQ(store().prepareIssue(id(), dest, kWhole, "ivanova").error().text(),
              "файл выдачи должен находиться вне каталога архива")
        << dest;
  }
  EXPECT_EQ(listing(journal()), Kinds{});
  EXPECT_EQ(store().prepareIssue(id(), out() + "/x.zip", kWhole, " \t").error().text(),
            "не указан сотрудник, подготовивший выдачу");
}

TEST_F(IssueTest, PartialIssueRecordsItsKinds) {
  auto kinds = store().import(fixture("kinds"));
  ASSERT_TRUE(kinds) << kinds.error().text();
  IssueRequest r{"Заказчик", "договор", Kinds{"act", "protocol", "act"}};
  auto issued = store().prepareIssue(kinds->ID, out() + "/part.zip", r, "ivanova");
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_EQ(readEvent(issueFile(issued->IssueID)).IssueDocuments, (Kinds{"protocol", "act"}));
  json::Value report = test::zipReport(issued->Path);
  EXPECT_EQ(report.find("entries")->asArray().size(), 4u);

  // The request's own texts come unwrapped; a kind the package lacks is the
  // package's problem.
  EXPECT_EQ(store().prepareIssue(kinds->ID, out() + "/e.zip", {"a", "b", Kinds{}}, "x").error().text(),
            "выберите хотя бы один вид документов для выдачи");
  EXPECT_EQ(store().prepareIssue(kinds->ID, out() + "/e.zip", {"a", "b", Kinds{"Protocol"}}, "x").error().text(),
            "указан неизвестный вид документа для выдачи");
  auto noact = store().import(fixture("noact"));
  ASSERT_TRUE(noact) << noact.error().text();
  EXPECT_EQ(store().prepareIssue(noact->ID, out() + "/e.zip", {"a", "b", Kinds{"act"}}, "x").error().text(),
            "чтение архивного комплекта: в комплекте нет выбранных документов для выдачи");
  // The three refused attempts all aimed at e.zip; neither a file nor a record may be left of
  // them.
  EXPECT_EQ(listing(out()), Kinds{"part.zip"});
  EXPECT_EQ(listing(journal()), Kinds{issueRecordName(issued->IssueID)});
}

TEST_F(IssueTest, ClosingOnce) {
  IssueResult r = prepared();
  auto first = store().confirmIssue(r.IssueID, "petrov");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Kind, "issue_delivered");
  EXPECT_EQ(first->Actor, "petrov");
  EXPECT_EQ(first->Recipient, "ООО «Заказчик»");
  EXPECT_EQ(first->FileName, "issued.zip");
  // A repeat by someone else succeeds and changes nothing: the first actor and time stand.
  auto again = store().confirmIssue(r.IssueID, "sidorov");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);  // the same time and actor
  EXPECT_EQ(store().cancelIssue(r.IssueID, "ошибка", "petrov").error().text(),
            "выдача уже закрыта с другим результатом");
  // The file still holds the first outcome after the repeat and the refused cancellation.
  EXPECT_EQ(readEvent(outcomeFile(r.IssueID)), *first);

  IssueResult other = prepared("other.zip");
  auto cancelled = store().cancelIssue(other.IssueID, "  передумали ", "petrov");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->CloseBasis, "передумали");
  // The new reason is ignored, not refused: the result is the same, so the first cancellation is
  // returned.
  EXPECT_EQ(*store().cancelIssue(other.IssueID, "другая причина", "sidorov"), *cancelled);
  EXPECT_EQ(store().confirmIssue(other.IssueID, "petrov").error().text(), "выдача уже закрыта с другим результатом");
  EXPECT_TRUE(fs::exists(other.Path));  // closing never touches the file

  // This issue is already cancelled, yet a blank reason is refused: the request is checked before
  // the held outcome is returned.
  EXPECT_EQ(store().cancelIssue(other.IssueID, " ", "petrov").error().text(),
            "укажите причину отмены выдачи, до 500 символов");
  const char* who = "не удалось определить выдачу или сотрудника";
  // An ID of the wrong form is refused outright. The 32 letters a below have the right form, so
  // that call gets as far as looking for the record and fails on reading it.
  EXPECT_EQ(store().confirmIssue("xyz", "petrov").error().text(), who);
  EXPECT_EQ(store().confirmIssue(r.IssueID, "  ").error().text(), who);
  auto missing = store().confirmIssue(std::string(32, 'a'), "petrov");
  EXPECT_TRUE(missing.error().text().starts_with("чтение записи о подготовке выдачи: ")) << missing.error().text();

  auto events = store().events();
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_EQ(events->size(), 5u);  // import, two issues, two outcomes
}

TEST_F(IssueTest, StartedIssueCanOnlyBeCancelled) {
  IssueResult r = prepared();
  // Puts the record back into the state that a crash after the first write leaves, without needing
  // a crash.
  Event e = readEvent(issueFile(r.IssueID));
  e.Kind = "issue_pending";
  ASSERT_TRUE(saveIssueEvent(issueFile(r.IssueID), e));
  EXPECT_EQ(store().confirmIssue(r.IssueID, "petrov").error().text(),
            "подготовку файла выдачи нужно завершить до подтверждения передачи");
  // The refused confirmation must write no outcome, or the cancellation below would find the issue
  // closed.
  EXPECT_FALSE(fs::exists(outcomeFile(r.IssueID)));
  auto cancelled = store().cancelIssue(r.IssueID, "файл не создан", "petrov");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->Kind, "issue_cancelled");
}

TEST_F(IssueTest, JournalFileChecks) {
  // The first issue gets closed and the second stays open, which the move at the end depends on.
  IssueResult a = prepared("a.zip");
  IssueResult b = prepared("b.zip");
  ASSERT_TRUE(store().confirmIssue(a.IssueID, "petrov"));
  Event good = readEvent(issueFile(a.IssueID));
  const std::string name = issueRecordName(a.IssueID);
  EXPECT_TRUE(validEvent(name, good));
  // A row takes a valid record and spoils its content, its kind or the name it is checked under.
  // Prepared belongs to the record's name and cancelled to the outcome's; import and destroyed are
  // refused here.
  struct Case {
    const char* what;
    std::function<void(Event&)> change;
    std::string file;
  } cases[] = {
      {"export named as an issue", [](Event& e) { e = Event{.Kind = "export", .Detail = "d", .At = e.At}; }, name},
      {"no detail", [](Event& e) { e.Detail = ""; }, name},
      {"no time", [](Event& e) { e.At = std::nullopt; }, name},
      {"short id", [](Event& e) { e.IssueID.pop_back(); }, name},
      {"no entry", [](Event& e) { e.EntryID = ""; }, name},
      {"no actor", [](Event& e) { e.Actor = ""; }, name},
      {"no file name", [](Event& e) { e.FileName = ""; }, name},
      {"bad recipient", [](Event& e) { e.Recipient = "a\nb"; }, name},
      {"bad kind of document", [](Event& e) { e.IssueDocuments = {"scan"}; }, name},
      {"close basis on a prepared issue", [](Event& e) { e.CloseBasis = "x"; }, name},
      {"prepared under the outcome name", [](Event&) {}, outcomeRecordName(a.IssueID)},
      {"cancelled without a reason", [](Event& e) { e.Kind = "issue_cancelled"; }, outcomeRecordName(a.IssueID)},
      {"import kind", [](Event& e) { e.Kind = "import"; }, name},
      {"destroyed kind", [](Event& e) { e.Kind = "destroyed"; }, name},
  };
  for (const Case& c : cases) {
    Event e = good;
    c.change(e);
    EXPECT_FALSE(validEvent(c.file, e)) << c.what;
  }
  // Counterpart of the row without a reason: with one, the same record is valid under the outcome
  // name.
  Event cancelled = good;
  cancelled.Kind = "issue_cancelled";
  cancelled.CloseBasis = "причина";
  EXPECT_TRUE(validEvent(outcomeRecordName(a.IssueID), cancelled));
  EXPECT_TRUE(validEvent("event-anything.json", Event{.Kind = "export", .Detail = "d", .At = good.At}));

  // An outcome moved to another issue's name no longer matches its issue ID.
  ASSERT_EQ(::rename(outcomeFile(a.IssueID).c_str(), outcomeFile(b.IssueID).c_str()), 0);
  // The second issue had no outcome of its own, so the rename overwrote nothing; the file under
  // its name now carries the first issue's ID. One such file makes events() fail as a whole.
  EXPECT_EQ(store().events().error().text(), "некорректная запись журнала \"" + outcomeRecordName(b.IssueID) + "\"");
  // An outcome that is already there is read first, so the bad file is reported and the issue is
  // not taken as open.
  EXPECT_EQ(store().confirmIssue(b.IssueID, "petrov").error().text(), "некорректная запись о результате выдачи");
}

// Each failing write of a preparation, and what stays: nothing, except a
// started record beside a file that could not be removed.
TEST_F(IssueTest, RollBacks) {
  // call, nth and match pick the write to fail; prefix tells which stage must be reported. Renames
  // 1 and 2 onto event-issue- are the started and the prepared record.
  struct Cell {
    const char* name;
    fs::Call call;
    int nth;
    std::string match;
    const char* prefix;
  } cells[] = {
      {"started record", fs::Call::Rename, 1, "event-issue-", "подготовка записи о выдаче: "},
      {"copy instead of link", fs::Call::Write, 1, "/out/x.zip", "создание файла выдачи: "},
      {"prepared record", fs::Call::Rename, 2, "event-issue-", "сохранение записи о выдаче: "},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    molvex::test::FaultFileSystem faults;
    faults.failCall(c.call, c.nth, EIO, c.match);
    // Publication by a hard link writes no bytes to the destination. Failing the link with EXDEV,
    // as happens across filesystems, forces the copy whose write this row wants to break.
    if (c.call == fs::Call::Write) faults.failAlways(fs::Call::Link, EXDEV);
    Result<IssueResult> r;
    {
      fs::ScopedFileSystem scope(faults);
      r = store().prepareIssue(id(), out() + "/x.zip", kWhole, "ivanova");
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    EXPECT_EQ(listing(out()), Kinds{});
    EXPECT_EQ(listing(journal()), Kinds{});
  }

  // The published file cannot be removed after the second write failed:
  // both it and the started record stay, and the issue can be cancelled.
  molvex::test::FaultFileSystem faults;
  // The prepared record cannot be put in place and the published file cannot be taken back. The
  // started record then has to stay, or nothing in the journal would account for a file that is
  // already out.
  faults.failCall(fs::Call::Rename, 2, EIO, "event-issue-");
  faults.failAlways(fs::Call::Unlink, EACCES, "/out/x.zip");
  Result<IssueResult> r;
  {
    // Ends before the checks, so that the cancellation below writes through the real filesystem.
    fs::ScopedFileSystem scope(faults);
    r = store().prepareIssue(id(), out() + "/x.zip", kWhole, "ivanova");
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("сохранение записи о выдаче: ")) << r.error().text();
  EXPECT_EQ(listing(out()), Kinds{"x.zip"});
  auto events = store().events();
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->front().Kind, "issue_pending");
  EXPECT_TRUE(store().cancelIssue(events->front().IssueID, "файл не записан", "petrov"));
}

TEST_F(IssueTest, CrashBetweenStartAndPublication) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("MOLVEX_ARCHIVE_CRASH_AT", "issue-pending", 1);
    auto r = store().prepareIssue(id(), out() + "/x.zip", kWhole, "ivanova");
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that ran past the crash point would exit normally and fail here.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto events = store().events();
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 2u);
  const Event& started = events->front();
  EXPECT_EQ(started.Kind, "issue_pending");
  EXPECT_FALSE(fs::exists(out() + "/x.zip"));
  auto cancelled = store().cancelIssue(started.IssueID, "прервано", "petrov");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->Kind, "issue_cancelled");
}

TEST_F(IssueTest, PreparationWaitsForTheRevisionLock) {
  // The child starts before flock, so that it holds no copy of the pipe
  // that keeps flock's lock; it goes on once the lock is held.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    char b;
    // End of file lets the child go on: read returns 0 when the parent, the last holder, closes
    // the write end. Only an error gives exit code 4.
    if (::read(gate[0], &b, 1) < 0) ::_exit(4);
    auto r = store().prepareIssue(id(), out() + "/x.zip", kWhole, "ivanova");
    ::_exit(r ? 0 : 3);
  }
  ::close(gate[0]);
  // Another process takes the lock file that the archive uses for this revision. The gate is
  // opened only afterwards, so the child cannot get in first.
  auto holder = std::make_unique<test::OutsideLock>(root() + "/locks/" + id() + ".lock");
  ::close(gate[1]);
  // Nothing is staged while the lock is held elsewhere.
  ::usleep(300'000);
  int status = 0;
  // The pause gives a child that ignored the lock time to show itself. One that is merely slow
  // passes too, so timing alone cannot fail this check.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  EXPECT_EQ(listing(out()), Kinds{});
  EXPECT_EQ(listing(journal()), Kinds{});
  holder.reset();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(listing(out()), Kinds{"x.zip"});
}

TEST_F(IssueTest, TwoProcessesCloseOneIssue) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Names differ by round because the archive and the issued files are kept between rounds, and
    // a taken name would be refused.
    IssueResult r = prepared("round" + std::to_string(round) + ".zip");
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        ::close(gate[1]);
        char b;
        if (::read(gate[0], &b, 1) < 0) ::_exit(4);  // returns when the parent closes its end
        auto e = i == 0 ? store().confirmIssue(r.IssueID, "petrov") : store().cancelIssue(r.IssueID, "нет", "sidorov");
        // Exit code 0 means that this child closed the issue, 1 that the other had closed it
        // first, 3 any other failure.
        if (e) ::_exit(0);
        ::_exit(e.error().text() == "выдача уже закрыта с другим результатом" ? 1 : 3);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int exits[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      exits[i] = WEXITSTATUS(status);
    }
    // With these exit codes a sum of 1 is possible only as 0 + 1: one winner and one proper
    // refusal. Two winners give 0, two refusals 2, and codes 3 and 4 go beyond.
    ASSERT_EQ(exits[0] + exits[1], 1) << exits[0] << " " << exits[1];
    Event outcome = readEvent(outcomeFile(r.IssueID));
    EXPECT_EQ(outcome.Kind, exits[0] == 0 ? "issue_delivered" : "issue_cancelled");
    size_t outcomes = 0;
    for (const std::string& n : listing(journal())) outcomes += n == outcomeRecordName(r.IssueID);
    EXPECT_EQ(outcomes, 1u);
    // Neither child may leave a file with this prefix behind, the loser included; finished records
    // begin with event- and no dot.
    for (const std::string& n : listing(journal())) EXPECT_FALSE(n.starts_with(".event-")) << n;
  }
}

}  // namespace
}  // namespace molvex::archive
