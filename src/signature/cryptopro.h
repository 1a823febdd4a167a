// The provider over the signature tools: cryptcp for signing and checks,
// certmgr beside it for the certificate list. Each operation looks cryptcp
// up anew, makes its own child processes and decides by the last result
// line the tool printed and its exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signature/signature.h"

namespace molvex::signature {

// Tool output kept per run; the rest is read and dropped.
inline constexpr size_t maxDiagnosticSize = 256 << 10;

// Where cryptcp is looked for, in order.
std::vector<std::string> cryptCPPaths();

// The first candidate that is an absolute path to a regular file (links
// followed) with an execute bit; empty when none.
std::string findExecutable(const std::vector<std::string>& candidates);

// One tool run.
struct commandResult {
  uint32_t code = 0;          // of the last result line; 0 without one
  bool reportedCode = false;  // a result line was found
  int exitCode = 0;           // -1 when a signal ended the tool
  std::string output;         // standard output and error as they arrived

  // A result line with code 0 and a zero exit status.
  bool ok() const { return reportedCode && code == 0 && exitCode == 0; }
  bool invalid() const;
  bool mayBeTrustFailure() const;
  // message, the hint for the code, and the code (or the exit status when
  // no code was reported).
  Error failure(std::string_view message, bool networkAllowed) const;
};

// The code sets, for the decisions of the callers.
bool isInvalidCode(uint32_t code);
bool isTrustFailureCode(uint32_t code);

// Runs the tool at toolPath with args in its own folder. Errors: the
// context's when it ended, "КриптоПро вернул слишком длинный ответ", or
// "запуск утилиты КриптоПро: ..." when the tool could not be run or its
// output was still held open after it ended.
Result<commandResult> runCryptCP(const Context& ctx, const std::string& toolPath, const std::vector<std::string>& args);

// The result line of a run's output: code and whether there was one.
std::pair<uint32_t, bool> lastResultCode(std::string_view output);

class cryptoPro : public Provider {
 public:
  using Resolve = std::function<std::string()>;
  using Run = std::function<Result<commandResult>(const Context&, const std::string&, const std::vector<std::string>&)>;

  cryptoPro(Resolve resolveFn, Run runFn) : resolve(std::move(resolveFn)), run(std::move(runFn)) {}

  Result<std::vector<Certificate>> Certificates(const Context& ctx) override;
  Result<void> SignDetached(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                            const std::string& thumbprint) override;
  Result<void> SignLong(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                        const std::string& thumbprint, const std::string& tsaURL) override;
  signature::Status Status() override;
  Result<Verification> Verify(const Context& ctx, const std::string& dataPath,
                              const std::string& signaturePath) override;
  Result<Verification> VerifyLong(const Context& ctx, const std::string& dataPath,
                                  const std::string& signaturePath) override;
  Result<Verification> VerifyOnline(const Context& ctx, const std::string& dataPath,
                                    const std::string& signaturePath) override;

  // The check that the signature matches the data, without the trust chain,
  // the CAdES checks or the network; both paths already absolute.
  Result<commandResult> checkIntegrity(const Context& ctx, const std::string& toolPath, const std::string& dataPath,
                                       const std::string& signaturePath);

  // The full path of cryptcp, empty when it is not installed.
  Resolve resolve;
  Run run;

 private:
  // The common worker of both signing forms; tsaURL already normalised,
  // empty for the basic form.
  Result<void> sign(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                    const std::string& thumbprint, const std::string& tsaURL);

  Result<Verification> verify(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                              bool networkAllowed);
};

}  // namespace molvex::signature
