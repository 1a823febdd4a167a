/*
 * Keeps handlers in a map by name and answers a call in either of two forms, a JSON value or text
 * appended to the caller's string. Both forms look the name up first, then run the handler under
 * guarded, which turns a std::exception into an ordinary error. When the registered kind differs
 * from the form asked for, the answer is converted: a value is written out, and a writer's text is
 * parsed.
 */
#include "base/bindings.h"

#include "base/log.h"
#include "base/quote.h"

namespace molvex {

namespace {

Error unknownMethod(const std::string& name) {
  return Error("неизвестный метод " + goQuote(name), ErrorKind::NotFound);
}

// Exceptions thrown by a handler (a library failing unexpectedly).
template <class Fn>
auto guarded(const std::string& name, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    // The exception's own text goes to the log only; the page gets the fixed sentence below.
    logLine("сбой метода " + name + ": " + e.what());
    return fail("внутренняя ошибка приложения");
  }
}

}  // namespace

void BindingTable::add(std::string name, BoundHandler handler) {
  // Assignment replaces an earlier entry of the same name, of either kind. The empty writer leaves
  // value as the member that dispatch and dispatchTo test.
  handlers_[std::move(name)] = Handler{std::move(handler), {}};
}

void BindingTable::addWriter(std::string name, BoundWriter writer) {
  handlers_[std::move(name)] = Handler{{}, std::move(writer)};
}

std::vector<std::string> BindingTable::names() const {
  std::vector<std::string> out;
  for (const auto& [n, h] : handlers_) out.push_back(n);
  return out;
}

const BindingTable::Handler* BindingTable::find(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

Result<json::Value> BindingTable::dispatch(const std::string& name, const json::Array& args,
                                           const CallContext& call) const {
  const Handler* h = find(name);
  if (h == nullptr) return fail(unknownMethod(name));
  if (h->value) return guarded(name, [&] { return h->value(call, args); });
  std::string text;
  MX_CHECK(dispatchTo(name, args, call, text));
  return guarded(name, [&]() -> Result<json::Value> {
    auto v = json::parse(text, {.maxBytes = text.size(), .maxDepth = 64});
    // Thrown inside guarded, so text that does not parse is logged and reaches the page as the
    // internal error.
    if (!v) throw std::runtime_error(v.error().text());
    return v;
  });
}

Result<void> BindingTable::dispatchTo(const std::string& name, const json::Array& args, const CallContext& call,
                                      std::string& out) const {
  const Handler* h = find(name);
  if (h == nullptr) return fail(unknownMethod(name));
  if (h->value) {
    json::Value v = MX_TRY(guarded(name, [&] { return h->value(call, args); }));
    json::writeTo(out, v);
    return {};
  }
  // The caller may already have text in out, so a failure cuts back to this length instead of
  // clearing. An exception comes back from guarded as an error and is undone the same way.
  const size_t mark = out.size();
  Result<void> r = guarded(name, [&] { return h->writer(call, args, out); });
  if (!r) out.resize(mark);
  return r;
}

}  // namespace molvex
