// The pull's records: the register page's items as the server writes them
// (exact member names first, else the first one differing only in ASCII
// case), and the progress and result forms the job status keeps.
#include <gtest/gtest.h>

#include "archivepull/pull.h"
#include "archivepull/remote.h"

namespace molvex::archivepull {
namespace {

TEST(PullRecordsCodec, ItemMembersMatchExactlyFirstThenIgnoringCase) {
  auto p = decodeListPage(R"({"items":[{"ID":5,"id":1,"Version":2,"VERSION":3,"NUMBER":"A","number":"B",)"
                          R"("acknowledgedversion":1,"Reason":"r","zzz":"x","nothing":null}],)"
                          R"("UNAVAILABLE":[{"id":2,"version":0,"reason":"gone"}],"Next":3,"MORE":false,"total":null})",
                          0);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->Items.size(), 1u);
  EXPECT_EQ(p->Items[0].ID, 1);
  EXPECT_EQ(p->Items[0].Version, 2);
  EXPECT_EQ(p->Items[0].Number, "B");
  EXPECT_EQ(p->Items[0].AcknowledgedVersion, 1);
  EXPECT_EQ(p->Items[0].Reason, "r");
  ASSERT_EQ(p->Unavailable.size(), 1u);
  EXPECT_EQ(p->Unavailable[0].Reason, "gone");
  ASSERT_TRUE(p->Total.has_value());
  EXPECT_TRUE(p->Total->isNull());
  EXPECT_EQ(p->Next, 3);
}

TEST(PullRecordsCodec, WrongTypesRefuseThePage) {
  const std::string page = "сервер вернул недопустимую страницу реестра архива";
  const char* cases[] = {
      R"({"items":{},"next":0,"more":false})",
      R"({"items":[1],"next":0,"more":false})",
      R"({"items":[{"id":1.5}],"next":0,"more":false})",
      R"({"items":[{"number":1}],"next":0,"more":false})",
      R"({"items":[{"acknowledgedVersion":"1"}],"next":0,"more":false})",
      R"({"items":[],"unavailable":{},"next":0,"more":false})",
      R"({"items":[],"unavailable":[{"reason":5}],"next":0,"more":false})",
      R"({"items":[],"next":0,"more":"no"})",
      R"({"items":[],"next":"0","more":false})",
      R"([])",
  };
  for (const char* body : cases) {
    auto r = decodeListPage(body, 0);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), page) << body;
  }
}

TEST(PullRecordsCodec, ProgressAndResultForms) {
  EXPECT_EQ(json::compact(toJSON(PullProgress{.Phase = "listing"})),
            R"({"phase":"listing","processed":0,"imported":0,"skipped":0,"failed":0})");
  EXPECT_EQ(json::compact(toJSON(PullProgress{.Phase = "processing",
                                              .Processed = 5,
                                              .Imported = 3,
                                              .Skipped = 1,
                                              .Failed = 1,
                                              .Total = 0,
                                              .PageRemaining = 9})),
            R"({"phase":"processing","processed":5,"imported":3,"skipped":1,"failed":1,"total":0,"pageRemaining":9})");
  EXPECT_EQ(json::compact(toJSON(PullResult{})), R"({"seen":0,"imported":0,"skipped":0,"failed":0})");
  PullResult r{.Seen = 4, .Imported = 2, .Skipped = 0, .Failed = 2};
  r.Problems.push_back({.ID = 7, .Version = 2, .Number = "<7>", .Message = "сбой"});
  r.Problems.push_back({});
  EXPECT_EQ(json::compact(toJSON(r)),
            R"({"seen":4,"imported":2,"skipped":0,"failed":2,"problems":[{"id":7,"version":2,"number":"<7>",)"
            R"("message":"сбой"},{"id":0,"version":0,"number":"","message":""}]})");
}

}  // namespace
}  // namespace molvex::archivepull
