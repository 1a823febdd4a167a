// Record codecs made from one table per record. Each row names a member's
// key, the struct member it fills, when the writer leaves it out and how the
// reader checks it; the reader and the writer both come from the table, so
// a record lists its fields once and the written key order is the table's.
// The record's policy holds what differs between records: how keys match,
// whether unknown members are refused, and the sentences of its errors.
//
// Reading rules shared by every record: an absent member keeps the base's
// value, and so does null (unless the row says null empties it); integers
// must be written as plain integers that fit (14.0, 1e1 and 14.5 are wrong
// types); a list item that is null reads as the item's default.
//
// Tables are built once (function-local statics) and only read afterwards;
// decoding and encoding are safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace molvex::json {

enum class KeyMatch {
  Exact,          // byte for byte
  ExactThenFold,  // per row: the exact member, else the first one equal ignoring ASCII case
  FoldLaterWins,  // per member in the file's order: exact name, else ignoring ASCII case; a later match wins
};

// The type a member should have had.
enum class Expect { String, Integer, Bool, List, Object };

enum class Omit {
  Never,
  Empty,  // "", false, 0, an empty list, an unset optional
};

struct FieldOptions {
  Omit omit = Omit::Never;
  // Absent or null is refused as a wrong type.
  bool required = false;
  // Null empties the member (an optional or a list) instead of keeping it.
  bool nullResets = false;
  // Integers only: the accepted range.
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

struct Policy {
  KeyMatch match = KeyMatch::Exact;
  // Unknown members refused: "некорректный JSON: неизвестное поле %q".
  bool strict = false;
  // A null record decodes to the base unchanged; otherwise it is notObject.
  bool nullRecord = true;
  std::function<Error()> notObject;
  // A member of the wrong type; key is the member's name as written.
  std::function<Error(std::string_view key, Expect)> mismatch;
  // Applied to every failure of a member (its own or a nested record's);
  // empty: the failure as it is.
  std::function<Error(std::string_view key, const Error&)> context;
};

struct ReadOptions {
  // Overrides the policy's strictness, for nested records too.
  std::optional<bool> strict;
  // The value read is the caller's own, handed over: its strings are moved
  // into the record instead of copied, and it is left with emptied ones.
  bool take = false;
};

// How a member type other than the built-in ones is read and written.
// read gets a non-null value.
template <class M>
struct Codec {
  std::function<Result<void>(const Value&, M&)> read;
  std::function<Value(const M&)> write;
  std::function<bool(const M&)> empty;  // for Omit::Empty
};

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};
template <class M>
struct IsVector : std::false_type {};
template <class M>
struct IsVector<std::vector<M>> : std::true_type {};

template <class M>
inline constexpr bool kScalar =
    std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_same_v<M, int64_t> || std::is_same_v<M, int>;

Error unknownMember(std::string_view key);
bool sameKey(KeyMatch match, std::string_view rowKey, std::string_view memberKey);

// Reads a non-null scalar; the expected type on a mismatch.
template <class M>
std::optional<Expect> readScalar(const Value& v, M& out, const FieldOptions& o, bool take) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.isString()) return Expect::String;
    // take: the caller owns v and gave it up (ReadOptions::take).
    if (take)
      out = std::move(const_cast<std::string&>(v.asString()));
    else
      out = v.asString();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.isBool()) return Expect::Bool;
    out = v.asBool();
  } else {
    auto n = v.toInt64();
    if (!n || *n < o.min || *n > o.max || *n < std::numeric_limits<M>::min() || *n > std::numeric_limits<M>::max())
      return Expect::Integer;
    out = static_cast<M>(*n);
  }
  return std::nullopt;
}

template <class M>
Value writeScalar(const M& m) {
  if constexpr (std::is_same_v<M, int64_t>) {
    return Value(static_cast<long long>(m));
  } else {
    return Value(m);
  }
}

template <class M>
bool emptyScalar(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else {
    return m == 0;
  }
}

// A scalar or a list of scalars.
template <class M>
std::optional<Expect> readPlain(const Value& v, M& out, const FieldOptions& o, bool take) {
  if constexpr (IsVector<M>::value) {
    using I = typename M::value_type;
    if (!v.isArray()) return Expect::List;
    M list;
    list.reserve(v.asArray().size());
    for (const Value& item : v.asArray()) {
      I x{};
      if (!item.isNull()) {
        if (auto e = readScalar(item, x, o, take)) return e;
      }
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return std::nullopt;
  } else {
    return readScalar(v, out, o, take);
  }
}

template <class M>
Value writePlain(const M& m) {
  if constexpr (IsVector<M>::value) {
    Array a;
    a.reserve(m.size());
    for (const auto& x : m) a.push_back(writeScalar(x));
    return a;
  } else {
    return writeScalar(m);
  }
}

template <class M>
bool emptyPlain(const M& m) {
  if constexpr (IsVector<M>::value) {
    return m.empty();
  } else {
    return emptyScalar(m);
  }
}

}  // namespace detail

