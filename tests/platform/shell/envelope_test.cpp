/*
 * Follows a page's call into the application and back. parseCallRequest turns a JSON body into a
 * method name and arguments, a BindingTable finds the binding by that name, and the answer returns
 * as a JSON object holding either "ok" or "error". Further tests cover which links may be opened
 * externally and how a site path leads to a built-in asset. No state is shared between the tests.
 */
#include "platform/shell/envelope.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/pages.h"

namespace molvex::shell {
namespace {

TEST(Envelope, ParsesCalls) {
  auto r = parseCallRequest(R"({"name":"molvex/storage/internal/storage.App.GetStatus","args":["archive",1,null]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "molvex/storage/internal/storage.App.GetStatus");
  EXPECT_EQ(json::compact(json::Value(r->args)), R"(["archive",1,null])");
  // Leaving out the arguments means an empty list, whereas arguments of another type are refused
  // in the next test.
  auto noArgs = parseCallRequest(R"({"name":"x"})");
  ASSERT_TRUE(noArgs);
  EXPECT_TRUE(noArgs->args.empty());
}

TEST(Envelope, RefusesAnythingElse) {
  // Parsing is strict: an unknown field or text after the object fails just like broken JSON, and
  // with the same message.
  for (const char* body : {
           "",
           "null",
           "[]",
           "\"x\"",
           "{}",
           R"({"name":""})",
           R"({"name":1})",
           R"({"name":"x","args":{}})",
           R"({"name":"x","args":"a"})",
           R"({"name":"x","extra":1})",
           R"({"name":"x"} trailing)",
           "{\"name\":",
       }) {
    auto r = parseCallRequest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), "некорректный вызов метода приложения") << body;
  }
  // One byte over the limit. Spaces alone are not valid JSON either, so the different message
  // shows that the size is checked before parsing.
  auto big = parseCallRequest(std::string(kMaxCallBytes + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "слишком большой вызов метода приложения");
}

TEST(Envelope, CarriesAWorkbookSizedCall) {
  // 48 MiB of base64 in one argument, as the workbook export sends.
  std::string payload(48u << 20, 'A');
  // The payload is 50,331,648 characters, and the name and brackets come on top, so kMaxCallBytes
  // must not fall below that sum.
  std::string body =
      R"({"name":"molvex/storage/internal/storage.JournalExporter.Save","args":["a.xlsx",")" + payload + "\"]}";
  auto r = parseCallRequest(body);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->args.size(), 2u);
  EXPECT_EQ(r->args[1].asString().size(), payload.size());
}

TEST(Envelope, Replies) {
  EXPECT_EQ(replyOk(json::Object{{"state", "idle"}}), R"({"ok":{"state":"idle"}})");
  // A null result still gets its "ok" key, so a reply without a value differs from an error.
  EXPECT_EQ(replyOk(json::Value()), R"({"ok":null})");
  EXPECT_EQ(replyError(Error("неизвестный модуль")), R"({"error":"неизвестный модуль"})");
  EXPECT_EQ(replyError(Error("a\"b\nc")), R"({"error":"a\"b\nc"})");
}

