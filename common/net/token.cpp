/*
 * Takes the token out of a request's header or query and compares it with the expected one.
 */
#include "common/net/token.h"

namespace common::net {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences accumulate, so a later match can't clear an earlier one: 'a' ^ 'b' leaves 3 set to
  // the end.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string PresentedToken(const Request& req) {
  std::string presented = req.HeaderValue("Authorization");
  // "Basic x" stays whole, and being non-empty keeps the query from being consulted.
  if (presented.size() >= 7 && presented.compare(0, 7, "Bearer ") == 0) presented.erase(0, 7);
  // "Bearer " with nothing behind reaches us as "Bearer": HTTP drops the trailing blank.
  if (presented == "Bearer") presented.clear();
  if (presented.empty()) presented = req.QueryValue("token");
  return presented;
}

bool TokenAccepted(const Request& req, std::string_view token) {
  // Without the empty check, a request presenting nothing would equal an empty token.
  return !token.empty() && ConstantTimeEqual(PresentedToken(req), token);
}

}  // namespace common::net
