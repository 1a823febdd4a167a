/*
 * Checks that a queue of file items is cut into packs at the right places and gives the items back
 * unchanged and in order. A test adds items to a queue over a fresh plan file, seals it, and then
 * replays it through a callback that receives one numbered pack at a time. The digest from sealing
 * is compared with one computed here over the same items as a JSON array. The last tests end a
 * replay early, by an error from the callback and by a cancelled context.
 */
#include "backup/file_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/messages.h"
#include "backup/zip_answer.h"

namespace molvex::backup {
namespace {

struct Replayed {
  std::vector<std::vector<FileItem>> packs;
  std::string error;
};

// Collects the packs of one replay. Their numbers start at 1 and have no gaps, so the next one is
// always the count so far plus one. The error stays empty when the replay succeeds.
Replayed replay(const FileQueue& q) {
  Replayed out;
  auto r = q.each(Context::background(), [&](int64_t pack, const std::vector<FileItem>& items) -> Result<void> {
    EXPECT_EQ(pack, static_cast<int64_t>(out.packs.size()) + 1);
    out.packs.push_back(items);
    return {};
  });
  if (!r) out.error = r.error().text();
  return out;
}

std::vector<FileItem> sized(int n, int64_t size) {
  std::vector<FileItem> items;
  // Path and time both depend on i, so a swapped or repeated item shows in the comparison.
  for (int i = 0; i < n; ++i) items.push_back({"d/f" + std::to_string(i), size, 1'700'000'000 + i});
  return items;
}

TEST(FileQueue, CutsBatchesByCountAndBytes) {
  struct Case {
    const char* name;
    std::vector<FileItem> items;
    std::vector<size_t> packs;
  };
  // The two small items fill the first pack. The big one would take it past 300,000,000 bytes and
  // so starts a second; although over the limit by itself, it is still accepted alone, and the
  // last item opens a third.
  std::vector<FileItem> mixed = sized(2, 10);
  mixed.push_back({"big", 400'000'000, 1});
  mixed.push_back({"after", 1, 1});
  // A pack closes at 500 files or before its bytes would pass 300,000,000. Two files of
  // 200,000,000 are too much together, while two of 150,000,000 meet the limit exactly and share a
  // pack.
  const std::vector<Case> cases = {
      {"1,000 files of 1 byte", sized(1000, 1), {500, 500}},
      {"3 files of 200,000,000 bytes", sized(3, 200'000'000), {1, 1, 1}},
      {"one of 400,000,000 between others", mixed, {2, 1, 1}},
      {"300,000,000 bytes fill one batch", sized(2, 150'000'000), {2}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    FileQueue q(newPlanFile("changes").value());
    json::Array all;
    for (const auto& item : c.items) {
      ASSERT_TRUE(q.add(item));
      all.push_back(toJSON(item));
    }
    // The items are sealed before the counts are read and the replay starts.
    EXPECT_EQ(q.seal().value(), protocolDigest(json::Value(all))) << c.name;
    EXPECT_EQ(q.batches(), static_cast<int64_t>(c.packs.size())) << c.name;
    EXPECT_EQ(q.count(), static_cast<int64_t>(c.items.size())) << c.name;
    Replayed r = replay(q);
    EXPECT_EQ(r.error, "") << c.name;
    std::vector<size_t> sizes;
    std::vector<FileItem> back;
    for (const auto& p : r.packs) {
      sizes.push_back(p.size());
      back.insert(back.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.packs) << c.name;
    EXPECT_EQ(back, c.items) << c.name;
  }
}

// Every item comes back whole: paths whose lines need escapes the plain
// reader leaves to the general one, and long paths whose room passes from
// one batch to the next, longest first.
TEST(FileQueue, ItemsComeBackWholeWhateverTheirLinesHold) {
  std::vector<FileItem> items = {
      {"папка/Протокол № 1.pdf", 10, 1}, {"a\u2028b/c", 2, 3}, {"del\x7f/x", 4, 5}, {"d/e/f/g", 6, 7}};
  // The names shrink by one letter at a time, from 1200 to 1, and the number at the end follows
  // the item's size.
  for (int i = 0; i < 1200; ++i)
    items.push_back({"folder/" + std::string(static_cast<size_t>(1200 - i), 'n') + std::to_string(i), i, 1});
  FileQueue q(newPlanFile("changes").value());
  json::Array all;
  for (const auto& item : items) {
    ASSERT_TRUE(q.add(item));
    all.push_back(toJSON(item));
  }
  EXPECT_EQ(q.seal().value(), protocolDigest(json::Value(all)));
  Replayed r = replay(q);
  EXPECT_EQ(r.error, "");
  std::vector<FileItem> back;
  for (const auto& p : r.packs) back.insert(back.end(), p.begin(), p.end());
  // 1,204 items give packs of 500, 500 and 204; their sizes add up to under a million bytes, so
  // only the count cuts them.
  EXPECT_EQ(r.packs.size(), 3u);
  EXPECT_EQ(back, items);
}

TEST(FileQueue, ARefusedPackEndsTheReplay) {
  FileQueue q(newPlanFile("changes").value());
  for (const auto& item : sized(1200, 1)) ASSERT_TRUE(q.add(item));
  ASSERT_TRUE(q.seal());
  int seen = 0;
  // 1,200 items would make three packs. The error on the second must come back with its own text,
  // and seen stays at 2 because the third is not delivered.
  auto r = q.each(Context::background(), [&](int64_t pack, const std::vector<FileItem>&) -> Result<void> {
    ++seen;
    if (pack == 2) return fail("второй пакет", ErrorKind::Invalid);
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "второй пакет");
  EXPECT_EQ(seen, 2);
}

TEST(FileQueue, AReplayIsCancelled) {
  FileQueue q(newPlanFile("changes").value());
  for (const auto& item : sized(10, 1)) ASSERT_TRUE(q.add(item));
  ASSERT_TRUE(q.seal());
  Context ctx = Context::background().withCancel();
  // Cancelled before the replay starts. The callback itself succeeds, so the error can only come
  // from the context, even with a single pack of 10 items.
  ctx.cancel();
  auto r = q.each(ctx, [](int64_t, const std::vector<FileItem>&) -> Result<void> { return {}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled));
}

}  // namespace
}  // namespace molvex::backup
