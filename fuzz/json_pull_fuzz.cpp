// The pull tokenizer on arbitrary bytes, fed in pieces whose size the first
// byte picks. It must hand out the same tokens and the same error whatever
// the pieces, accept exactly what the whole-text reader accepts, and, for
// UTF-8 text, rebuild the value that reader makes.
// fuzz-packages: base
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_pull.h"
#include "base/text.h"

namespace {

using namespace molvex;

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_pull_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Both readers get this one limit, so text nested too deeply should be refused by both and the
// comparison of acceptance stays fair.
constexpr size_t kDepth = 64;

struct Run {
  std::vector<std::string> tokens;
  std::string error;  // empty when the text was accepted
  // Meaningful only when error is empty; a failed run returns before it is compared.
  json::Value value;
};

// Runs the reader to End or to its first error, logging each token and rebuilding the value with
// an explicit stack of open containers.
Run pull(std::string_view input, size_t chunk) {
  size_t at = 0;
  json::PullReader r(
      [&](char* buf, size_t n) -> Result<size_t> {
        // With 10 bytes, a chunk of 4 and a roomy buffer, the calls return 4, 4, 2 and then 0 once
        // the input is used up.
        size_t k = std::min({n, chunk, input.size() - at});
        std::memcpy(buf, input.data() + at, k);
        at += k;
        return k;
      },
      {.window = 65'536, .maxDepth = kDepth});
  Run run;
  std::vector<json::Value> stack;
  // Names wait here until their value is complete. In {"a":{"b":1}} both are held at once: 1 takes
  // "b", and closing the inner object takes "a".
  std::vector<std::string> names;
  auto put = [&](json::Value v) {
    if (stack.empty()) {
      run.value = std::move(v);
    } else if (stack.back().isArray()) {
      stack.back().asArray().push_back(std::move(v));
    } else {
      if (names.empty()) die("a member value without a name");
      stack.back().asObject().set(names.back(), std::move(v));
      names.pop_back();
    }
  };
  for (;;) {
    auto t = r.next();
    if (!t) {
      run.error = t.error().text();
      if (!t.error().is(json::ErrPullSyntax) && !t.error().is(json::ErrPullTooDeep)) die("unexpected error", run.error);
      // A failed reader must stay failed, giving the same text on a further call.
      auto again = r.next();
      if (again || again.error().text() != run.error) die("error not sticky", run.error);
      return run;
    }
    if (r.depth() > kDepth) die("deeper than the limit");
    // The kind's number goes in front of the text, so the string "1" and the number 1 do not
    // compare equal.
    run.tokens.push_back(std::to_string(static_cast<int>(*t)) + r.text());
    switch (*t) {
      case json::Token::ArrayStart:
        stack.emplace_back(json::Array{});
        break;
      case json::Token::ObjectStart:
        stack.emplace_back(json::Object{});
        break;
      case json::Token::ArrayEnd:
      case json::Token::ObjectEnd: {
        if (stack.empty()) die("a close without an open");
        // The container leaves the stack before put runs, so that put finds its parent on top, or
        // an empty stack for the outermost value.
        json::Value v = std::move(stack.back());
        stack.pop_back();
        put(std::move(v));
        break;
      }
      case json::Token::Name:
        names.push_back(r.text());
        break;
      case json::Token::String:
        put(json::Value(r.text()));
        break;
      case json::Token::Number: {
        auto i = r.int64();
        // "-0" is exempt because an integer zero prints as "0".
        if (i && std::to_string(*i) != r.text() && r.text() != "-0") die("int64 disagrees with the text", r.text());
        put(json::Value(json::Number{r.text()}));
        break;
      }
      case json::Token::True:
        put(json::Value(true));
        break;
      case json::Token::False:
        put(json::Value(false));
        break;
      case json::Token::Null:
        put(json::Value());
        break;
      case json::Token::End:
        if (!stack.empty() || r.position() != input.size()) die("end before the input ended");
        return run;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Gives 1 to 17 bytes, never 0: a first byte of 20 gives 4.
  size_t chunk = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Run whole = pull(input, input.size() + 1);
  Run pieces = pull(input, chunk);
  if (whole.tokens != pieces.tokens || whole.error != pieces.error) die("pieces change the tokens", input);

  auto parsed = json::parse(input, {.maxBytes = 1 << 20, .maxDepth = kDepth});
  if (parsed.has_value() != whole.error.empty()) {
    die("the two readers disagree", std::string(input) + "\n" + (parsed ? whole.error : parsed.error().text()));
  }
  // Text that is not valid UTF-8 is held only to equal acceptance, not to equal values.
  if (parsed && isValidUTF8(input) && !(*parsed == whole.value)) die("rebuilt value differs", input);
  return 0;
}
