#pragma once
// The access-token rule of both programs' guarded routes.
#include <string>
#include <string_view>

#include "common/net/http.h"

namespace common::net {

// The token a request presents: the Authorization header without a leading "Bearer " (exact
// case), or, when nothing is left, the first `token` query parameter.
std::string PresentedToken(const Request& req);
// Whether the request presents `token`, compared in constant time. An empty token admits nobody.
bool TokenAccepted(const Request& req, std::string_view token);
// Equality that takes the same time wherever the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace common::net
