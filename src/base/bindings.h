// Services bound to the pages by qualified name. A service fills one table of
// name -> handler; the window's script bridge and the loopback page test host
// both call dispatch(), so pages and tests reach exactly the same code.
// Handlers run on worker threads, possibly several at once; the table itself
// is filled before the shell starts and read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex {

struct CallContext {
  Context ctx;  // ends when the shell's loop ends
};

// Arguments arrive as the JSON array the page passed; the result is the
// JSON value the page's promise resolves to (null for no result). An error
// rejects the page's promise with the error's text unchanged.
using BoundHandler = std::function<Result<json::Value>(const CallContext&, const json::Array& args)>;

class BindingTable {
 public:
  // name is the full qualified name, e.g. "molvex/storage/internal/storage.App.GetStatus".
  void add(std::string name, BoundHandler handler);
  bool contains(const std::string& name) const { return handlers_.count(name) != 0; }
  std::vector<std::string> names() const;

  // Unknown names give "неизвестный метод %q". Exceptions thrown by a
  // handler (a library failing unexpectedly) become "внутренняя ошибка
  // приложения" rather than ending the process.
  Result<json::Value> dispatch(const std::string& name, const json::Array& args, const CallContext& call) const;

 private:
  std::map<std::string, BoundHandler> handlers_;
};

}  // namespace molvex
