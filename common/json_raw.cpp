/*
 * Walks an object text once from front to back and notes where each top-level value begins and
 * ends, so a value can be handed out as a slice of the text. Keys are decoded on the way, while
 * values are only checked and stepped over. A syntax error at any depth gives no object at all
 * rather than the members found so far. Lookups then search the collected members without reading
 * the text again.
 */
#include "common/json_raw.h"

#include "common/json.h"
#include "common/utf8.h"

namespace common::json {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Consumes c (after white space).
  bool take(char c) {
    // A miss still moves past the white space but not past the other byte, so callers can try one
    // character after another.
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }

  // A string at the current position; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up are not taken for control characters by the
      // comparison with 0x20.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            size_t back = i_;
            i_ += 2;
            char32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = back;  // the second escape stands on its own
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = utf8::kReplacement;
          if (out != nullptr) utf8::Append(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
    return false;
  }

  // Any value, nested containers included, without recursion (nesting depth is the input's).
  bool value() {
    std::vector<char> open;  // '{' or '[' per unfinished container
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      bool done = true;  // a whole value ends here
      if (c == '{' || c == '[') {
        ++i_;
        char close = c == '{' ? '}' : ']';
        if (peek(close)) {
          ++i_;
        } else {
          open.push_back(c);
          // The first key is read here and later ones after their comma, so each round of the
          // outer loop starts at a value.
          if (c == '{' && !(string(nullptr) && take(':'))) return false;
          done = false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (!scalar()) {
        return false;
      }
      if (!done) continue;
      // Close the containers this value finishes, or go on to the next element.
      for (;;) {
        // Returns before looking for white space, which leaves pos() just behind the value's last
        // byte; Scan cuts its slice there.
        if (open.empty()) return true;
        char top = open.back();
        if (take(',')) {
          // A comma must be followed by another key, so {"a":1,} fails here; [1,] fails in the
          // next round, where ] is no value.
          if (top == '{' && !(string(nullptr) && take(':'))) return false;
          break;
        }
        if (!take(top == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  // Adds four digits to what cp holds, so callers pass it in as 0: 00e9 gives 0xE9.
  bool hex4(char32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // A number, true, false or null.
  bool scalar() {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return true;
      }
    }
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading 0 ends the integer part. In 01 the 1 is left unread, and the caller fails on it
    // where a comma or a closing bracket has to come.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<RawObject> RawObject::Scan(std::string_view text) {
  Scanner sc(text);
  RawObject obj;
  if (!sc.take('{')) return std::nullopt;
  if (!sc.take('}')) {
    for (;;) {
      std::string key;
      if (!sc.string(&key) || !sc.take(':')) return std::nullopt;
      sc.skipSpace();
      size_t start = sc.pos();
      if (!sc.value()) return std::nullopt;
      obj.members_.emplace_back(std::move(key), text.substr(start, sc.pos() - start));
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return std::nullopt;
    }
  }
  sc.skipSpace();
  // Only white space may follow the closing brace, so two objects in a row are refused.
  if (!sc.atEnd()) return std::nullopt;
  return obj;
}

std::optional<std::string_view> RawObject::Find(std::string_view key) const {
  auto lastExact = [&](std::string_view k) -> std::optional<std::string_view> {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      if (it->first == k) return it->second;
    }
    return std::nullopt;
  };
  if (auto v = lastExact(key)) return v;
  // The first key that matches without regard to case picks the spelling, and the last member
  // spelled that way gives the value: with Id:1, ID:2, Id:3, looking for id gives 3.
  for (const auto& [k, v] : members_) {
    if (KeyEqualFold(k, key)) return lastExact(k);
  }
  return std::nullopt;
}

std::optional<std::string_view> RawField(std::string_view objectText, std::string_view key) {
  std::optional<RawObject> obj = RawObject::Scan(objectText);
  if (!obj) return std::nullopt;
  // The view points into objectText, not into obj, so it stays good after obj is gone.
  return obj->Find(key);
}

}  // namespace common::json
