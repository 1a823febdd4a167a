#include "archive/detail/codec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"

namespace molvex::archive::detail {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// The end of a string starting at s[i] == '"'; npos when unterminated.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::unexpected<Error> typeError(std::string_view what) {
  return fail("некорректный JSON: " + std::string(what), ErrorKind::Invalid);
}

}  // namespace

std::string formatTime(const Time& t) {
  if (!t) return std::string(kZeroTime);
  return formatRFC3339Nano(*t);
}

Result<Time> parseTime(std::string_view text) {
  if (text == kZeroTime) return Time{};
  auto t = parseRFC3339(text);
  if (!t) return fail(t.error());
  return Time{*t};
}

size_t firstValueEnd(std::string_view s) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != '"' &&
           s[i] != '{' && s[i] != '[')
      ++i;
    return i;
  }
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t e = stringEnd(s, i);
      if (e == std::string_view::npos) return e;
      i = e - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::vector<MemberSpan> topLevelMembers(std::string_view s) {
  std::vector<MemberSpan> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return {};
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return {};
    size_t ke = stringEnd(s, i);
    if (ke == std::string_view::npos) return {};
    auto key = json::parse(s.substr(i, ke - i));
    if (!key || !key->isString()) return {};
    i = skipSpace(s, ke);
    if (i >= s.size() || s[i] != ':') return {};
    i = skipSpace(s, i + 1);
    size_t ve = firstValueEnd(s.substr(i));
    if (ve == std::string_view::npos || ve == 0) return {};
    out.push_back({key->asString(), s.substr(i, ve)});
    i = skipSpace(s, i + ve);
    if (i >= s.size()) return {};
    if (s[i] == '}') return out;
    if (s[i] != ',') return {};
    i = skipSpace(s, i + 1);
  }
}

Result<void> forMembers(const json::Value& v, std::initializer_list<std::string_view> names, bool strict,
                        const MemberFn& fn) {
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("ожидается объект");
  for (const json::Member& m : v.asObject()) {
    size_t index = names.size();
    size_t i = 0;
    for (std::string_view n : names) {
      if (n == m.first) {
        index = i;
        break;
      }
      ++i;
    }
    if (index == names.size()) {
      i = 0;
      for (std::string_view n : names) {
        if (equalFoldASCII(n, m.first)) {
          index = i;
          break;
        }
        ++i;
      }
    }
    if (index == names.size()) {
      if (strict) return fail("некорректный JSON: неизвестное поле " + goQuote(m.first), ErrorKind::Invalid);
      continue;
    }
    if (m.second.isNull()) continue;
    auto r = fn(index, m.second);
    if (!r) return fail(r.error().wrap("поле " + goQuote(m.first)));
  }
  return {};
}

Result<void> getString(const json::Value& v, std::string& out) {
  if (!v.isString()) return typeError("ожидается строка");
  out = v.asString();
  return {};
}

Result<void> getInt(const json::Value& v, int64_t& out) {
  auto n = v.toInt64();
  if (!n) return typeError("ожидается целое число");
  out = *n;
  return {};
}

Result<void> getBool(const json::Value& v, bool& out) {
  if (!v.isBool()) return typeError("ожидается логическое значение");
  out = v.asBool();
  return {};
}

Result<void> getTime(const json::Value& v, Time& out) {
  if (!v.isString()) return typeError("ожидается дата и время");
  out = MX_TRY(parseTime(v.asString()));
  return {};
}

// ---------------------------------------------------------------- decoders

Result<void> decode(const json::Value& v, ProtocolField& out, bool strict) {
  return forMembers(v, {"key", "label", "group", "value"}, strict, [&](size_t i, const json::Value& m) {
    switch (i) {
      case 0: return getString(m, out.Key);
      case 1: return getString(m, out.Label);
      case 2: return getString(m, out.Group);
      default: return getString(m, out.Value);
    }
  });
}

Result<void> decode(const json::Value& v, Document& out, bool strict) {
  return forMembers(v, {"path", "sha256", "kind", "signs", "local", "signedAt", "signedBy", "thumbprint", "format"},
                    strict, [&](size_t i, const json::Value& m) -> Result<void> {
                      switch (i) {
                        case 0: return getString(m, out.Path);
                        case 1: return getString(m, out.SHA256);
                        case 2: return getString(m, out.Kind);
                        case 3: return getString(m, out.Signs);
                        case 4: return getBool(m, out.Local);
                        case 5: {
                          Time t;
                          MX_CHECK(getTime(m, t));
                          // A present zero time still counts as set.
                          out.SignedAt = t.value_or(SystemTime::min());
                          return {};
                        }
                        case 6: return getString(m, out.SignedBy);
                        case 7: return getString(m, out.Thumbprint);
                        default: return getString(m, out.Format);
                      }
                    });
}

