// The JSON forms of the archive's records and the file conventions shared
// by every part of the store: compact JSON with "<", ">", "&" escaped and one
// newline, flushed before close; lenient reading of the store's own files
// (unknown members ignored, names matched exactly or else without regard to
// ASCII case, the later of two matching members winning) and strict reading
// where a record must hold nothing unknown. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/json.h"
#include "archive/store.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "platform/fs/layer.h"

namespace molvex::archive::detail {

// The archive's own files are bounded too, although they are ours: a record
// of 10,000 documents is a few megabytes.
inline constexpr size_t kMaxRecordFile = 64u << 20;

// Times: RFC 3339 in UTC with up to nine fractional digits; the zero time
// as "0001-01-01T00:00:00Z".
std::string formatTime(const Time& t);
Result<Time> parseTime(std::string_view text);

// The byte span of every member of the top-level object of text, keys
// decoded, in order; empty when text is not one object. Lets a reader
// bound a member by its size as written.
struct MemberSpan {
  std::string key;
  std::string_view raw;
};
std::vector<MemberSpan> topLevelMembers(std::string_view text);
// Where the first JSON value of text ends (after leading white space);
// npos when it does not end.
size_t firstValueEnd(std::string_view text);

// Member decoding. The caller lists the names of a record; each member of obj
// is matched exactly first and then ignoring ASCII case; an unmatched member
// fails with "некорректный JSON: неизвестное поле %q" when strict. fn gets
// the index of the name and the value; null values are skipped, as an
// absent member.
using MemberFn = std::function<Result<void>(size_t index, const json::Value& v)>;
Result<void> forMembers(const json::Value& v, std::initializer_list<std::string_view> names, bool strict,
                        const MemberFn& fn);

Result<void> getString(const json::Value& v, std::string& out);
Result<void> getInt(const json::Value& v, int64_t& out);
Result<void> getBool(const json::Value& v, bool& out);
Result<void> getTime(const json::Value& v, Time& out);

// The encoders are public (archive/json.h).
using archive::toJSON;

// The records' field tables: lenient unless a read asks for strict, names
// matched as forMembers does, a failure named by the member as written.
const json::Fields<ProtocolField>& protocolFieldFields();
const json::Fields<Document>& documentFields();
const json::Fields<Retention>& retentionFields();
const json::Fields<Event>& eventFields();
const json::Fields<Entry>& entryFields();

Result<void> decode(const json::Value& v, ProtocolField& out, bool strict);
Result<void> decode(const json::Value& v, Document& out, bool strict);
Result<void> decode(const json::Value& v, Retention& out, bool strict);
Result<void> decode(const json::Value& v, Event& out, bool strict);
Result<void> decode(const json::Value& v, Entry& out, bool strict);
// The same from a value the caller gives up: its strings move into out.
Result<void> decodeTaking(json::Value& v, Entry& out, bool strict);

// The stored form of a file: compact, HTML-escaped, one newline.
std::string encodeFile(const json::Value& v);

// readJSON: the whole file, one value and nothing but white space after it.
// noFollow refuses a symbolic link in the last element.
Result<json::Value> readJSONFile(const std::string& path, bool noFollow = false);
// writeJSON: encodes into fd, flushes it only when that worked (and flush
// is set), closes it always; the errors joined.
Result<void> writeJSONFd(fs::Fd fd, const json::Value& v, bool flush = true);

// lstat of a folder entry: nothing when it does not exist, "чтение …" on
// any other failure.
Result<std::optional<fs::FileInfo>> entryInfo(const std::string& path);

}  // namespace molvex::archive::detail
