#pragma once
// OAuth 2.0 sign-in (authorization-code grant) through a single-sign-on provider; the result is
// kept in ~/.korvane/oauth.json.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/error.h"

namespace korvane::oauth {

using namespace std::chrono_literals;
// A provider or hub that sends nothing for this long, at any step of a request, has failed it.
inline constexpr std::chrono::milliseconds kAnswerIdleTimeout = 60s;

struct Config {
  std::string AuthorizeURL;
  std::string TokenURL;
  std::string ProfileURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
  // Of the token and profile requests.
  std::chrono::milliseconds IdleTimeout = kAnswerIdleTimeout;
};

// From the QUORLIN_* variables; unset or empty ones take the defaults.
Config DefaultConfig();

struct LoginResult {
  std::string UserID;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

// <home>/.korvane/oauth.json; ".korvane/oauth.json" without a home directory.
std::string TokenFilePath();
// One line and a line feed; refreshToken and expiresIn only when set.
common::Error Save(const LoginResult& r, const std::string& path);
common::Result<LoginResult> LoadLoginResult(const std::string& path);

// 32 lower-case hexadecimal characters, new for every login.
std::string randomState();
// AuthorizeURL with response_type, client_id, redirect_uri and state set (other parameters
// kept), the query sorted by name.
common::Result<std::string> AuthorizeURLWithState(const Config& c, const std::string& state);
// Where the callback server listens: the redirect URI's host and port.
std::string listenAddr(const Config& c);

inline constexpr std::chrono::milliseconds kLoginTimeout = 300s;

// Prints the authorization URL on `out`, waits for the provider's redirect on a local server
// (at most `timeout`), exchanges the code and reads the user's profile.
common::Result<LoginResult> DoLogin(const Config& c, std::ostream& out, std::chrono::milliseconds timeout = kLoginTimeout);

common::Result<LoginResult> exchangeAndProfile(const Config& c, const std::string& code);

struct Profile {
  std::string UserID;  // the chosen id once fetchProfile has returned
  std::string Username;
  std::string Email;
  std::string ZarnID;
  std::string UserIDSnake;
  std::string Mail;
};
common::Result<Profile> fetchProfile(const Config& c, const std::string& accessToken);

}  // namespace korvane::oauth
