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
// A handler that writes its JSON answer itself, compact, appended to out:
// for answers too large to build as a value first. What it appended before
// an error is dropped.
using BoundWriter = std::function<Result<void>(const CallContext&, const json::Array& args, std::string& out)>;

class BindingTable {
 public:
  // name is the full qualified name, e.g. "molvex/storage/internal/storage.App.GetStatus".
  void add(std::string name, BoundHandler handler);
  void addWriter(std::string name, BoundWriter writer);
  bool contains(const std::string& name) const { return handlers_.count(name) != 0; }
  std::vector<std::string> names() const;

  // Unknown names give "неизвестный метод %q". Exceptions thrown by a
  // handler (a library failing unexpectedly) become "внутренняя ошибка
  // приложения" rather than ending the process.
  // A writer's answer is read back into a value.
  Result<json::Value> dispatch(const std::string& name, const json::Array& args, const CallContext& call) const;
  // The answer as compact JSON text appended to out, as json::writeTo writes
  // the value; on an error out is as it was. The same errors as dispatch.
  Result<void> dispatchTo(const std::string& name, const json::Array& args, const CallContext& call,
                          std::string& out) const;

 private:
  struct Handler {
    BoundHandler value;
    BoundWriter writer;
  };
  const Handler* find(const std::string& name) const;

  std::map<std::string, Handler> handlers_;
};

}  // namespace molvex