template <class T>
class Fields {
 public:
  struct ReadContext {
    const Policy& policy;
    std::string_view key;  // as written
    ReadOptions options;
    Error mismatch(Expect e) const { return policy.mismatch(key, e); }
  };
  // A whole-record row: read gets the member's value, null included; write
  // returns nothing to leave the member out.
  using RowRead = std::function<Result<void>(const Value&, T&, const ReadContext&)>;
  using RowWrite = std::function<std::optional<Value>(const T&)>;

  explicit Fields(Policy policy) : policy_(std::move(policy)) {}

  // Built-in member types: std::string, bool, int64_t, int, a std::vector of
  // those, and a std::optional of any of these.
  template <class M>
  Fields& field(std::string_view key, M T::*m, FieldOptions o = {}) {
    if constexpr (detail::IsOptional<M>::value) {
      using I = typename M::value_type;
      static_assert(detail::kScalar<I> || detail::IsVector<I>::value, "unsupported member type");
      return add(
          key, o, expectOf<I>(),
          [m, o](const Value& v, T& rec, const ReadContext& c) -> Result<void> {
            I x{};
            if (auto e = detail::readPlain(v, x, o, c.options.take)) return fail(c.mismatch(*e));
            rec.*m = std::move(x);
            return {};
          },
          [m, o](const T& rec) -> std::optional<Value> {
            if (!(rec.*m)) return o.omit == Omit::Empty ? std::nullopt : std::optional<Value>(Value());
            return detail::writePlain(*(rec.*m));
          },
          [m](T& rec) { (rec.*m).reset(); });
    } else {
      static_assert(detail::kScalar<M> || detail::IsVector<M>::value, "unsupported member type");
      return add(
          key, o, expectOf<M>(),
          [m, o](const Value& v, T& rec, const ReadContext& c) -> Result<void> {
            if (auto e = detail::readPlain(v, rec.*m, o, c.options.take)) return fail(c.mismatch(*e));
            return {};
          },
          [m, o](const T& rec) -> std::optional<Value> {
            if (o.omit == Omit::Empty && detail::emptyPlain(rec.*m)) return std::nullopt;
            return detail::writePlain(rec.*m);
          },
          [m](T& rec) { rec.*m = M{}; });
    }
  }

  // A nested record.
  template <class U>
  requires std::is_class_v<U> Fields& field(std::string_view key, U T::*m, const Fields<U>& nested,
                                            FieldOptions o = {}) {
    const Fields<U>* n = &nested;
    return add(
        key, o, Expect::Object,
        [m, n](const Value& v, T& rec, const ReadContext& c) -> Result<void> {
          rec.*m = MX_TRY(n->decodeObject(v, U{}, c.options));
          return {};
        },
        [m, n](const T& rec) -> std::optional<Value> { return Value(n->encode(rec.*m)); },
        [m](T& rec) { rec.*m = U{}; });
  }

  // An optional nested record: unset is written as null, or left out.
  template <class U>
  requires std::is_class_v<U> Fields& field(std::string_view key, std::optional<U> T::*m, const Fields<U>& nested,
                                            FieldOptions o = {}) {
    const Fields<U>* n = &nested;
    return add(
        key, o, Expect::Object,
        [m, n](const Value& v, T& rec, const ReadContext& c) -> Result<void> {
          rec.*m = MX_TRY(n->decodeObject(v, U{}, c.options));
          return {};
        },
        [m, n, o](const T& rec) -> std::optional<Value> {
          if (!(rec.*m)) return o.omit == Omit::Empty ? std::nullopt : std::optional<Value>(Value());
          return Value(n->encode(*(rec.*m)));
        },
        [m](T& rec) { (rec.*m).reset(); });
  }

  // A list of nested records.
  template <class U>
  requires std::is_class_v<U> Fields& field(std::string_view key, std::vector<U> T::*m, const Fields<U>& nested,
                                            FieldOptions o = {}) {
    const Fields<U>* n = &nested;
    return add(
        key, o, Expect::List,
        [m, n](const Value& v, T& rec, const ReadContext& c) -> Result<void> {
          rec.*m = MX_TRY(n->decodeList(v, c));
          return {};
        },
        [m, n, o](const T& rec) -> std::optional<Value> {
          if (o.omit == Omit::Empty && (rec.*m).empty()) return std::nullopt;
          Array a;
          a.reserve((rec.*m).size());
          for (const U& x : rec.*m) a.push_back(n->encode(x));
          return Value(std::move(a));
        },
        [m](T& rec) { (rec.*m).clear(); });
  }

  // A member of a type with its own codec.
  template <class M>
  Fields& field(std::string_view key, M T::*m, Codec<M> codec, FieldOptions o = {}) {
    return add(
        key, o, Expect::String,
        [m, codec](const Value& v, T& rec, const ReadContext&) -> Result<void> { return codec.read(v, rec.*m); },
        [m, codec, o](const T& rec) -> std::optional<Value> {
          if (o.omit == Omit::Empty && codec.empty && codec.empty(rec.*m)) return std::nullopt;
          return codec.write(rec.*m);
        },
        [m](T& rec) { rec.*m = M{}; });
  }

