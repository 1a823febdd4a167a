#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "platform/fs/fs.h"
#include "base/text.h"
#include "platform/http/detail/libcurl.h"
#include "platform/http/http.h"
#include "platform/http/messages.h"

namespace molvex::http {

const Error ErrCertificate(msg::kCertificate, ErrorKind::Permission);
const Error ErrSendFailed(msg::kSendFailed, ErrorKind::IO);
const Error ErrSendOnceUnguarded(msg::kSendOnceUnguarded, ErrorKind::Unsupported);
const Error ErrSystemRoots(msg::kSystemRoots, ErrorKind::NotFound);
const Error ErrNoPEM(msg::kNoPEM, ErrorKind::Invalid);

namespace {

const Error ErrBadRequest(msg::kBadRequest, ErrorKind::Invalid);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers and TLS sessions shared by a client's requests, the two kinds
// libcurl supports sharing between threads at once (its connection cache is
// not: connections stay with each pooled handle). The handles made with a
// share keep it alive.
struct Share {
  CURLSH* sh = nullptr;
  std::mutex mus[CURL_LOCK_DATA_LAST];

  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        sh, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Share*>(p)->mus[d].lock(); });
    curl_share_setopt(
        sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) { static_cast<Share*>(p)->mus[d].unlock(); });
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
};

// The certificates of a PEM text, re-encoded; other blocks are skipped.
std::string pemCertificates(std::string_view pem, size_t& count) {
  count = 0;
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      unsigned long e = ERR_peek_last_error();
      // Skip a block that is not a certificate and go on; stop at the end.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      ERR_clear_error();
      if (BIO_eof(in)) break;
      continue;
    }
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      out.append(data, static_cast<size_t>(n));
      ++count;
    }
    BIO_free(mem);
    X509_free(cert);
  }
  BIO_free(in);
  return out;
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

struct Transfer {
  const Request* req = nullptr;
  CURL* h = nullptr;
  Response resp;
  bool statusKnown = false;
  bool headDone = false;  // the final reply's status and headers arrived
  bool success = false;   // 2xx
  bool sinkBegun = false;
  uint64_t sunk = 0;
  std::optional<Error> sinkError;
  std::optional<Error> sourceError;
  int sendings = 0;  // times a request sent once was about to go out

  void learnStatus() {
    if (statusKnown) return;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    success = code >= 200 && code <= 299;
    statusKnown = true;
  }
};

size_t onWrite(char* data, size_t one, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  n *= one;
  t->learnStatus();
  std::string_view chunk(data, n);
  if (t->success && t->req->sink != nullptr) {
    if (!t->sinkBegun) {
      t->sinkBegun = true;
      auto r = t->req->sink->begin(t->resp);
      if (!r) {
        t->sinkError = r.error();
        return 0;
      }
    }
    uint64_t room = t->req->sinkLimit - t->sunk;
    bool over = chunk.size() > room;
    if (over) chunk = chunk.substr(0, room);
    if (!chunk.empty()) {
      auto r = t->req->sink->write(chunk);
      if (!r) {
        t->sinkError = r.error();
        return 0;
      }
      t->sunk += chunk.size();
    }
    if (over) {
      t->resp.limitReached = true;
      return 0;
    }
    return n;
  }
  size_t limit = t->success ? t->req->bodyLimit : t->req->errorBodyLimit;
  if (t->success && t->req->discard) {
    uint64_t room = limit - t->sunk;
    if (chunk.size() > room) {
      t->sunk = limit;
      t->resp.limitReached = true;
      return 0;
    }
    t->sunk += chunk.size();
    return n;
  }
  size_t room = limit - t->resp.body.size();
  if (chunk.size() > room) {
    t->resp.body.append(chunk.substr(0, room));
    t->resp.limitReached = true;
    return 0;
  }
  t->resp.body.append(chunk);
  return n;
}

size_t onHeader(char* data, size_t one, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  n *= one;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head. The sink sees a final 2xx head now rather than with
    // the first body byte, so a refusal by the head (a stated length beyond
    // its limit) does not wait for a server that sends nothing more.
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headDone = true;
    if (code < 200 || t->req->sink == nullptr || t->sinkBegun) return n;
    t->learnStatus();
    if (!t->success) return n;
    t->sinkBegun = true;
    auto r = t->req->sink->begin(t->resp);
    if (!r) {
      t->sinkError = r.error();
      return 0;
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new status line: an interim or proxy reply came before
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
  }
  return n;
}

