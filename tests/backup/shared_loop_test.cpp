#include "backup/detail/shared_loop.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace molvex::backup::detail {
namespace {

// Every index of every round is done exactly once, and run returns only
// when all of them are; rounds of none or one index need no helper.
TEST(SharedLoop, EachIndexOnceARound) {
  SharedLoop loop(3);
  for (size_t count : {0, 1, 2, 500, 37, 1}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> done(count);
    loop.run(count, [&](size_t i) { done[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(done[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace molvex::backup::detail
