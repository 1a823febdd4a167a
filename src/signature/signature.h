// Detached electronic signatures through the signature tools installed on
// this computer. Provider hides the tools; its only implementation runs them
// as child processes (signature/cryptopro.h). The provider keeps no state
// between calls and holds no lock: every operation looks the tools up anew
// and may run at the same time as any other, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::signature {

// The largest signature file that is read or produced.
inline constexpr uint64_t maxSignatureSize = 16 << 20;

// A certificate of the personal store with a linked private key.
struct Certificate {
  std::string thumbprint;  // 40 upper-case hexadecimal digits
  std::string subject;
  std::string notAfter;  // RFC 3339, empty when unknown
  bool operator==(const Certificate&) const = default;
};
json::Value toJSON(const Certificate& c);

// Whether the tools are installed, for the signing dialogs.
struct Status {
  bool available = false;
  std::string name;
  std::string message;
  bool operator==(const Status&) const = default;
};
json::Value toJSON(const Status& s);

// The outcome of one check: "valid", "invalid", "integrity_only", "error" or
// "unavailable"; empty only beside an error.
struct Verification {
  std::string state;
  std::string provider;
  std::string message;
  // Only with "error": the full check failed on trust, not on the signature.
  bool chainError = false;
  bool operator==(const Verification&) const = default;
};
json::Value toJSON(const Verification& v);

class Provider {
 public:
  virtual ~Provider() = default;
  // The personal store's certificates that can sign now.
  virtual Result<std::vector<Certificate>> Certificates(const Context& ctx) = 0;
  // A basic detached signature of dataPath at signaturePath, which must not
  // exist yet.
  virtual Result<void> SignDetached(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                    const std::string& thumbprint) = 0;
  // The long form, with a time stamp from the service at tsaURL.
  virtual Result<void> SignLong(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                const std::string& thumbprint, const std::string& tsaURL) = 0;
  // Qualified: inside the class the name is the operation's.
  virtual signature::Status Status() = 0;
  // Checks with local trust data only.
  virtual Result<Verification> Verify(const Context& ctx, const std::string& dataPath,
                                      const std::string& signaturePath) = 0;
  // Checks a long-form signature (network checks allowed).
  virtual Result<Verification> VerifyLong(const Context& ctx, const std::string& dataPath,
                                          const std::string& signaturePath) = 0;
  // Checks with network checks allowed.
  virtual Result<Verification> VerifyOnline(const Context& ctx, const std::string& dataPath,
                                            const std::string& signaturePath) = 0;
};

// The provider over the tools at their fixed place.
std::shared_ptr<Provider> New();

// Trimmed, without spaces, colons and hyphens: 40 hexadecimal digits in
// either case, returned in upper case.
Result<std::string> NormalizeThumbprint(std::string_view text);

// The absolute path of name, which must be a regular file (a link is not);
// with limit above 0 also of 1 to limit bytes.
Result<std::string> regularFile(std::string_view name, uint64_t limit);

}  // namespace molvex::signature
