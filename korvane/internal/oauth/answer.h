#pragma once
// Reading the answers of the hub and of the sign-on provider.
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/net/http_client.h"

namespace korvane::oauth::detail {

// Answers are small JSON records; a peer that sends more than this is cut off with an error
// rather than read without end.
inline constexpr size_t kMaxAnswerBytes = 1u << 20;

// No overall time limit: the user waits on the terminal and may end the command.
common::net::ClientOptions answerOptions();

// Decodes a JSON object into a record through `fields`; null decodes to nothing, any other
// JSON value is an error.
common::Error decodeAnswer(std::string_view body, const std::function<void(common::json::Decoder&)>& fields);

}  // namespace korvane::oauth::detail
