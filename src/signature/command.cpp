/*
 * Runs the signing command-line tool and turns its printed output into a result. The outcome is
 * taken from the last result line in the text, while the process exit code serves only as a
 * fallback in messages. Callers then ask the result which class of failure its code belongs to, or
 * have it build an error with a hint.
 */
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "base/path.h"
#include "base/process.h"
#include "signature/cryptopro.h"
#include "signature/messages.h"

namespace molvex::signature {

namespace {

constexpr std::array<uint32_t, 10> kInvalidCodes = {0x20000194, 0x200001F5, 0x200001F8, 0x200001FA, 0x80090006,
                                                    0x80091004, 0x80091007, 0x80093102, 0x80093103, 0x8009310B};
constexpr std::array<uint32_t, 8> kTrustFailureCodes = {0x20000133, 0x200001F9, 0x80092012, 0x80092013,
                                                        0x800B0101, 0x800B0109, 0x800B010A, 0x800B010C};

// How long the output is still read after the tool ended or was killed.
constexpr std::chrono::seconds kExitGrace{2};

bool contains(const auto& set, uint32_t code) { return std::find(set.begin(), set.end(), code) != set.end(); }

// The line end may carry a carriage return, because in multi-line mode the dollar sign matches
// only before a line feed or at the end of the text.
const RE2& resultLine() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // the output is bytes, not always UTF-8
    return RE2(R"((?mi)^\[ErrorCode: 0x([0-9a-f]{8})\][ \t\r]*$)", o);
  }();
  return re;
}

// Codes without advice give an empty text, so the message stays as it was. Network permission
// changes the wording for 0x20000133 only.
std::string hint(uint32_t code, bool networkAllowed) {
  switch (code) {
    case 0x2000012D:
    case 0x200001F7:
    case 0x2000025A:
      return msg::kHintNoKey;
    case 0x20000133:
      return networkAllowed ? msg::kHintChainOnline : msg::kHintChainLocal;
    case 0x20000134:
    case 0x200001F6:
      return msg::kHintAlgorithm;
    case 0x20000135:
    case 0x20000136:
      return msg::kHintPrivateKey;
    default:
      return {};
  }
}

}  // namespace

bool isInvalidCode(uint32_t code) { return contains(kInvalidCodes, code); }
bool isTrustFailureCode(uint32_t code) { return contains(kTrustFailureCodes, code); }

bool commandResult::invalid() const { return isInvalidCode(code); }
bool commandResult::mayBeTrustFailure() const { return isTrustFailureCode(code); }

Error commandResult::failure(std::string_view message, bool networkAllowed) const {
  std::string text(message);
  text += hint(code, networkAllowed);
  // Room for the longer form: 38 bytes in UTF-8 with an 11-character number, plus the terminator.
  char suffix[48];
  // Without a reported code, or with a reported zero, the exit code is shown instead.
  if (reportedCode && code != 0)
    std::snprintf(suffix, sizeof suffix, " (код 0x%08X)", code);
  else
    std::snprintf(suffix, sizeof suffix, " (код процесса %d)", exitCode);
  return Error(text + suffix);
}

std::pair<uint32_t, bool> lastResultCode(std::string_view output) {
  re2::StringPiece rest(output.data(), output.size());
  std::string digits;
  bool found = false;
  std::string last;
  while (RE2::FindAndConsume(&rest, resultLine(), &digits)) {
    found = true;
    // Each match overwrites the one before, so the last result line wins. The flag returned with
    // the code tells a reported zero from no result line at all.
    last = digits;
    // An empty match cannot happen (the line has fixed text), so this moves on.
  }
  if (!found) return {0, false};
  // The pattern guarantees eight hex digits, so stoul cannot throw and the value fits 32 bits.
  return {static_cast<uint32_t>(std::stoul(last, nullptr, 16)), true};
}

Result<commandResult> runCryptCP(const Context& ctx, const std::string& toolPath,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{toolPath};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  // One merged stream lets the result line be found whichever stream the tool wrote it to.
  o.mergeOutput = true;
  o.outputLimit = maxDiagnosticSize;
  o.exitGrace = kExitGrace;
  o.workDir = path::dir(toolPath);
  auto r = runProcess(ctx, argv, o);
  // Asked before the run's own result, so a cancelled or timed-out call reports that and not the
  // failure it caused.
  if (auto e = ctx.err()) return fail(*e);
  // The result line may lie beyond the cut, so truncated output is an error and is not searched.
  if (r && r->outTruncated) return fail(msg::kTooLong);
  if (!r) return fail(r.error().wrap(msg::kStart));
  // Output a descendant still holds is not the whole answer; a result line
  // in what came so far must not count.
  if (r->outputHeld) return fail(Error(msg::kOutputHeld).wrap(msg::kStart));
  commandResult c;
  c.output = std::move(r->out);
  // A process ended by a signal has no exit code of its own; -1 marks it.
  c.exitCode = r->signal != 0 ? -1 : r->exitCode;
  std::tie(c.code, c.reportedCode) = lastResultCode(c.output);
  return c;
}

}  // namespace molvex::signature