TEST(Envelope, RepliesStraightFromTheBindings) {
  BindingTable table;
  const json::Value value = json::Object{{"a", json::Array{1, "<\u2028>", nullptr}}, {"b", json::Object{}}};
  table.add("value", [&](const CallContext&, const json::Array&) -> Result<json::Value> { return value; });
  // A writer appends its JSON text straight to the output. With an argument this one fails after
  // it has already written, which the checks on leftovers below rely on.
  table.addWriter("written", [](const CallContext&, const json::Array& args, std::string& out) -> Result<void> {
    out += R"([{"n":1},"x"])";
    if (!args.empty()) return fail("отказ");
    return {};
  });
  table.addWriter("thrown", [](const CallContext&, const json::Array&, std::string& out) -> Result<void> {
    out += "[";
    throw std::runtime_error("boom");
  });
  const CallContext call{Context::background()};
  EXPECT_EQ(*replyFrom(table, "value", {}, call), json::compact(json::Object{{"ok", value}}));
  EXPECT_EQ(replyOk(value), json::compact(json::Object{{"ok", value}}));
  EXPECT_EQ(*replyFrom(table, "written", {}, call), R"({"ok":[{"n":1},"x"]})");
  // A written answer read back for callers that want a value.
  EXPECT_EQ(json::compact(*table.dispatch("written", {}, call)), R"([{"n":1},"x"])");
  // The text written before the failure is dropped and the error alone comes back.
  EXPECT_EQ(replyFrom(table, "written", json::Array{1}, call).error().text(), "отказ");
  EXPECT_EQ(table.dispatch("written", json::Array{1}, call).error().text(), "отказ");
  // The text of the exception, "boom", is replaced by a general message.
  EXPECT_EQ(replyFrom(table, "thrown", {}, call).error().text(), "внутренняя ошибка приложения");
  EXPECT_EQ(replyFrom(table, "missing", {}, call).error().text(), "неизвестный метод \"missing\"");
  // On failure dispatchTo must put the output back as it was: the "thrown" binding makes it
  // "kept[" before it throws, and "kept" has to remain.
  std::string out = "kept";
  EXPECT_FALSE(table.dispatchTo("written", json::Array{1}, call, out));
  EXPECT_FALSE(table.dispatchTo("thrown", {}, call, out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(table.contains("written"));
}

TEST(Envelope, ExternalLinks) {
  // The scheme is matched without regard to case.
  for (const char* ok : {"https://example.org/a?b#c", "http://example.org", "HTTPS://Example.org/", "mailto:a@b.ru",
                         "tel:+78000000000", "TEL:8-800-000-00-00"}) {
    EXPECT_TRUE(checkExternalURL(ok)) << ok;
  }
  // An allowed scheme is not enough: a web link needs "//" and a host, a phone number needs
  // digits, and spaces or line breaks are refused.
  for (const std::string& bad : std::vector<std::string>{
           "", "file:///etc/passwd", "javascript:alert(1)", "molvex://app/", "tel:", "tel:+", "tel:+7 800",
           "tel:+7%20800", "tel:" + std::string(40, '1'), "http:foo", "https:///x", "https://",
           "mailto:", "https://a b", "https://a\nb", "data:text/html,x", "example.org", "//example.org"}) {
    auto r = checkExternalURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "можно открыть только ссылки http, https, mailto и tel");
  }
  // The prefix adds 10 bytes to kMaxURLBytes, so an otherwise well-formed link fails on length.
  EXPECT_FALSE(checkExternalURL("https://a/" + std::string(kMaxURLBytes, 'x')));
}

TEST(Pages, ResolvesSitePaths) {
  struct Row {
    const char* path;
    const char* asset;  // nullptr: none
  };
  // The query and fragment are cut off before the lookup, but ".." is not resolved and a trailing
  // slash is not forgiven.
  for (const Row& r : {
           Row{"/", "/index.html"},
           Row{"/?about=1", "/index.html"},
           Row{"/index.html#settings", "/index.html"},
           Row{"/pelorin.html?about=1", "/pelorin.html"},
           Row{"/pelorin.html/", nullptr},
           Row{"/../index.html", nullptr},
           Row{"/assets/", nullptr},
           Row{"", nullptr},
       }) {
    const platform::Asset* a = resolveAsset(r.path);
    if (!r.asset) {
      EXPECT_EQ(a, nullptr) << r.path;
    } else {
      ASSERT_NE(a, nullptr) << r.path;
      EXPECT_EQ(a->path, r.asset);
      EXPECT_TRUE(isPage(*a));
    }
  }
  for (const auto& a : platform::allAssets()) {
    // Addresses are compared, so each path must lead to its own table entry, and two entries can't
    // share a path.
    EXPECT_EQ(resolveAsset(a.path), &a);
    EXPECT_EQ(isPage(a), a.path.ends_with(".html")) << a.path;
  }
}

}  // namespace
}  // namespace molvex::shell
