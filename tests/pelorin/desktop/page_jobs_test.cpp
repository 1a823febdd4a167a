/*
 * Checks what the desktop state shows when a page disconnects while its job is still running. A
 * fake "sendProt" handler reports one of two protocols and then waits for cancellation; the test
 * reads the job list and the journal before and after the page goes. The handler runs apart from
 * the test body, so a promise signals that it was stopped, and changes in the state are polled
 * for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop_test_support.h"
#include "pelorin/session/job.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"
#include "pelorin/fixture/jobs.h"

namespace molvex::pelorin {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Polls the state until pred holds (or 10 s pass).
bool await(Desktop& d, const std::function<bool(const json::Object&)>& pred) {
  // The first look is immediate; after that come up to 1000 pauses of 10 ms, which gives the 10 s.
  // Time spent in state() and pred comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (pred(state(d))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DesktopPageJobs, APageThatGoesMidJobStopsItAndKeepsItsRows) {
  TempDir dir;
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  registerSessionConnect(d->bridge(), sampleSession());
  std::promise<bool> cancelled;
  d->bridge().registerJob(
      "sendProt", test::handledBy("sendProt", [&](JobContext& job) -> Result<void> {
        // Only protocol 11 gets a result. Protocol 12 from the request stays open, and the test
        // relies on that to see how an unfinished one is journalled.
        job.emit(Message{{"cmd", "protocolResult"},
                         {"id", 11},
                         {"ok", true},
                         {"message", "Протокол отправлен"},
                         {"externalId", 900}});
        job.emit(Message{{"cmd", "editMessage"}, {"messID", "m"}, {"mess", "Отправка"}, {"proc", 50}});
        while (!job.ctx.done()) std::this_thread::sleep_for(5ms);
        // A promise takes one value, so the handler must run only once in this test; a second
        // set_value would throw.
        cancelled.set_value(true);
        return job.ctx.check();
      }));
  auto page = connectedPage(d->bridge(), kOrigin);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->send(R"({"cmd":"sendProt","list":[11,12],"messID":"m"})"));
  ASSERT_TRUE(page->receive());  // the result
  ASSERT_TRUE(page->receive());  // the progress

  ASSERT_TRUE(await(*d, [](const json::Object& s) { return list(s, "jobs").size() == 1; }));
  auto s = state(*d);
  EXPECT_EQ(text(list(s, "jobs")[0], "text"), "Отправка");
  EXPECT_EQ(text(list(s, "jobs")[0], "server"), "https://lab.example.org");
  ASSERT_EQ(list(s, "journal").size(), 1u);
  // A row's id is the job's id, a colon and the protocol's number, which ties both rows to this
  // one job.
  const std::string op = text(list(s, "jobs")[0], "id");
  EXPECT_EQ(text(list(s, "journal")[0], "id"), op + ":11");

  page.reset();  // the page goes
  auto stopped = cancelled.get_future();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The promise is set before the handler returns, so the closing row for protocol 12 may come
  // later. Hence the poll for both the empty job list and the second row.
  ASSERT_TRUE(
      await(*d, [](const json::Object& s) { return list(s, "jobs").empty() && list(s, "journal").size() == 2; }));
  s = state(*d);
  EXPECT_EQ(s.find("bridge")->find("activeJobs")->asNumber().text, "0");
  const auto& rows = list(s, "journal");
  // The newest row comes first: the stopped protocol 12 is at index 0, and the success of 11,
  // written earlier, has moved to index 1 unchanged.
  EXPECT_EQ(text(rows[0], "id"), op + ":12");
  EXPECT_EQ(text(rows[0], "text"), "Задание остановлено. Проверьте уже выполненные действия");
  EXPECT_EQ(json::compact(*rows[0].find("uncertain")), "true");
  EXPECT_EQ(text(rows[1], "id"), op + ":11");
  EXPECT_EQ(text(rows[1], "level"), "success");
  EXPECT_EQ(json::compact(*rows[1].find("externalId")), "900");
}

}  // namespace
}  // namespace molvex::pelorin
