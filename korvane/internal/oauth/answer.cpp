#include "korvane/internal/oauth/answer.h"

namespace korvane::oauth::detail {

namespace json = common::json;

common::net::ClientOptions answerOptions() {
  common::net::ClientOptions o;
  o.maxBodyBytes = kMaxAnswerBytes;
  return o;
}

common::Error decodeAnswer(std::string_view body, const std::function<void(json::Decoder&)>& fields) {
  auto v = json::Parse(body);
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_object()) return common::Errorf("json: cannot unmarshal {} into an object", json::TypeName(*v));
  json::Decoder d(v->as_object());
  fields(d);
  return d.error();
}

}  // namespace korvane::oauth::detail
