#include <cstdio>

#include "base/text.h"
#include "base/fill.h"
#include "platform/http/status.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {}  // namespace

Error updateRequestError(std::string message, const Error& cause) { return cause.withText(std::move(message)); }

Error updateReadError(const Context& ctx, const Error& cause, std::string_view subject) {
  // Whichever ended the context first decides.
  if (std::optional<Error> ended = ctx.err())
    return updateRequestError(ended->is(ErrDeadlineExceeded) ? msg::kTimedOut : msg::kCancelled, *ended);
  if (cause.is(ErrDeadlineExceeded)) return updateRequestError(msg::kTimedOut, cause);
  // The transport's own words never reach the user; it stays the cause.
  return cause.withText(fill(msg::kTransfer, {subject}));
}

Error updateReadError(const Context& ctx, std::string_view subject) {
  return updateReadError(ctx, Error(std::string(), ErrorKind::IO), subject);
}

Result<http::Response> requestUpdate(const Context& ctx, const HTTPClient& client, http::Request request,
                                     std::string_view subject) {
  if (!client) return fail(msg::kRequestBuild);
  request.method = "GET";
  request.body.reset();
  request.stream = nullptr;
  // Sizes and digests apply to the bytes as stored: nothing is decoded.
  request.headers.push_back({"Accept-Encoding", "identity"});
  request.errorBodyLimit = 0;
  // The client keeps no cookies and follows no redirect: a 3xx comes back as it is.
  http::FailureInfo failure;
  auto sent = client->send(ctx, request, &failure);
  if (!sent) {
    // The transfer's own time limit is the context's deadline.
    if (failure.kind == http::FailureKind::TimedOut && !ctx.err())
      return fail(updateRequestError(msg::kTimedOut, ErrDeadlineExceeded));
    if (request.sink != nullptr && !sent.error().is(http::ErrSendFailed) && !sent.error().is(http::ErrCertificate) &&
        !sent.error().is(ErrCanceled) && !sent.error().is(ErrDeadlineExceeded))
      return fail(sent.error());  // the sink's own refusal
    return fail(updateReadError(ctx, sent.error(), subject));
  }
  http::Response& r = *sent;
  if (r.status == 200) return std::move(r);
  return fail(updateStatusError(r.status, subject));
}

Error updateStatusError(int status, std::string_view subject) {
  if (status == 404 && subject == msg::kFeedSubject) return http::statusError(404, msg::kFeedNotYet);
  if (status >= 300 && status <= 399) return http::statusError(status, msg::kRedirect);
  return http::statusError(status, fill(msg::kStatus, {subject, std::to_string(status)}));
}

}  // namespace molvex::selfupdate