size_t onRead(char* buf, size_t one, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto r = t->req->stream->read(buf, one * n);
  if (!r) {
    t->sourceError = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Called right before each sending of a request sent once, any silent
// second one included.
int onPrerequest(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  return ++t->sendings > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// The guard of a request sent once. A libcurl before 7.80 knows neither
// option, answers CURLE_UNKNOWN_OPTION and would send it unguarded; the
// data goes first, so the callback never runs without it.
bool guardSendOnce(CURL* h, Transfer* t) {
  return curl_easy_setopt(h, CURLOPT_PREREQDATA, t) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest) == CURLE_OK;
}

// http and https only. A libcurl before 7.85 knows the schemes only as a
// bit mask, and would otherwise take whatever scheme a URL names.
bool onlyHTTP(CURL* h) {
  if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK) return true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
#pragma GCC diagnostic pop
}

std::string curlProxyURL(const std::string& url) {
  // Names are resolved by a SOCKS5 proxy itself, as for the other kinds.
  if (url.starts_with("socks5://")) return "socks5h://" + url.substr(9);
  return url;
}

// The trusted roots of one client, parsed once and handed to every TLS
// connection (server and HTTPS proxy); a parse per connection costs more
// than the whole exchange on a fast network.
class TrustStore {
 public:
  TrustStore(std::string blob, bool systemFolder) : blob_(std::move(blob)), systemFolder_(systemFolder) {}
  ~TrustStore() { X509_STORE_free(store_); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store with one more reference for the caller, or null when the
  // roots cannot be read (tried again on the next connection).
  X509_STORE* acquire() {
    std::lock_guard lock(mu_);
    if (blob_.empty()) {
      // The system's roots follow SSL_CERT_FILE and SSL_CERT_DIR as they
      // are when a connection starts.
      std::string file = systemRootsFile();
      std::string folder = systemFolder_ ? systemRootsFolderFromEnvironment() : std::string();
      if (store_ == nullptr || file != file_ || folder != folder_) {
        X509_STORE* fresh = loadSystem(file, folder);
        if (fresh == nullptr) return nullptr;
        X509_STORE_free(store_);
        store_ = fresh;
        file_ = std::move(file);
        folder_ = std::move(folder);
      }
    } else if (store_ == nullptr) {
      store_ = loadBlob(blob_);
      if (store_ == nullptr) return nullptr;
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  static X509_STORE* fresh() {
    X509_STORE* s = X509_STORE_new();
    // Set before sharing: libcurl sets the same flag on every connection's store.
    if (s != nullptr) X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST);
    return s;
  }

  static X509_STORE* loadSystem(const std::string& file, const std::string& folder) {
    X509_STORE* s = fresh();
    if (s == nullptr) return nullptr;
    if (X509_STORE_load_file(s, file.c_str()) != 1 ||
        (!folder.empty() && X509_STORE_load_path(s, folder.c_str()) != 1)) {
      ERR_clear_error();
      X509_STORE_free(s);
      return nullptr;
    }
    return s;
  }

  static X509_STORE* loadBlob(const std::string& pem) {
    X509_STORE* s = fresh();
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t added = 0;
    while (s != nullptr && in != nullptr) {
      X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (X509_STORE_add_cert(s, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(in);
    if (added == 0) {
      X509_STORE_free(s);
      return nullptr;
    }
    return s;
  }

  std::mutex mu_;
  const std::string blob_;  // the system's roots and the extra ones; empty: the system's alone
  const bool systemFolder_;
  X509_STORE* store_ = nullptr;
  std::string file_, folder_;
};

CURLcode onSSLContext(CURL*, void* sslctx, void* p) {
  X509_STORE* store = static_cast<TrustStore*>(p)->acquire();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes the reference
  return CURLE_OK;
}

// Handles kept between requests: one per thread sending at once, so that
// eight threads on one client keep their connections.
constexpr size_t kIdleHandles = 16;
// Kept-alive connections per handle: a client talks to a few servers (the
// laboratory server and FGIS, or a proxy) and a handle serves one request at
// a time.
constexpr long kConnectionsPerHandle = 4;
// Idle connections older than this are not reused: servers commonly close
// theirs after 5 seconds, and one that died while idle costs a retry.
constexpr long kIdleAgeSeconds = 3;

// An easy handle and the multi handle that drives it, kept between requests
// of one client; the multi handle holds the handle's own connections, made
// with the share that outlives them.
struct Handles {
  std::shared_ptr<Share> share;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  explicit Handles(std::shared_ptr<Share> s) : share(std::move(s)) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerHandle);
  }
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::string caBlob;  // empty: the system file alone
  std::unique_ptr<TrustStore> roots;
  std::mutex handlesMu;
  std::shared_ptr<Share> share = std::make_shared<Share>();  // under handlesMu
  std::vector<std::unique_ptr<Handles>> idle;                // all with share

  std::unique_ptr<Handles> takeHandles() {
    std::shared_ptr<Share> current;
    {
      std::lock_guard lock(handlesMu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
      current = share;
    }
    return std::make_unique<Handles>(std::move(current));
  }

  // A handle back from its request: options and the share dropped, so the
  // next request starts from libcurl's defaults. Handles from before the
  // last closeIdle are closed here, their connections with them.
  void giveHandles(std::unique_ptr<Handles> h) {
    curl_easy_setopt(h->easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(h->easy);
    std::lock_guard lock(handlesMu);
    if (h->share == share && idle.size() < kIdleHandles) idle.push_back(std::move(h));
  }

  // Every idle handle goes with its connections, and later requests get a
  // new share; the old one goes with its last handle.
  void dropIdle() {
    std::vector<std::unique_ptr<Handles>> old;
    auto fresh = std::make_shared<Share>();
    std::lock_guard lock(handlesMu);
    share.swap(fresh);
    old.swap(idle);
  }
};

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) return h.value;
  return std::nullopt;
}

std::string systemRootsFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

std::string systemRootsFolderFromEnvironment() {
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  if (env != nullptr && *env != '\0') return env;
  return {};
}

ClientOptions defaultTransportOptions() {
  ClientOptions o;
  o.environmentProxy = true;
  o.systemRootsFolder = true;
  return o;
}

Result<std::shared_ptr<Client>> newDefaultClient() { return Client::create(defaultTransportOptions()); }

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  if (!detail::libCurl()) return fail(msg::kNoLibrary, ErrorKind::Unsupported);
  globalInit();
  auto impl = std::make_shared<Impl>();
  if (!options.extraRootsPEM.empty()) {
    auto system = fs::readFile(systemRootsFile(), {.maxBytes = 32 << 20});
    if (!system) return fail(ErrSystemRoots);
    size_t systemCount = 0, extraCount = 0;
    std::string roots = pemCertificates(*system, systemCount);
    if (systemCount == 0) return fail(ErrSystemRoots);
    std::string extra = pemCertificates(options.extraRootsPEM, extraCount);
    if (extraCount == 0) return fail(ErrNoPEM);
    impl->caBlob = roots + extra;
  }
  if (options.proxy) {
    const std::string& u = options.proxy->url;
    if (!(u.starts_with("http://") || u.starts_with("https://") || u.starts_with("socks5://") ||
          u.starts_with("socks5h://")) ||
        hasLineBreakOrNul(u) || hasLineBreakOrNul(options.proxy->username) ||
        hasLineBreakOrNul(options.proxy->password))
      return fail(msg::kBadProxy, ErrorKind::Invalid);
  }
  impl->roots = std::make_unique<TrustStore>(impl->caBlob, options.systemRootsFolder);
  impl->options = std::move(options);
  return std::make_shared<Client>(std::move(impl));
}

Result<std::shared_ptr<Client>> Client::withProxy(std::optional<ProxyOptions> proxy) const {
  ClientOptions o = impl_->options;
  o.proxy = std::move(proxy);
  auto impl = std::make_shared<Impl>();
  impl->caBlob = impl_->caBlob;
  if (o.proxy) {
    const std::string& u = o.proxy->url;
    if (!(u.starts_with("http://") || u.starts_with("https://") || u.starts_with("socks5://") ||
          u.starts_with("socks5h://")) ||
        hasLineBreakOrNul(u) || hasLineBreakOrNul(o.proxy->username) || hasLineBreakOrNul(o.proxy->password))
      return fail(msg::kBadProxy, ErrorKind::Invalid);
  }
  impl->roots = std::make_unique<TrustStore>(impl->caBlob, o.systemRootsFolder);  // a new proxy, a new store
  impl->options = std::move(o);
  return std::make_shared<Client>(std::move(impl));
}

void Client::closeIdle() const { impl_->dropIdle(); }

const ClientOptions& Client::options() const { return impl_->options; }

namespace {

// libcurl's outcome in the client's own terms.
FailureKind failureKind(CURLcode code, long proxyError) {
  if (proxyError == CURLPX_NO_AUTH) return FailureKind::ProxyAuthMethods;
  if (proxyError == CURLPX_USER_REJECTED) return FailureKind::ProxyAuthRefused;
  switch (code) {
    case CURLE_OK:
      return FailureKind::None;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_PROXY:
      return FailureKind::ProxyRefused;
    case CURLE_PEER_FAILED_VERIFICATION:
      return FailureKind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return FailureKind::TLS;
    default:
      return FailureKind::Other;
  }
}

}  // namespace

Result<Response> Client::send(const Context& ctx, const Request& req, FailureInfo* failure) const {
  Context derived = ctx.withTimeout(req.timeout);
  if (auto e = derived.err()) return fail(*e);
  if (!isToken(req.method) || hasLineBreakOrNul(req.url) || req.url.empty()) return fail(ErrBadRequest);
  for (const auto& h : req.headers)
    if (!isToken(h.name) || hasLineBreakOrNul(h.value)) return fail(ErrBadRequest);

  const ClientOptions& o = impl_->options;

  // The handles go back to the client after the request.
  struct Lease {
    Client::Impl& impl;
    std::unique_ptr<Handles> handles = impl.takeHandles();
    CURL* easy = handles->easy;
    CURLM* multi = handles->multi;
    curl_slist* headers = nullptr;
    bool added = false;
    ~Lease() {
      if (added) curl_multi_remove_handle(multi, easy);
      if (easy != nullptr && multi != nullptr) impl.giveHandles(std::move(handles));
      curl_slist_free_all(headers);
    }
  } hs{*impl_};
  if (hs.easy == nullptr || hs.multi == nullptr) return fail(ErrBadRequest);
  CURL* h = hs.easy;

  Transfer t;
  t.req = &req;
  t.h = h;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (!onlyHTTP(h)) return fail(ErrBadRequest);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, hs.handles->share->sh);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  if (auto dl = derived.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - derived.clock().steadyNow()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1) + 2));
  }
  // The client's own store replaces libcurl's roots on both legs; libcurl
  // loads none itself and keeps no cache of its own.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_->roots.get());
  std::string proxyURL;
  if (o.proxy) {
    proxyURL = curlProxyURL(o.proxy->url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxyURL.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!o.proxy->username.empty() || !o.proxy->password.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, o.proxy->username.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, o.proxy->password.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else if (!o.environmentProxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // also ignores the environment's proxy variables
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  bool hasBody = req.body.has_value() || req.stream != nullptr;
  bool callerType = false;
  for (const auto& hd : req.headers) {
    callerType = callerType || equalFoldASCII(hd.name, "Content-Type");
    hs.headers = curl_slist_append(hs.headers, (hd.name + ": " + hd.value).c_str());
  }
  if (!callerType) hs.headers = curl_slist_append(hs.headers, "Content-Type:");
  hs.headers = curl_slist_append(hs.headers, "Expect:");
  if (req.method == "GET" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.stream != nullptr) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.length > 0 ? req.length : -1));
      if (req.length <= 0) hs.headers = curl_slist_append(hs.headers, "Transfer-Encoding: chunked");
    } else {
      const std::string empty;
      const std::string& b = req.body ? *req.body : empty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs.headers);
  // libcurl silently sends a request again, on a fresh connection, when a
  // reused one turns out closed before any byte of the answer. Only
  // requests a server may take twice (and whose body can be sent again) go
  // over kept-alive connections; any other gets a connection of its own,
  // closed after its reply.
  const bool safeMethod = (req.method == "GET" || req.method == "HEAD") && !hasBody;
  const bool reuse = !req.sendOnce && (safeMethod || (req.repeatable && req.stream == nullptr));
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleAgeSeconds);
  if (req.sendOnce && !guardSendOnce(h, &t)) {
    if (failure != nullptr) failure->kind = FailureKind::Other;
    return fail(ErrSendOnceUnguarded);
  }

  if (curl_multi_add_handle(hs.multi, h) != CURLM_OK) return fail(ErrBadRequest);
  hs.added = true;
  CURLM* multi = hs.multi;
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    auto wake = derived.onDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          code = m->data.result;
          finished = true;
        }
      }
      if (finished || derived.done()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  if (failure != nullptr) {
    long proxyError = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &failure->connectCode);
    curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxyError);
    failure->kind = finished ? failureKind(code, proxyError) : FailureKind::None;
  }
  if (finished && t.sinkError) return fail(*t.sinkError);
  if (finished && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.resp.limitReached))) {
    t.learnStatus();
    return std::move(t.resp);
  }
  // After the final head a caller that asked for it takes the reply with
  // its broken body: the status and headers stand.
  auto failed = [&](Error e) -> Result<Response> {
    if (!req.keepHeadOnBodyError || !t.headDone) return fail(std::move(e));
    t.learnStatus();
    t.resp.bodyError = std::move(e);
    return std::move(t.resp);
  };
  if (derived.done()) return failed(*derived.err());
  if (!finished) return failed(ErrSendFailed);
  if (code == CURLE_PEER_FAILED_VERIFICATION) return failed(ErrCertificate);
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return fail(ErrBadRequest);
  return failed(ErrSendFailed);
}

}  // namespace molvex::http