Result<void> decode(const json::Value& v, Retention& out, bool strict) {
  return forMembers(v, {"until", "basis", "actor", "updatedAt"}, strict, [&](size_t i, const json::Value& m) {
    switch (i) {
      case 0: return getString(m, out.Until);
      case 1: return getString(m, out.Basis);
      case 2: return getString(m, out.Actor);
      default: return getTime(m, out.UpdatedAt);
    }
  });
}

Result<void> decode(const json::Value& v, Event& out, bool strict) {
  return forMembers(v,
                    {"kind", "detail", "at", "issueId", "entryId", "recipient", "basis", "actor", "fileName",
                     "issueDocuments", "actNumber", "actDate", "retainUntil", "closeBasis"},
                    strict, [&](size_t i, const json::Value& m) -> Result<void> {
                      switch (i) {
                        case 0: return getString(m, out.Kind);
                        case 1: return getString(m, out.Detail);
                        case 2: return getTime(m, out.At);
                        case 3: return getString(m, out.IssueID);
                        case 4: return getString(m, out.EntryID);
                        case 5: return getString(m, out.Recipient);
                        case 6: return getString(m, out.Basis);
                        case 7: return getString(m, out.Actor);
                        case 8: return getString(m, out.FileName);
                        case 9: {
                          if (!m.isArray()) return typeError("ожидается список");
                          out.IssueDocuments.clear();
                          for (const auto& k : m.asArray()) {
                            std::string s;
                            if (!k.isNull()) MX_CHECK(getString(k, s));
                            out.IssueDocuments.push_back(std::move(s));
                          }
                          return {};
                        }
                        case 10: return getString(m, out.ActNumber);
                        case 11: return getString(m, out.ActDate);
                        case 12: return getString(m, out.RetainUntil);
                        default: return getString(m, out.CloseBasis);
                      }
                    });
}

namespace {

template <class T>
Result<void> decodeList(const json::Value& m, std::vector<T>& out, bool strict) {
  if (!m.isArray()) return typeError("ожидается список");
  out.clear();
  out.reserve(m.asArray().size());
  for (const auto& item : m.asArray()) {
    T t;
    MX_CHECK(decode(item, t, strict));
    out.push_back(std::move(t));
  }
  return {};
}

}  // namespace

Result<void> decode(const json::Value& v, Entry& out, bool strict) {
  return forMembers(v,
                    {"id", "number", "title", "version", "sourceId", "actPresent", "importedAt", "fileCount",
                     "protocolFields", "documents", "retention"},
                    strict, [&](size_t i, const json::Value& m) -> Result<void> {
                      switch (i) {
                        case 0: return getString(m, out.ID);
                        case 1: return getString(m, out.Number);
                        case 2: return getString(m, out.Title);
                        case 3: return getInt(m, out.Version);
                        case 4: return getInt(m, out.SourceID);
                        case 5: {
                          bool b = false;
                          MX_CHECK(getBool(m, b));
                          out.ActPresent = b;
                          return {};
                        }
                        case 6: return getTime(m, out.ImportedAt);
                        case 7: return getInt(m, out.FileCount);
                        case 8: return decodeList(m, out.ProtocolFields, strict);
                        case 9: return decodeList(m, out.Documents, strict);
                        default: {
                          Retention r;
                          MX_CHECK(decode(m, r, strict));
                          out.Retention = std::move(r);
                          return {};
                        }
                      }
                    });
}

// ---------------------------------------------------------------- files

std::string encodeFile(const json::Value& v) {
  return json::write(v, {.escapeHTML = true, .trailingNewline = true});
}

Result<json::Value> readJSONFile(const std::string& path, bool noFollow) {
  std::string data =
      MX_TRY(fs::readFile(path, {.maxBytes = kMaxRecordFile, .noFollow = noFollow, .regularOnly = true}));
  return json::parse(data, {.maxBytes = kMaxRecordFile, .maxDepth = 64});
}

Result<void> writeJSONFd(int fd, const json::Value& v, std::string_view what) {
  Result<void> written = fs::writeAll(fd, encodeFile(v), what);
  if (written && ::fsync(fd) != 0) written = fail(Error::fromErrno("сброс " + goQuote(what) + " на диск", errno));
  Result<void> closed;
  if (::close(fd) != 0) closed = fail(Error::fromErrno("закрытие " + goQuote(what), errno));
  return joinResults({written, closed});
}

}  // namespace molvex::archive::detail
