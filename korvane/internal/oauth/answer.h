#pragma once
// Reading the answers of the hub and of the sign-on provider.
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/net/http_client.h"
#include "korvane/internal/oauth/oauth.h"

namespace korvane::oauth::detail {

// Answers are small JSON records; a peer that sends more than this is cut off with an error
// rather than read without end.
inline constexpr size_t kMaxAnswerBytes = 1u << 20;

// No overall time limit (the user waits on the terminal and may end the command), but a peer
// that sends nothing for `idle` fails the request.
common::net::ClientOptions answerOptions(std::chrono::milliseconds idle = kAnswerIdleTimeout);

// Decodes a JSON object into a record through `fields`; null decodes to nothing, any other
// JSON value is an error.
common::Error decodeAnswer(std::string_view body, const std::function<void(common::json::Decoder&)>& fields);

// The provider's token answer; a snake_case key wins over its camelCase twin when both are set.
struct TokenAnswer {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};
common::Result<TokenAnswer> decodeTokenAnswer(std::string_view body);
// The provider's profile answer, UserID chosen from the first of its id keys that is set.
// Errors: "parse profile: %w", "profile api error: %s", "profile response did not contain a
// recognizable user id: %s".
common::Result<Profile> decodeProfileAnswer(std::string_view body);
// The hub's answer to a registration: the token it issued.
common::Result<std::string> decodeRegisterAnswer(std::string_view body);

}  // namespace korvane::oauth::detail
