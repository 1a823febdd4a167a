// The archive edition's worker mode against the fake server: the whole
// road from the command line through the storage service to the pull.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "archive_server.h"
#include "archivepull/pull.h"
#include "base/process.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"
#include "molvex_test_exes.h"

namespace molvex::archivepull {
namespace {

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef MOLVEX_ARCHIVE_EXE
    // GTEST_SKIP returns from SetUp at once, so without the archive executable neither the rest of
    // this function nor the test body runs.
    GTEST_SKIP() << "no archive edition in this build";
#else
    exe = MOLVEX_ARCHIVE_EXE;
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0) << "build MolvexArchive first: " << exe;
#endif
    molvex::test::trustTestCA();
    ::setenv("LSAN_OPTIONS",
             ("suppressions=" + std::string(MOLVEX_SOURCE_DIR) + "/tests/platform/shell/lsan.supp").c_str(), 1);
    ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
    // The access code here equals the one the tests hand to server.setup, and the server address
    // is that of this fixture's own fake.
    molvex::test::writeTestFile(
        profile + "/settings.json",
        json::indented(json::Object{
            {"archiveEnabled", true}, {"archiveServer", server.server()}, {"archiveAccessCode", "code-1"}}));
  }

  ProcessResult runWorker() {
    auto r = runProcess(Context::background().withTimeout(std::chrono::minutes(5)),
                        {exe, "--worker", "archive", "--profile", profile});
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function with a result cannot
    // do.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ProcessResult{};
  }

  // Parses the record afresh on each call, so it shows the latest run. Text that is not a JSON
  // object gives an empty object, in which recordText finds no key and answers "".
  json::Object record() {
    auto v = json::parse(molvex::test::readTestFile(profile + "/jobs/archive.json"));
    return v && v->isObject() ? v->asObject() : json::Object{};
  }
  std::string recordText(const char* key) {
    // Held in a local because find gives a pointer into the object, which must outlive the reads
    // below.
    json::Object rec = record();
    const json::Value* v = rec.find(key);
    return v && v->isString() ? v->asString() : "";
  }
  // A value that is no integer reads as -1, which no expected count equals. The key itself must be
  // present, as the pointer from find is used unchecked.
  int64_t stateInt(const char* key) { return server.state().find(key)->toInt64().value_or(-1); }
  size_t stateList(const char* key) { return server.state().find(key)->asArray().size(); }

  std::string exe;
  molvex::test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::string profile = dir.file("profile");
  test::ArchiveServer server;
};

TEST_F(WorkerTest, PullsEveryPageThenNothingNew) {
  // 25 packages in pages of 10 come as 10, 10 and 5, hence the three list calls expected below.
  server.setup(json::Object{{"accessCode", "code-1"}, {"pageSize", 10}, {"packages", test::packages(25)}});
  ProcessResult first = runWorker();
  ASSERT_TRUE(first.success()) << first.err;
  EXPECT_EQ(recordText("state"), "success");
  EXPECT_EQ(recordText("message"), "Проверено: 25. Принято новых комплектов: 25.");
  EXPECT_EQ(stateList("acks"), 25u);
  EXPECT_EQ(stateInt("completes"), 1);
  EXPECT_EQ(stateInt("lists"), 3);
  // The binding: a 66-byte seed beside the settings, the token it gives.
  struct stat st {};
  ASSERT_EQ(::stat((profile + "/archive-device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 66);
  EXPECT_TRUE(validDeviceToken(server.state().find("token")->asString()));

  // Same profile and no new setup, so the server's counts run on: downloads and acks stay at 25
  // because nothing is fetched twice, while completes goes from 1 to 2.
  ProcessResult second = runWorker();
  ASSERT_TRUE(second.success()) << second.err;
  EXPECT_EQ(recordText("state"), "success");
  EXPECT_EQ(recordText("message"), "Проверено: 25. Принято новых комплектов: 0.");
  EXPECT_EQ(stateList("downloads"), 25u);
  EXPECT_EQ(stateList("acks"), 25u);
  EXPECT_EQ(stateInt("completes"), 2);
}

TEST_F(WorkerTest, DamagedPackageGivesAWarningWithoutComplete) {
  json::Array packages = test::packages(10);
  packages[6].asObject().set("damaged", true);
  // The file name holds the access code, so a message that quotes the name shows whether the code
  // is masked.
  packages[6].asObject().set("file", "code-1.pdf");
  server.setup(json::Object{{"accessCode", "code-1"}, {"packages", packages}});
  ProcessResult r = runWorker();
  // One damaged package leaves the exit status a success; only the record turns to a warning, and
  // the server gets no complete.
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(recordText("state"), "warning");
  EXPECT_EQ(recordText("message"), "Проверено: 10. Принято новых комплектов: 9. Требуют внимания: 1.");
  EXPECT_EQ(stateInt("completes"), 0);
  EXPECT_EQ(stateList("acks"), 9u);
  json::Object rec = record();
  const json::Value* problems = rec.find("problems");
  // ASSERT, because the next line indexes the first problem. Index 6 above is the package with id
  // 7.
  ASSERT_TRUE(problems && problems->isArray() && problems->asArray().size() == 1u);
  const json::Object& p = problems->asArray()[0].asObject();
  EXPECT_EQ(p.find("id")->toInt64(), 7);
  EXPECT_EQ(p.find("number")->asString(), "П-7/2026");
  const std::string message = p.find("message")->asString();
  EXPECT_NE(message.find("[скрыто].pdf"), std::string::npos) << message;
  EXPECT_EQ(message.find("code-1"), std::string::npos);
  EXPECT_EQ(message.find(server.state().find("token")->asString()), std::string::npos);
}

}  // namespace
}  // namespace molvex::archivepull
