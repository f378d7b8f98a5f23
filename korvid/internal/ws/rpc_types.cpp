/*
 * Helpers for ids, base64 in both directions, NUL checks and image lists taken from JSON. Bad
 * input is reported through the return value: a Result, an Error, or an optional message that is
 * set only on refusal. The client id counter is the one piece of changing state kept here, and a
 * mutex guards it.
 */
#include "korvid/internal/ws/rpc_types.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/random.h"

namespace korvid::ws {

using common::Error;
using common::Result;

std::string generateClientID() {
  // The counter keeps ids made within the same second apart; it starts again at 1 with each
  // process, where the time part differs.
  static std::mutex mu;
  static uint64_t counter = 0;
  uint64_t n;
  {
    std::lock_guard lock(mu);
    n = ++counter;
  }
  return fmt::format("client-{}-{}", static_cast<int64_t>(std::time(nullptr)), n);
}

Result<std::string> base64Decode(std::string_view text) {
  // Drops a data URL head: "data:image/png;base64,QUI=" leaves "QUI=". Without "base64" before the
  // comma the text stays whole. Offsets in errors count from what is left.
  if (size_t comma = text.find(','); comma != std::string_view::npos) {
    if (text.substr(0, comma).find("base64") != std::string_view::npos) text = text.substr(comma + 1);
  }
  // Go's decoder skips line breaks and reports the offset of the first bad byte.
  std::string clean;
  clean.reserve(text.size());
  // offsets[k] is the place in `text` of clean[k]. In "QU\nJ*" the star is clean[3] but is
  // reported as byte 4.
  std::vector<size_t> offsets;
  offsets.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    offsets.push_back(i);
  }
  auto corrupt = [&](size_t at) {
    return common::Errorf("illegal base64 data at input byte {}", at < offsets.size() ? offsets[at] : text.size());
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  size_t i = 0;
  while (i < clean.size()) {
    int q[4];
    size_t have = 0, pad = 0;
    for (; have < 4 && i < clean.size(); ++have, ++i) {
      char c = clean[i];
      if (c == '=') {
        // One character carries 6 bits, too few for a byte, so padding needs at least two before
        // it.
        if (have < 2) return corrupt(i);
        pad = 4 - have;
        for (size_t k = 0; k < pad; ++k, ++i) {
          if (i >= clean.size() || clean[i] != '=') return corrupt(i);
        }
        // Padding must end the input: "QQ==QQ==" is refused at byte 4.
        if (i != clean.size()) return corrupt(i);
        break;
      }
      q[have] = common::Base64Value(c);
      if (q[have] < 0) return corrupt(i);
    }
    // Unpadded tails such as "QUI" are refused; the index past the end makes `corrupt` report the
    // text's length.
    if (pad == 0 && have < 4) return corrupt(clean.size());
    // "QUI=" gives 16, 20 and 8, so n is 0x414200 and the two bytes pushed are "AB".
    uint32_t n = (static_cast<uint32_t>(q[0]) << 18) | (static_cast<uint32_t>(q[1]) << 12);
    if (have > 2) n |= static_cast<uint32_t>(q[2]) << 6;
    if (have > 3) n |= static_cast<uint32_t>(q[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (have > 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (have > 3) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours where char
    // is signed.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One byte left, "A", gives n = 0x410000 and "QQ==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string generateUUID() { return common::NewUUID(); }

std::optional<std::string> checkNoNUL(std::string_view field, std::string_view v) {
  if (v.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("{} must not contain a NUL byte", field);
}

std::optional<std::string> checkNoNUL(std::string_view field, const std::vector<std::string>& v) {
  for (const std::string& s : v) {
    if (auto refused = checkNoNUL(field, s)) return refused;
  }
  return std::nullopt;
}

// Absent and non-array values both give an empty array, so callers cannot tell them apart.
json::Array toAnySlice(const std::optional<json::Value>& v) {
  if (!v || !v->is_array()) return {};
  return v->get_array();
}

// `out` is untouched when v is not an array; a later error leaves the entries decoded before it.
Error decodeImages(const json::Value& v, std::vector<ImageData>& out) {
  if (!v.is_array()) return common::Errorf("json: cannot unmarshal {} into field images of type []ws.ImageData", json::TypeName(v));
  out.clear();
  for (const auto& e : v.get_array()) {
    ImageData img;
    // A null element becomes a default ImageData, so the entries keep their positions.
    if (e.is_null()) {
      out.push_back(img);
      continue;
    }
    if (!e.is_object()) {
      return common::Errorf("json: cannot unmarshal {} into field images of type ws.ImageData", json::TypeName(e));
    }
    json::Decoder d(e.get_object());
    d.Field("data", img.data).Field("mimeType", img.mimeType);
    if (d.error()) return d.error();
    out.push_back(std::move(img));
  }
  return {};
}

}  // namespace korvid::ws
