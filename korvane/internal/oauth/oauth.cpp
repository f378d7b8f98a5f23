/*
 * Carries a sign-in from the authorization URL to a user id and tokens, and stores the result as
 * JSON. DoLogin listens for the browser's redirect on a second thread, prints the URL and blocks
 * on an Outcome, which the callback handler fills with a code or an error. A code is then traded
 * for an access token, and that token for the profile that supplies the user id. The state string
 * ties the printed URL to the redirect, so the same value must reach both the URL and the handler.
 */
#include "korvane/internal/oauth/oauth.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/net/http.h"
#include "common/net/http_client.h"
#include "common/net/query.h"
#include "common/random.h"
#include "common/thread.h"
#include "korvane/internal/oauth/answer.h"
#include "korvane/internal/oauth/credential_file.h"

#ifndef KORVANE_OAUTH_PROVIDER_HOST
#define KORVANE_OAUTH_PROVIDER_HOST ""
#endif

namespace korvane::oauth {

namespace json = common::json;
namespace net = common::net;
using common::Error;

namespace {

constexpr std::string_view kProviderHost = KORVANE_OAUTH_PROVIDER_HOST;
constexpr std::string_view kDefaultRedirectURI = "http://localhost:8384/callback";
// Must stay the host and port of kDefaultRedirectURI, or the fallback server would listen where
// the default redirect does not go.
constexpr std::string_view kDefaultListenAddr = "localhost:8384";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

std::string envOr(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

using net::Form;

// One result of the callback, to the first that takes it; later ones of the same kind are
// dropped so the handler never waits.
class Outcome {
 public:
  void deliverCode(std::string code) { deliver(code_, std::move(code)); }
  void deliverError(Error e) { deliver(err_, std::move(e)); }

  // Whichever arrived first; nothing when the time ran out.
  std::optional<std::pair<std::optional<std::string>, Error>> wait(std::chrono::milliseconds timeout) {
    // The predicate looks at the slots themselves, so a result delivered before the wait began is
    // seen at once and a spurious wake-up is ignored.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return code_.value.has_value() || err_.value.has_value(); })) {
      return std::nullopt;
    }
    // Both slots can be filled by the time the waiter looks. With a state mismatch delivered as
    // number 1 and a good code as number 2, 2 < 1 is false and the error is returned.
    bool codeFirst = code_.value && (!err_.value || code_.order < err_.order);
    if (codeFirst) return std::pair{code_.value, Error()};
    return std::pair{std::optional<std::string>(), *err_.value};
  }

 private:
  template <typename T>
  struct Slot {
    std::optional<T> value;
    int order = 0;
  };
  template <typename T>
  void deliver(Slot<T>& slot, T v) {
    {
      std::lock_guard lock(mu_);
      // A filled slot keeps its first value and number, so a repeated callback cannot change the
      // result.
      if (slot.value) return;
      slot.value = std::move(v);
      slot.order = ++delivered_;
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Slot<std::string> code_;
  Slot<Error> err_;
  // Guarded by mu_ and shared by both slots; numbering starts at 1, which makes the two orders
  // comparable.
  int delivered_ = 0;
};

constexpr std::string_view kSuccessPage =
    "<h1>Login successful!</h1><p>You can close this tab and return to the terminal.</p>";

// Runs on the server's side, not on the thread waiting in DoLogin. Exactly one of `code` and `err`
// is set by the branches, and that choice decides which slot is filled.
void handleCallback(net::HttpExchange& ex, const std::string& state, Outcome& outcome) {
  const net::Request& r = ex.request();
  net::Response resp;
  std::optional<std::string> code;
  Error err;
  if (std::string e = r.QueryValue("error"); !e.empty()) {
    err = common::Errorf("oauth error: {}", e);
    resp.body = "Login error: " + e;
  } else if (r.QueryValue("state") != state) {
    err = Error::New("state mismatch");
    resp.body = "State mismatch";
  } else if (std::string c = r.QueryValue("code"); c.empty()) {
    err = Error::New("missing code");
    resp.body = "Missing authorization code";
  } else {
    code = std::move(c);
    resp.contentType = "text/html; charset=utf-8";
    resp.body = std::string(kSuccessPage);
  }
  // Answered before the result is handed on, so the login's shutdown never cuts this answer.
  ex.Respond(resp);
  if (code) {
    outcome.deliverCode(std::move(*code));
  } else {
    outcome.deliverError(std::move(err));
  }
}

}  // namespace

Config DefaultConfig() {
  // Used for the endpoints without an override; a variable replaces the whole URL, not just its
  // host.
  std::string base = "https://" + std::string(kProviderHost);
  Config c;
  c.AuthorizeURL = envOr("QUORLIN_AUTHORIZE_URL", base + "/oauth2/authorize");
  c.TokenURL = envOr("QUORLIN_TOKEN_URL", base + "/oauth2/accessToken");
  c.ProfileURL = envOr("QUORLIN_PROFILE_URL", base + "/oauth2/profile");
  c.ClientID = envOr("QUORLIN_CLIENT_ID", "");
  c.ClientSecret = envOr("QUORLIN_CLIENT_SECRET", "");
  c.RedirectURI = envOr("QUORLIN_REDIRECT_URI", kDefaultRedirectURI);
  return c;
}

std::string TokenFilePath() { return detail::korvaneFile("oauth.json"); }

Error Save(const LoginResult& r, const std::string& path) {
  json::Writer w;
  w.BeginObject().Key("userId").String(r.UserID).Key("accessToken").String(r.AccessToken);
  if (!r.RefreshToken.empty()) w.Key("refreshToken").String(r.RefreshToken);
  if (r.ExpiresIn != 0) w.Key("expiresIn").Int(r.ExpiresIn);
  w.EndObject();
  return detail::writeCredentialFile(path, std::move(w).str() + "\n");
}

common::Result<LoginResult> LoadLoginResult(const std::string& path) {
  auto obj = detail::readCredentialObject(path);
  if (!obj.ok()) return obj.error();
  LoginResult r;
  json::Decoder d(*obj);
  d.Field("userId", r.UserID).Field("accessToken", r.AccessToken).Field("refreshToken", r.RefreshToken).Field("expiresIn", r.ExpiresIn);
  if (d.error()) return d.error();
  return r;
}

std::string randomState() { return common::RandomHex(16); }

common::Result<std::string> AuthorizeURLWithState(const Config& c, const std::string& state) {
  auto parsed = boost::urls::parse_uri_reference(c.AuthorizeURL);
  if (!parsed) return common::Errorf("parse {}: {}", common::gofmt::Quote(c.AuthorizeURL), parsed.error().message());
  // The parse result is a view into c.AuthorizeURL, so it is copied into an owning URL before the
  // query is changed.
  boost::urls::url u(*parsed);
  Form q = net::ParseQuery(u.encoded_query());
  net::SetFormValue(q, "response_type", "code");
  net::SetFormValue(q, "client_id", c.ClientID);
  net::SetFormValue(q, "redirect_uri", c.RedirectURI);
  net::SetFormValue(q, "state", state);
  // EncodeForm has already escaped the query; the plain setter would escape its percent signs a
  // second time. The path and fragment stay as parsed.
  u.set_encoded_query(net::EncodeForm(std::move(q)));
  return std::string(u.buffer());
}

std::string listenAddr(const Config& c) {
  auto u = boost::urls::parse_uri_reference(c.RedirectURI);
  if (u && u->has_authority()) {
    std::string host(u->encoded_host_and_port());
    if (!host.empty()) return host.front() == ':' ? "localhost" + host : host;
  }
  return std::string(kDefaultListenAddr);
}

common::Result<LoginResult> DoLogin(const Config& c, std::ostream& out, std::chrono::milliseconds timeout) {
  if (c.ClientID.empty()) return Error::New("QUORLIN_CLIENT_ID is not set");
  const std::string state = randomState();
  // Declared before the server and the serving thread, so it outlives the handlers that hold
  // references to it and to `state`.
  Outcome outcome;

  net::HttpServerOptions so;
  so.threads = 1;
  so.workers = 1;
  so.maxStreams = 16;
  net::HttpServer server(so);
  server.HandleStream("/callback", [&](net::HttpExchange& ex) { handleCallback(ex, state, outcome); });
  // Bound before the URL is printed, so the redirect finds a listening port. Returning here is
  // possible without a shutdown because no thread has been started yet.
  if (Error e = server.Listen(listenAddr(c))) return Error::Wrap(e, "listen callback server");
  std::thread serving([&] {
    common::SetThreadName("oauth-callback");
    (void)server.Serve();
  });
  // Every way out closes the server and waits for the requests it is answering.
  struct Stop {
    net::HttpServer& s;
    std::thread& t;
    // The join is required: destroying a std::thread that is still joinable ends the program. It
    // follows Shutdown, which makes Serve return.
    ~Stop() {
      s.Shutdown();
      t.join();
    }
  } stop{server, serving};

  auto authURL = AuthorizeURLWithState(c, state);
  if (!authURL.ok()) return authURL.error();
  out << "\nPlease open the following URL in your browser and sign in:\n" << *authURL << "\n\n";
  out.flush();

  auto got = outcome.wait(timeout);
  // No result at all is a timeout; a result without a code carries the callback's error.
  if (!got) return Error::New("login timeout");
  if (!got->first) return got->second;
  // The exchange runs before `stop` is destroyed, so callbacks that arrive meanwhile are still
  // answered.
  return exchangeAndProfile(c, *got->first);
}

common::Result<LoginResult> exchangeAndProfile(const Config& c, const std::string& code) {
  // The redirect URI must equal the one sent in the authorization URL, so both are taken from the
  // same Config field.
  Form form{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", c.RedirectURI}, {"client_id", c.ClientID}};
  if (!c.ClientSecret.empty()) form.emplace_back("client_secret", c.ClientSecret);
  auto res = net::HttpPost(c.TokenURL, kFormType, net::EncodeForm(std::move(form)), detail::answerOptions(c.IdleTimeout));
  if (!res.ok()) return Error::Wrap(res.error(), "token request");
  if (res->status != 200) return common::Errorf("token request failed ({}): {}", res->status, res->body);

  auto token = detail::decodeTokenAnswer(res->body);
  if (!token.ok()) return Error::Wrap(token.error(), "parse token response");
  LoginResult r;
  r.AccessToken = token->AccessToken;
  r.RefreshToken = token->RefreshToken;
  r.ExpiresIn = token->ExpiresIn;
  // A well-formed answer can still lack the token; stopping here keeps an empty one from being
  // sent to the profile endpoint.
  if (r.AccessToken.empty()) return Error::New("token response did not contain access_token");

  auto profile = fetchProfile(c, r.AccessToken);
  // Without a profile there is no user id, so the whole login fails and the token already received
  // is not returned.
  if (!profile.ok()) return Error::Wrap(profile.error(), "fetch profile");
  r.UserID = profile->UserID;
  return r;
}

common::Result<Profile> fetchProfile(const Config& c, const std::string& accessToken) {
  // The token travels as a form field in the body. Errors leave here without a prefix because
  // exchangeAndProfile adds "fetch profile".
  auto res = net::HttpPost(c.ProfileURL, kFormType, net::EncodeForm({{"accessToken", accessToken}}),
                            detail::answerOptions(c.IdleTimeout));
  if (!res.ok()) return res.error();
  if (res->status != 200) return common::Errorf("profile request failed ({}): {}", res->status, res->body);

  return detail::decodeProfileAnswer(res->body);
}

}  // namespace korvane::oauth
