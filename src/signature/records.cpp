/*
 * Turns the signature records into JSON objects; an empty notAfter or a false chainError is left
 * out, so a reader must take a missing member as unknown or false.
 */
#include "signature/signature.h"

namespace molvex::signature {

json::Value toJSON(const Certificate& c) {
  json::Object o{{"thumbprint", c.thumbprint}, {"subject", c.subject}};
  if (!c.notAfter.empty()) o.set("notAfter", c.notAfter);
  return o;
}

json::Value toJSON(const Status& s) {
  return json::Object{{"available", s.available}, {"name", s.name}, {"message", s.message}};
}

json::Value toJSON(const Verification& v) {
  json::Object o{{"state", v.state}, {"provider", v.provider}, {"message", v.message}};
  if (v.chainError) o.set("chainError", true);
  return o;
}

}  // namespace molvex::signature