  // A row over the whole record; either function may be empty (write-only
  // or read-only rows). read sees null values too.
  Fields& custom(std::string_view key, RowRead read, RowWrite write) {
    Row r{std::string(key), {}, Expect::Object, std::move(read), std::move(write), {}, true};
    rows_.push_back(std::move(r));
    return *this;
  }

  // Decodes v over base. Null gives base when the policy allows it.
  Result<T> decode(const Value& v, T base = T{}, ReadOptions options = {}) const {
    if (v.isNull() && policy_.nullRecord) return base;
    return decodeObject(v, std::move(base), options);
  }
  // Decodes v into out; out changes only on success.
  Result<void> decodeInto(const Value& v, T& out, ReadOptions options = {}) const {
    out = MX_TRY(decode(v, out, options));
    return {};
  }

  Object encode(const T& rec) const {
    Object o;
    for (const Row& r : rows_) {
      if (!r.write) continue;
      if (auto v = r.write(rec)) o.set(r.key, std::move(*v));
    }
    return o;
  }

  const Policy& policy() const { return policy_; }

  // For nested rows: the record as a list item or member.
  Result<T> decodeObject(const Value& v, T base, ReadOptions options) const {
    if (v.isNull() && policy_.nullRecord) return base;
    if (!v.isObject()) return fail(policy_.notObject());
    const Object& o = v.asObject();
    const bool strict = options.strict.value_or(policy_.strict);
    if (policy_.match == KeyMatch::FoldLaterWins) {
      std::vector<bool> seen(rows_.size());
      for (const Member& mem : o) {
        size_t i = rowFor(mem.first);
        if (i == rows_.size()) {
          if (strict) return fail(detail::unknownMember(mem.first));
          continue;
        }
        seen[i] = true;
        MX_CHECK(apply(rows_[i], &mem.second, mem.first, base, options));
      }
      for (size_t i = 0; i < rows_.size(); ++i)
        if (!seen[i] && rows_[i].read) MX_CHECK(apply(rows_[i], nullptr, rows_[i].key, base, options));
      return base;
    }
    for (const Row& r : rows_) {
      if (!r.read) continue;
      const Member* mem = find(o, r.key);
      MX_CHECK(apply(r, mem ? &mem->second : nullptr, mem ? std::string_view(mem->first) : r.key, base, options));
    }
    if (strict) {
      for (const Member& mem : o)
        if (rowFor(mem.first) == rows_.size()) return fail(detail::unknownMember(mem.first));
    }
    return base;
  }

  // A list of these records, as the member the context names.
  template <class Outer>
  Result<std::vector<T>> decodeList(const Value& v, const Outer& c) const {
    if (!v.isArray()) return fail(c.mismatch(Expect::List));
    std::vector<T> out;
    out.reserve(v.asArray().size());
    for (const Value& item : v.asArray()) out.push_back(MX_TRY(decodeObject(item, T{}, c.options)));
    return out;
  }

 private:
  struct Row {
    std::string key;
    FieldOptions options;
    Expect expect;
    RowRead read;
    RowWrite write;
    std::function<void(T&)> reset;
    bool seesNull = false;
  };

  template <class M>
  static constexpr Expect expectOf() {
    if constexpr (detail::IsVector<M>::value) {
      return Expect::List;
    } else if constexpr (std::is_same_v<M, std::string>) {
      return Expect::String;
    } else if constexpr (std::is_same_v<M, bool>) {
      return Expect::Bool;
    } else {
      return Expect::Integer;
    }
  }

  Fields& add(std::string_view key, FieldOptions o, Expect e, RowRead read, RowWrite write,
              std::function<void(T&)> reset) {
    rows_.push_back(Row{std::string(key), o, e, std::move(read), std::move(write), std::move(reset), false});
    return *this;
  }

  // The row a member name belongs to: an exact name first.
  size_t rowFor(std::string_view name) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].key == name) return i;
    if (policy_.match != KeyMatch::Exact) {
      for (size_t i = 0; i < rows_.size(); ++i)
        if (detail::sameKey(policy_.match, rows_[i].key, name)) return i;
    }
    return rows_.size();
  }

  const Member* find(const Object& o, std::string_view key) const {
    for (const Member& m : o)
      if (m.first == key) return &m;
    if (policy_.match == KeyMatch::ExactThenFold) {
      for (const Member& m : o)
        if (detail::sameKey(policy_.match, key, m.first)) return &m;
    }
    return nullptr;
  }

  Error wrapped(std::string_view key, const Error& e) const { return policy_.context ? policy_.context(key, e) : e; }

  Result<void> apply(const Row& r, const Value* v, std::string_view key, T& rec, ReadOptions options) const {
    if (v == nullptr || (v->isNull() && !r.seesNull)) {
      if (r.options.required) return fail(wrapped(key, policy_.mismatch(key, r.expect)));
      if (v != nullptr && r.options.nullResets && r.reset) r.reset(rec);
      return {};
    }
    ReadContext c{policy_, key, options};
    auto done = r.read(*v, rec, c);
    if (!done) return fail(wrapped(key, done.error()));
    return {};
  }

  Policy policy_;
  std::vector<Row> rows_;
};

}  // namespace molvex::json
