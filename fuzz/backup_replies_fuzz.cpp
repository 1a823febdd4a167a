// The backup server's reply bodies on arbitrary bytes, the action chosen by
// the first byte: the common checks and that action's decoding either
// refuse with a text or give a reply that keeps the checks' promises. The
// plain readers of digest replies and queue lines never take what the
// general reading refuses, and take the same values.
// fuzz-packages: backup
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/detail/item_codecs.h"
#include "backup/detail/replies.h"
#include "fuzz_support.h"

using namespace molvex;
using namespace molvex::backup;

namespace {

// Holds for exactly 16 ASCII letters or digits; the ranges are spelled out, so the locale has no
// say and a byte of a multi-byte character fails.
bool alnum16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A success passes untouched; only a refusal is looked at. A template, since each action's decoder
// returns its own result type.
template <class T>
void refusedWithText(const Result<T>& r, std::string_view body) {
  if (!r && r.error().text().empty()) fuzz::die("refusal without a text", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // One byte makes two choices: the low three bits pick the action and the top bit says the reply
  // was cut. For example 0x84 gives 0x84 % 8 = 4, getFileHashes, with a cut body.
  const uint8_t which = data[0];
  const std::string_view body = fuzz::text(data + 1, size - 1);
  // The order is tied to the case numbers of the switch below: moving a name here without its case
  // would check a reply against another action's promises.
  static const char* const actions[] = {"check",         "getList",     "checkList", "plan",
                                        "getFileHashes", "preparePack", "ack",       "finish"};
  const char* action = actions[which % 8];

  fuzz::HeapWatch heap(1024 * 1024 + 64 * size);
  FileItem line;
  // The comparison goes one way: a line the plain reader leaves alone is no failure, but one it
  // takes must parse and decode to an equal item.
  if (detail::readProtocolItem(body, line)) {
    auto parsed = json::parse(body);
    // The empty error only fills the place of an item when the JSON does not parse, so both kinds
    // of refusal end in the one test below.
    auto item = parsed ? fileItemFromJSON(*parsed) : Result<FileItem>(fail("", ErrorKind::Invalid));
    if (!item || !(*item == line)) fuzz::die("the plain reader took a queue line otherwise", body);
  }
  auto v = backup::detail::replyJSON(action, body, (which & 0x80) != 0);
  std::vector<FileDigest> digests;
  if (!v && which % 8 == 4 && detail::readHashesReply(body, "", {}, digests))
    fuzz::die("the plain reader took a digest reply the general one refuses", body);
  refusedWithText(v, body);
  if (!v) return 0;
  if ((which & 0x80) != 0) fuzz::die("a cut reply was taken", body);
  // An "ok" that is absent or not a boolean gets past this test; case 0 is stricter and counts a
  // missing one as false.
  if (const json::Value* ok = v->find("ok"); ok && ok->isBool() && !ok->asBool())
    fuzz::die("a reply with ok false was taken", body);

  switch (which % 8) {
    case 0: {
      auto r = detail::checkReply(*v);
      refusedWithText(r, body);
      if (r && (!r->ok.value_or(false) || r->syncV != 2)) fuzz::die("a check without version 2 was taken", body);
      break;
    }
    case 1: {
      auto r = detail::listReply(*v);
      refusedWithText(r, body);
      if (r && (r->syncV != 2 || !alnum16(r->sid))) fuzz::die("a list receipt with a bad session was taken", body);
      break;
    }
    case 2: {
      auto r = detail::listStateReply(*v);
      refusedWithText(r, body);
      if (r && !r->finish) fuzz::die("a list state without finish was taken", body);
      break;
    }
    case 3:
      refusedWithText(detail::planReply(*v), body);
      break;
    case 4: {
      auto r = detail::hashesReply(*v);
      refusedWithText(r, body);
      if (!r) {
        if (detail::readHashesReply(body, "", {}, digests))
          fuzz::die("the plain reader took a digest reply the general one refuses", body);
        break;
      }
      // The items the reply answers, and whether the client takes it.
      std::vector<FileItem> items;
      // Starts from the reply's session compared with itself, then one malformed digest name in
      // the list is enough to turn it false.
      bool taken = r->matches(r->sid);
      for (const ManifestFile& f : r->files) {
        items.push_back({f.path, f.size, f.mtime});
        taken = taken && sha256Name(f.sha256);
      }
      // The reply's own session and files serve as what was asked for, so that arbitrary bytes can
      // get as far as having their digests compared.
      if (detail::readHashesReply(body, r->sid, items, digests)) {
        if (!taken) fuzz::die("the plain reader took a digest reply the client refuses", body);
        for (size_t i = 0; i < items.size(); ++i)
          if (digests[i] != detail::digestOf(r->files[i].sha256))
            fuzz::die("the plain reader read a digest otherwise", body);
      }
      break;
    }
    case 5:
    // Both actions share one decoder, which is told by name which of them it reads.
    case 6:
      refusedWithText(detail::packReply(action, *v), body);
      break;
    // Only 7, finish, is left for this branch after the remainder by 8.
    default:
      refusedWithText(detail::finishReply(*v), body);
      break;
  }
  heap.check("a reply held more than its bound");
  return 0;
}
