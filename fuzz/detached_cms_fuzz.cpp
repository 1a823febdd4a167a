// The detached CMS reader on arbitrary bytes: what reads has DER of its own
// as the result, reads again from that DER and from its base64 to the same
// identity, and is the same signer as itself; what does not read fails with
// one of the reader's texts.
// fuzz-packages: signature
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "fuzz_support.h"
#include "signature/cms.h"
#include "signature/detail/cms.h"

using namespace molvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  fuzz::HeapWatch heap(1024 * 1024 + 8 * size);
  auto got = signature::detail::readDetached(in);
  heap.check("the reader held more than its input calls for");
  auto der = signature::DetachedDER(in);
  if (got.has_value() != der.has_value()) fuzz::die("readDetached and DetachedDER disagree");
  if (!got) {
    const std::string& t = got.error().text();
    if (t != "не удалось прочитать отсоединённую подпись CMS" &&
        t != "принимается только отсоединённая подпись без содержимого документа" &&
        t != "подпись должна содержать ровно одного подписанта")
      fuzz::die("an unexpected refusal", t);
    return 0;
  }
  if (*der != got->der) fuzz::die("DetachedDER differs from readDetached");
  if (got->der.empty() || got->der[0] != '\x30') fuzz::die("the DER does not start with a SEQUENCE");
  for (const std::string& part : got->identity.container)
    if (got->der.find(part) == std::string::npos) fuzz::die("a container part is not in the DER");
  for (const std::string& part : got->identity.signer)
    if (got->der.find(part) == std::string::npos) fuzz::die("a signer part is not in the DER");

  auto again = signature::detail::readDetached(got->der);
  if (!again || again->der != got->der || !(again->identity == got->identity))
    fuzz::die("the DER does not read back the same");
  auto text = signature::detail::readDetached(base64Encode(got->der));
  if (!text || text->der != got->der || !(text->identity == got->identity))
    fuzz::die("the base64 form does not read the same");
  if (auto same = signature::SameDetachedSigner(in, got->der); !same)
    fuzz::die("a signature is not the same signer as itself", same.error().text());
  return 0;
}
