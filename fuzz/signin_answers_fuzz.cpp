// The answers sign-in reads: the provider's token and profile answers and the hub's answer to a
// registration, each fed the same bytes. What decodes is written back in the answer's own form
// and must decode to the same values.
#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "korvane/internal/oauth/answer.h"

namespace json = common::json;
namespace detail = korvane::oauth::detail;
using korv::fuzz::Check;
using korv::fuzz::Written;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = korv::fuzz::AsText(data, size);

  if (auto t = detail::decodeTokenAnswer(body); t.ok()) {
    json::Writer w;
    w.BeginObject().Key("access_token").String(t->AccessToken).Key("refresh_token").String(t->RefreshToken);
    w.Key("expires_in").Int(t->ExpiresIn).EndObject();
    auto back = detail::decodeTokenAnswer(w.str());
    Check(back.ok() && back->AccessToken == Written(t->AccessToken) && back->RefreshToken == Written(t->RefreshToken) &&
              back->ExpiresIn == t->ExpiresIn,
          "a token answer written back reads the same", w.str());
  }

  if (auto p = detail::decodeProfileAnswer(body); p.ok()) {
    Check(!p->UserID.empty(), "a profile that decodes names a user");
    json::Writer w;
    w.BeginObject().Key("userId").String(p->UserID).EndObject();
    auto back = detail::decodeProfileAnswer(w.str());
    Check(back.ok() && back->UserID == Written(p->UserID), "a profile written back names the same user", w.str());
  }

  if (auto token = detail::decodeRegisterAnswer(body); token.ok()) {
    json::Writer w;
    w.BeginObject().Key("token").String(*token).EndObject();
    auto back = detail::decodeRegisterAnswer(w.str());
    Check(back.ok() && *back == Written(*token), "a registration answer written back reads the same", w.str());
  }
  return 0;
}
