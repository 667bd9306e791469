// The process's HTTPS client on libcurl. The same file builds on Linux (OpenSSL) and in the
// Windows cross build (static libcurl with Schannel); the few differences are marked _WIN32.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "sys/real.h"

namespace talvorn {

namespace {

// A redirect chain may have nine hops; the tenth redirect is an error.
constexpr long kMaxRedirects = 9;
// TCP connect, proxy tunnel and TLS handshake together.
constexpr long kConnectTimeoutMs = 30'000;
// The TLS handshake alone, from when the connection (through a proxy: its tunnel) is up.
// libcurl has no limit of its own for it; HandshakeWatch keeps it.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kBufferSize = 128 * 1024;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first of the names that is set and not empty; upper case is looked at first.
std::string envAny(const char* upper, const char* lower) {
  std::string v = envValue(upper);
  return v.empty() ? envValue(lower) : v;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Times the TLS handshake of a new connection from libcurl's progress callback, which runs
// about once a second while nothing moves.
class HandshakeWatch {
 public:
  // `proxied`: a proxy is set for the request and NO_PROXY cannot exempt the host, so the
  // handshake only starts once the proxy has opened the tunnel.
  explicit HandshakeWatch(bool proxied) : proxied_(proxied) {}

  // Looks at the transfer; true once the handshake has taken longer than kHandshakeLimit.
  bool check(CURL* curl) {
    if (expired_) return true;
    curl_off_t handshakeDone = 0;
    long connects = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    // Nothing to time on a reused connection, a plain http one, or once TLS is up.
    if (handshakeDone > 0 || connects == 0 || scheme == nullptr || !startsWithNoCase(scheme, "https")) {
      since_.reset();
      return false;
    }
    // The TCP connection is up once its local port is known: libcurl 7.88 gives the connect
    // time only after the handshake as well.
    curl_off_t connected = 0;
    long localPort = 0, tunnel = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &localPort);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    bool tunnelUp = tunnel >= 200 && tunnel < 300;
    if ((connected == 0 && localPort == 0) || (proxied_ && !tunnelUp)) return false;
    auto now = std::chrono::steady_clock::now();
    // Timed from the TCP connection, and afresh from the tunnel once it is seen up.
    if (!since_ || (tunnelUp && !sawTunnel_)) since_ = now;
    sawTunnel_ = tunnelUp;
    expired_ = now - *since_ >= kHandshakeLimit;
    return expired_;
  }
  bool expired() const { return expired_; }

 private:
  bool proxied_;
  bool sawTunnel_ = false;
  bool expired_ = false;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// State of one GET, shared with libcurl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  HttpHandler* handler = nullptr;
  bool responded = false;     // onResponse was called for the final response
  bool declined = false;      // the handler did not want the body
  bool sawLocation = false;   // the current header block carries a Location
  std::string location;       // its value
  Status handlerError;        // what onBody returned, stopping the transfer
  bool handlerDone = false;   // onBody wanted no more
  HandshakeWatch handshake{false};

  // Hands the final response's status to the handler once. False when it declined.
  bool respond() {
    if (responded) return !declined;
    responded = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    declined = !handler->onResponse(static_cast<int>(code));
    return !declined;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (ex->responded) return len;  // trailers
  if (startsWithNoCase(line, "http/")) {
    ex->sawLocation = false;
    return len;
  }
  if (startsWithNoCase(line, "location:")) {
    ex->sawLocation = true;
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    ex->location = v;
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  // End of a header block: interim answers and redirects that libcurl follows are not the
  // final response.
  long code = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || (code >= 300 && code < 400 && ex->sawLocation)) return len;
  return ex->respond() ? len : 0;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (!ex->respond()) return 0;
  BodyResult got = ex->handler->onBody(std::string_view(data, len));
  if (!got.error && !got.done) return len;
  ex->handlerError = std::move(got.error);
  ex->handlerDone = got.done;
  return 0;
}

int onXfer(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->responded && ex->handshake.check(ex->curl)) return 1;  // ends the transfer
  if (ex->responded && !ex->declined)
    ex->handler->onProgress(static_cast<int64_t>(dlnow), dltotal > 0 ? dltotal : -1);
  return 0;
}

class CurlHttp : public Http {
 public:
  CurlHttp() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // One handle for the whole process keeps connections alive between requests.
    curl_ = curl_easy_init();
  }
  ~CurlHttp() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  CurlHttp(const CurlHttp&) = delete;
  CurlHttp& operator=(const CurlHttp&) = delete;

  HttpOutcome get(const std::string& url, TimePoint deadline, HttpHandler& handler) override {
    auto fail = [&url](std::string_view why) { return Error("GET " + clipQuote(url) + ": " + std::string(why)); };
    if (curl_ == nullptr) return {fail("cannot start the HTTPS client"), false};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {fail("deadline exceeded"), false};
    long timeoutMs = left.count() > std::numeric_limits<long>::max()
                         ? std::numeric_limits<long>::max()
                         : static_cast<long>(left.count());

    curl_easy_reset(curl_);  // options only; live connections stay
    Exchange ex;
    ex.curl = curl_;
    ex.handler = &handler;
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* c = curl_;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never downgrade on a redirect: the manifest decides what gets installed.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onXfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
#ifdef _WIN32
    // The system store; an unreachable revocation server must not break downloads.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#else
    // The OpenSSL conventions for replacing the trusted roots.
    std::string caFile = envValue("SSL_CERT_FILE");
    std::string caDir = envValue("SSL_CERT_DIR");
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, caDir.c_str());
#endif
    // libcurl alone would read only the lower-case http_proxy, and ALL_PROXY besides; the
    // proxy is chosen here for the scheme of the address asked for. An empty value turns
    // libcurl's own lookup off.
    std::string proxy = startsWithNoCase(url, "https:") ? envAny("HTTPS_PROXY", "https_proxy")
                        : startsWithNoCase(url, "http:") ? envAny("HTTP_PROXY", "http_proxy")
                                                          : std::string();
    std::string noProxy = envAny("NO_PROXY", "no_proxy");
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    ex.handshake = HandshakeWatch(!proxy.empty() && noProxy.empty());

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
      ex.respond();  // a response without a body never reached the write callback
      return {std::nullopt, true};
    }
    if (ex.handshake.expired())
      return {fail("TLS handshake not done within " + std::to_string(kHandshakeLimit.count()) + " seconds"), false};
    if (ex.declined || (ex.handlerDone && !ex.handlerError)) return {std::nullopt, true};
    if (ex.handlerError) return {std::move(ex.handlerError), true};
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && ex.sawLocation)
      return {fail("refused redirect to " + clipQuote(ex.location) + " (only https addresses are followed)"), false};
    return {fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)), ex.responded};
  }

 private:
  CURL* curl_ = nullptr;
};

}  // namespace

std::unique_ptr<Http> makeHttp() { return std::make_unique<CurlHttp>(); }

}  // namespace talvorn
