#include "base/bindings.h"

#include "base/log.h"
#include "base/quote.h"

namespace molvex {

void BindingTable::add(std::string name, BoundHandler handler) { handlers_[std::move(name)] = std::move(handler); }

std::vector<std::string> BindingTable::names() const {
  std::vector<std::string> out;
  for (const auto& [n, h] : handlers_) out.push_back(n);
  return out;
}

Result<json::Value> BindingTable::dispatch(const std::string& name, const json::Array& args,
                                           const CallContext& call) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail("неизвестный метод " + goQuote(name), ErrorKind::NotFound);
  try {
    return it->second(call, args);
  } catch (const std::exception& e) {
    logLine("сбой метода " + name + ": " + e.what());
    return fail("внутренняя ошибка приложения");
  }
}

}  // namespace molvex
