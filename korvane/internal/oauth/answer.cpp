/*
 * Turns response bodies from the hub and the sign-on provider into records. The token and register
 * decoders pass a callback to decodeAnswer, which parses the body, accepts an object or null and
 * reports the decoder's error after the callback has named its fields. The profile decoder parses
 * for itself, because it must look for the provider's error field before it reads the others.
 */
#include "korvane/internal/oauth/answer.h"

namespace korvane::oauth::detail {

namespace json = common::json;

common::net::ClientOptions answerOptions(std::chrono::milliseconds idle) {
  common::net::ClientOptions o;
  o.maxBodyBytes = kMaxAnswerBytes;
  o.idleTimeout = idle;
  return o;
}

common::Error decodeAnswer(std::string_view body, const std::function<void(json::Decoder&)>& fields) {
  auto v = json::Parse(body);
  if (!v.ok()) return v.error();
  // Returning before the callback leaves the caller's variables at their initial values.
  if (v->is_null()) return {};
  if (!v->is_object()) return common::Errorf("json: cannot unmarshal {} into an object", json::TypeName(*v));
  json::Decoder d(v->as_object());
  fields(d);
  return d.error();
}

common::Result<TokenAnswer> decodeTokenAnswer(std::string_view body) {
  // Each spelling gets its own variable, so that an empty or zero value counts as unset:
  // expires_in 0 with expiresIn 3600 gives 3600.
  std::string access, accessCamel, refresh, refreshCamel;
  int64_t expires = 0, expiresCamel = 0;
  common::Error e = decodeAnswer(body, [&](json::Decoder& d) {
    d.Field("access_token", access).Field("accessToken", accessCamel);
    d.Field("refresh_token", refresh).Field("refreshToken", refreshCamel);
    d.Field("expires_in", expires).Field("expiresIn", expiresCamel);
  });
  if (e) return e;
  TokenAnswer t;
  t.AccessToken = !access.empty() ? access : accessCamel;
  t.RefreshToken = !refresh.empty() ? refresh : refreshCamel;
  t.ExpiresIn = expires != 0 ? expires : expiresCamel;
  return t;
}

common::Result<Profile> decodeProfileAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return common::Error::Wrap(v.error(), "parse profile");
  // Null is let through here; it fills no field and so ends in the missing-id error at the bottom.
  if (!v->is_object() && !v->is_null()) {
    return common::Errorf("parse profile: json: cannot unmarshal {} into an object", json::TypeName(*v));
  }
  Profile p;
  if (v->is_object()) {
    const json::Object& obj = v->as_object();
    // The provider's own error field, matched exactly as a map lookup would.
    if (auto it = obj.find("error"); it != obj.end() && it->value().is_string() && !it->value().as_string().empty()) {
      return common::Errorf("profile api error: {}", std::string_view(it->value().as_string()));
    }
    json::Decoder d(obj);
    d.Field("userId", p.UserID).Field("username", p.Username).Field("email", p.Email).Field("zarnId", p.ZarnID);
    d.Field("user_id", p.UserIDSnake).Field("mail", p.Mail);
    if (d.error()) return common::Error::Wrap(d.error(), "parse profile");
  }
  // The order sets the preference: with only username "bob" and a mail address present, UserID
  // becomes "bob". The other fields keep what was read.
  for (const std::string* id : {&p.UserID, &p.UserIDSnake, &p.Username, &p.ZarnID, &p.Email, &p.Mail}) {
    if (!id->empty()) {
      p.UserID = *id;
      return p;
    }
  }
  return common::Errorf("profile response did not contain a recognizable user id: {}", body);
}

common::Result<std::string> decodeRegisterAnswer(std::string_view body) {
  std::string token;
  // The error goes up without a prefix; registerWithHub adds its own.
  if (common::Error e = decodeAnswer(body, [&](json::Decoder& d) { d.Field("token", token); })) return e;
  return token;
}

}  // namespace korvane::oauth::detail
