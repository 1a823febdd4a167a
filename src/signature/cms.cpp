/*
 * Reads a detached CMS signature strictly and picks out the parts that must survive enhancement.
 * Input in DER or base64 is first brought to DER, then walked from the outer wrapper to the single
 * signer, each level having to be used up completely. The walk yields an identity made of encoded
 * bytes, which the comparison of two signatures checks for equality. No signature is verified
 * cryptographically here; only structure and bytes count.
 */
#include "signature/cms.h"

#include "base/encoding.h"
#include "signature/detail/cms.h"
#include "signature/detail/der.h"
#include "signature/signature.h"

namespace molvex::signature {

namespace detail {

const Error errMalformedCMS("не удалось прочитать отсоединённую подпись CMS", ErrorKind::Invalid);

namespace {

constexpr const char* kAttached = "принимается только отсоединённая подпись без содержимого документа";
constexpr const char* kOneSigner = "подпись должна содержать ровно одного подписанта";
constexpr const char* kContainerChanged = "криптосервис изменил неизменяемые поля контейнера подписи";
constexpr const char* kSignerChanged = "криптосервис изменил данные подписанта или исходную подпись";

// 1.2.840.113549.1.7.2 and 1.2.840.113549.1.7.1, encoded.
constexpr std::string_view kSignedData("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9);
constexpr std::string_view kData("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 9);

using C = ASN1Class;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads from a copy and moves the caller's cursor only on success. An integer with no content
// bytes is refused.
std::optional<Element> takeInteger(std::string_view& cursor) {
  std::string_view s = cursor;
  auto e = takeASN1(s, C::Universal, kTagInteger, false);
  if (!e || e->contents.empty()) return std::nullopt;
  cursor = s;
  return e;
}

// Issuer and serial number, or a subject key identifier.
std::optional<std::string_view> takeSignerID(std::string_view& cursor) {
  std::string_view s = cursor;
  // Once a sequence is found, the identifier must be an issuer name and a serial number with
  // nothing after them; there is no falling back to the key identifier form.
  if (auto ias = takeASN1(s, C::Universal, kTagSequence, true)) {
    std::string_view inner = ias->contents;
    if (!takeASN1(inner, C::Universal, kTagSequence, true) || !takeInteger(inner) || !inner.empty())
      return std::nullopt;
    cursor = s;
    return ias->encoding;
  }
  auto ski = takeASN1(s, C::ContextSpecific, 0, false);
  if (!ski || ski->contents.empty()) return std::nullopt;
  cursor = s;
  return ski->encoding;
}

// Reads the signer's fields in their fixed order and returns six of them as encoded: version,
// signer identifier, digest algorithm, signed attributes, signature algorithm and signature value.
// The order matters, as SameDetachedSigner compares the arrays element by element.
Result<std::array<std::string, 6>> readCMSSigner(std::string_view s) {
  auto version = takeInteger(s);
  if (!version) return fail(errMalformedCMS);
  auto sid = takeSignerID(s);
  if (!sid) return fail(errMalformedCMS);
  auto digest = takeAlgorithm(s);
  if (!digest) return fail(errMalformedCMS);
  auto signedAttrs = takeASN1(s, C::ContextSpecific, 0, true);
  // CMS lets signed attributes be absent, but here they are required.
  if (!signedAttrs || !validCMSAttributes(signedAttrs->contents)) return fail(errMalformedCMS);
  auto algorithm = takeAlgorithm(s);
  if (!algorithm) return fail(errMalformedCMS);
  auto value = takeASN1(s, C::Universal, kTagOctetString, false);
  if (!value || value->contents.empty()) return fail(errMalformedCMS);
  // Optional, and checked but not returned: enhancement adds its data here, so a difference must
  // not count. If something else stands in this place, it remains in s and the next test refuses
  // it.
  auto unsignedAttrs = takeASN1(s, C::ContextSpecific, 1, true);
  if (!s.empty()) return fail(errMalformedCMS);
  if (unsignedAttrs && !validCMSAttributes(unsignedAttrs->contents)) return fail(errMalformedCMS);
  return std::array<std::string, 6>{std::string(version->encoding),   std::string(*sid),
                                    std::string(digest->encoding),    std::string(signedAttrs->encoding),
                                    std::string(algorithm->encoding), std::string(value->encoding)};
}

Result<cmsIdentity> readCMSIdentity(std::string_view der) {
  std::string_view top = der;
  auto contentInfo = takeASN1(top, C::Universal, kTagSequence, true);
  // Bytes after the outer sequence are refused, so nothing can trail the signature.
  if (!contentInfo || !top.empty()) return fail(errMalformedCMS);

  std::string_view ci = contentInfo->contents;
  auto type = takeOID(ci);
  if (!type || *type != kSignedData) return fail(errMalformedCMS);
  auto explicitContent = takeASN1(ci, C::ContextSpecific, 0, true);
  if (!explicitContent || !ci.empty()) return fail(errMalformedCMS);

  std::string_view wrapper = explicitContent->contents;
  auto signedData = takeASN1(wrapper, C::Universal, kTagSequence, true);
  if (!signedData || !wrapper.empty()) return fail(errMalformedCMS);

  std::string_view sd = signedData->contents;
  // The container's version is read but not kept, so a change of it alone does not count as a
  // changed container.
  if (!takeInteger(sd)) return fail(errMalformedCMS);
  auto digestAlgorithms = takeASN1(sd, C::Universal, kTagSet, true);
  if (!digestAlgorithms || digestAlgorithms->contents.empty()) return fail(errMalformedCMS);
  for (std::string_view algs = digestAlgorithms->contents; !algs.empty();)
    if (!takeAlgorithm(algs)) return fail(errMalformedCMS);

  auto encap = takeASN1(sd, C::Universal, kTagSequence, true);
  if (!encap) return fail(errMalformedCMS);
  std::string_view content = encap->contents;
  auto contentType = takeOID(content);
  if (!contentType || *contentType != kData) return fail(errMalformedCMS);
  // Anything left after the content type is the document itself, which makes the signature an
  // attached one. It gets its own message because the structure may be otherwise sound.
  if (!content.empty()) return fail(kAttached, ErrorKind::Invalid);

  // Both fields are optional and their results are dropped on purpose, as an enhanced signature
  // may carry more of them. An absent one has to leave sd in place for the reads that follow.
  takeASN1(sd, C::ContextSpecific, 0, true);  // certificates
  takeASN1(sd, C::ContextSpecific, 1, true);  // crls
  auto signerInfos = takeASN1(sd, C::Universal, kTagSet, true);
  if (!signerInfos || !sd.empty()) return fail(errMalformedCMS);

  std::string_view infos = signerInfos->contents;
  auto info = takeASN1(infos, C::Universal, kTagSequence, true);
  // Both an empty signer set and a second signer end here.
  if (!info || !infos.empty()) return fail(kOneSigner, ErrorKind::Invalid);

  cmsIdentity id;
  // Whole encodings are kept, so even the same algorithms written in another order count as a
  // change.
  id.container = {std::string(digestAlgorithms->encoding), std::string(encap->encoding)};
  id.signer = MX_TRY(readCMSSigner(info->contents));
  return id;
}

}  // namespace

Result<DetachedSignature> readDetached(std::string_view raw) {
  // Bounds the raw input before any copying or decoding; the decoded DER has its own limit below.
  if (raw.empty() || raw.size() > kMaxDetachedInput) return fail(errMalformedCMS);
  DetachedSignature out;
  // 0x30 is the DER tag of a sequence and also the character "0", but the two forms do not
  // collide: base64 of data starting with 0x30 begins with "M", since its top six bits are 12.
  if (raw.front() == '\x30') {
    out.der.assign(raw);
  } else {
    while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
    std::string text;
    text.reserve(raw.size());
    // Line breaks inside the text are dropped; other white space is left for base64Decode to
    // judge.
    for (char c : raw)
      if (c != '\n' && c != '\r') text.push_back(c);
    auto decoded = base64Decode(text);
    if (!decoded) return fail(errMalformedCMS);
    out.der = std::move(*decoded);
  }
  // Also catches input of white space alone, which decodes to nothing.
  if (out.der.empty() || out.der.size() > maxSignatureSize) return fail(errMalformedCMS);
  out.identity = MX_TRY(readCMSIdentity(out.der));
  return out;
}

}  // namespace detail

Result<std::string> DetachedDER(std::string_view raw) {
  auto sig = MX_TRY(detail::readDetached(raw));
  return std::move(sig.der);
}

Result<void> SameDetachedSigner(std::string_view before, std::string_view after) {
  auto a = MX_TRY(detail::readDetached(before));
  auto b = MX_TRY(detail::readDetached(after));
  // The container is compared first, so when both parts differ the container's message is the one
  // reported.
  if (a.identity.container != b.identity.container) return fail(detail::kContainerChanged, ErrorKind::Invalid);
  if (a.identity.signer != b.identity.signer) return fail(detail::kSignerChanged, ErrorKind::Invalid);
  return {};
}

}  // namespace molvex::signature
