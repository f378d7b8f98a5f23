#include "korvid/internal/watcher/claude_line_fields.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace korvid::watcher {

namespace json = common::json;

namespace {

// Deeper documents are left to the parser (which takes up to 1000 levels).
constexpr int kMaxScanDepth = 64;
// A longer exponent is left to the parser, which judges its range.
constexpr int kMaxExponentDigits = 4;

// The body of a string, between its quotes, as the text has it.
struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool escaped = false;  // holds a backslash
  bool present() const { return begin != nullptr; }
  std::string_view view() const { return {begin, static_cast<size_t>(end - begin)}; }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The keys of one object met so far: the parser keeps the last of a repeated key, which the
// scanner leaves to it.
class SeenKeys {
 public:
  bool once(unsigned bit) {
    if ((bits_ & bit) != 0) return false;
    bits_ |= bit;
    return true;
  }

 private:
  unsigned bits_ = 0;
};

// The first byte in [p, end) that ends a plain run of a string: a quote, a backslash or a control
// byte (which a string may not hold); `end` when there is none. Sixteen bytes a step where SSE2
// is there, else eight: each test of the eight-byte form flags its first matching byte exactly
// (a borrow only ever flags bytes above a true match), so the lowest flag of the three is the
// first such byte.
const char* stringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(w, control), w));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      const uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh;
      if (hit != 0) return p + (std::countr_zero(hit) / 8);
      p += 8;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool line(ClaudeLineFields& out) {
    ws();
    if (!take('{')) return false;
    enum : unsigned { kType = 1, kSubtype = 2, kContent = 4, kMessage = 8, kMeta = 16, kSummary = 32 };
    SeenKeys seen;
    bool meta = false, summary = false;
    if (!members(1, [&](std::string_view key) {
          if (key == "type") return seen.once(kType) && textOrNull(out.type) && !IsCodexLineKind(out.type);
          if (key == "subtype") return seen.once(kSubtype) && textOrNull(out.subtype);
          if (key == "content") return seen.once(kContent) && textOrNull(out.content);
          if (key == "message") return seen.once(kMessage) && message(out);
          if (key == "isMeta") return seen.once(kMeta) && looseBool(meta);
          if (key == "isCompactSummary") return seen.once(kSummary) && looseBool(summary);
          // The document's reader takes these in any case: a key in another case is its to judge.
          for (std::string_view k : {"type", "subtype", "content", "message"}) {
            if (json::KeyEqualFold(key, k)) return false;
          }
          return value(1);
        })) {
      return false;
    }
    ws();
    out.cliWritten = meta || summary;
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }

  // The members of the object whose "{" was taken; `onMember(key)` reads each value.
  template <typename Fn>
  bool members(int depth, Fn&& onMember) {
    if (depth > kMaxScanDepth) return false;
    ws();
    if (take('}')) return true;
    for (;;) {
      ws();
      Span k;
      if (!string(k)) return false;
      ws();
      if (!take(':')) return false;
      ws();
      if (k.escaped) {
        keyBuf_.clear();
        if (!decode(k, keyBuf_)) return false;
        std::string key = std::move(keyBuf_);
        if (!onMember(std::string_view(key))) return false;
      } else if (!onMember(k.view())) {
        return false;
      }
      ws();
      if (take(',')) continue;
      return take('}');
    }
  }

  // The elements of the array whose "[" was taken; `onElement()` reads each.
  template <typename Fn>
  bool elements(int depth, Fn&& onElement) {
    if (depth > kMaxScanDepth) return false;
    ws();
    if (take(']')) return true;
    for (;;) {
      ws();
      if (!onElement()) return false;
      ws();
      if (take(',')) continue;
      return take(']');
    }
  }

  // A string at the cursor, checked as the parser checks it (escapes well formed, no control
  // bytes; any other byte is kept as it is).
  bool string(Span& s) {
    if (!take('"')) return false;
    s.begin = p_;
    s.escaped = false;
    for (;;) {
      p_ = stringStop(p_, end_);
      if (p_ >= end_) return false;
      const char c = *p_;
      if (c == '"') break;
      if (c != '\\') return false;
      s.escaped = true;
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p_ += 2;
          break;
        case 'u':
          if (end_ - p_ < 6 || hex4(p_ + 2) < 0) return false;
          p_ += 6;
          break;
        default:
          return false;
      }
    }
    s.end = p_++;
    return true;
  }

  // The text of a checked string body. A surrogate escape that is not half of a pair declines:
  // the parser reads it as U+FFFD only after a second pass over the whole line.
  static bool decode(const Span& s, std::string& out) {
    const char* p = s.begin;
    out.reserve(out.size() + static_cast<size_t>(s.end - p));
    while (p < s.end) {
      const char* q = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(s.end - p)));
      if (q == nullptr) q = s.end;
      out.append(p, q);
      if (q == s.end) break;
      const char e = q[1];
      p = q + 2;
      switch (e) {
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        default: out.push_back(e); continue;  // " \ /
      }
      uint32_t cp = static_cast<uint32_t>(hex4(q + 2));
      p = q + 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        if (cp > 0xDBFF || s.end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
        const int low = hex4(p + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        p += 6;
      }
      common::utf8::Append(out, static_cast<char32_t>(cp));
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    const char* from = p_;
    while (p_ < end_ && digit(*p_)) ++p_;
    return p_ > from;
  }
  bool number() {
    take('-');
    if (take('0')) {
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      const char* from = p_;
      if (!digits() || p_ - from > kMaxExponentDigits) return false;
    }
    return true;
  }

  // Any value at the cursor, checked and passed over.
  bool value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        Span s;
        return string(s);
      }
      case '{':
        ++p_;
        return members(depth + 1, [&](std::string_view) { return value(depth + 1); });
      case '[':
        ++p_;
        return elements(depth + 1, [&] { return value(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A field the document reads as text: text or null; any other type declines.
  bool textOrNull(std::string& out) {
    out.clear();
    if (literal("null")) return true;
    Span s;
    return string(s) && decode(s, out);
  }

  // A flag read loosely: anything but true or false counts as false.
  bool looseBool(bool& out) {
    out = false;
    if (literal("true")) {
      out = true;
      return true;
    }
    return literal("false") || value(1);
  }

  bool message(ClaudeLineFields& out) {
    if (literal("null")) return true;
    if (!take('{')) return false;
    out.hasMessage = true;
    enum : unsigned { kRole = 1, kStop = 2, kContent = 4 };
    SeenKeys seen;
    return members(2, [&](std::string_view key) {
      if (key == "role") return seen.once(kRole) && textOrNull(out.role);
      if (key == "stop_reason") return seen.once(kStop) && textOrNull(out.stopReason);
      if (key == "content") return seen.once(kContent) && messageContent(out);
      for (std::string_view k : {"role", "stop_reason", "content"}) {
        if (json::KeyEqualFold(key, k)) return false;
      }
      return value(2);
    });
  }

  bool messageContent(ClaudeLineFields& out) {
    if (literal("null")) return true;
    if (p_ < end_ && *p_ == '"') {
      Span s;
      if (!string(s) || !decode(s, out.contentText)) return false;
      out.messageContent = ClaudeLineFields::Content::Text;
      return true;
    }
    if (!take('[')) {
      out.messageContent = ClaudeLineFields::Content::Other;
      return value(2);
    }
    out.messageContent = ClaudeLineFields::Content::Blocks;
    return elements(3, [&] {
      if (!take('{')) return value(3);
      return block(out.blocks.emplace_back());
    });
  }

  // A block's fields are read by exact key, as loose map reads; what each means depends on its
  // type, which may come last, so the values are kept as spans and decoded at the end.
  bool block(ClaudeBlock& b) {
    enum : unsigned { kType = 1, kText = 2, kName = 4, kInput = 8, kID = 16, kToolUseID = 32 };
    SeenKeys seen;
    Span type, text, name, id, toolUseID;
    const char* inputBegin = nullptr;
    const char* inputEnd = nullptr;
    // A string member's span; a value of another type is passed over and counts as none.
    auto stringOrSkip = [&](Span& s) {
      if (p_ < end_ && *p_ == '"') return string(s);
      return value(4);
    };
    if (!members(4, [&](std::string_view key) {
          if (key == "type") return seen.once(kType) && stringOrSkip(type);
          if (key == "text") return seen.once(kText) && stringOrSkip(text);
          if (key == "name") return seen.once(kName) && stringOrSkip(name);
          if (key == "id") return seen.once(kID) && stringOrSkip(id);
          if (key == "tool_use_id") return seen.once(kToolUseID) && stringOrSkip(toolUseID);
          if (key == "input") {
            if (!seen.once(kInput)) return false;
            const char* from = p_;
            if (!value(4)) return false;
            if (*from == '{') {
              inputBegin = from;
              inputEnd = p_;
            }
            return true;
          }
          return value(4);
        })) {
      return false;
    }
    std::string t;
    if (type.present() && !decode(type, t)) return false;
    auto decodeIf = [&](const Span& s, std::string& into) { return !s.present() || decode(s, into); };
    if (t == "text") {
      b.type = ClaudeBlock::Type::Text;
      if (text.present()) {
        b.text.emplace();
        if (!decode(text, *b.text)) return false;
      }
    } else if (t == "tool_use") {
      b.type = ClaudeBlock::Type::ToolUse;
      if (name.present()) {
        b.name.emplace();
        if (!decode(name, *b.name)) return false;
      }
      if (!decodeIf(id, b.id)) return false;
      if (inputBegin != nullptr) {
        common::Result<json::Object> in = json::ParseObject(std::string_view(inputBegin, static_cast<size_t>(inputEnd - inputBegin)));
        if (!in.ok()) return false;
        b.input = std::move(*in);
      }
    } else if (t == "tool_result") {
      b.type = ClaudeBlock::Type::ToolResult;
      if (!decodeIf(toolUseID, b.toolUseID)) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string keyBuf_;
};

// What the loose map reads of a block.
ClaudeBlock blockOf(const json::Object& block) {
  ClaudeBlock b;
  const std::string type = json::GetString(block, "type");
  if (type == "text") {
    b.type = ClaudeBlock::Type::Text;
    b.text = json::GetStringOpt(block, "text");
  } else if (type == "tool_use") {
    b.type = ClaudeBlock::Type::ToolUse;
    b.name = json::GetStringOpt(block, "name");
    if (const json::Object* in = json::GetObject(block, "input")) b.input = *in;
    b.id = json::GetString(block, "id");
  } else if (type == "tool_result") {
    b.type = ClaudeBlock::Type::ToolResult;
    b.toolUseID = json::GetString(block, "tool_use_id");
  }
  return b;
}

}  // namespace

bool IsCodexLineKind(std::string_view t) {
  return t == "response_item" || t == "event_msg" || t == "session_meta" || t == "turn_context";
}

std::optional<ClaudeLineFields> ScanClaudeLine(std::string_view line) {
  ClaudeLineFields out;
  Scanner s(line);
  if (!s.line(out)) return std::nullopt;
  return out;
}

std::optional<ClaudeLineFields> ClaudeLineFieldsOf(const json::Object& obj) {
  ClaudeLineFields out;
  json::Decoder d(obj);
  d.Field("type", out.type).Field("subtype", out.subtype).Field("content", out.content);
  d.Custom("message", [&](const json::Value& v) -> common::Error {
    if (!v.is_object()) return common::Errorf("message: cannot decode {} into a record", json::TypeName(v));
    json::Decoder md(v.get_object());
    md.Field("role", out.role).Field("stop_reason", out.stopReason);
    if (md.error()) return md.error();
    out.hasMessage = true;
    const json::Value* c = md.Find("content");
    if (c == nullptr || c->is_null()) return {};
    if (c->is_string()) {
      out.messageContent = ClaudeLineFields::Content::Text;
      out.contentText = std::string(c->get_string());
    } else if (c->is_array()) {
      out.messageContent = ClaudeLineFields::Content::Blocks;
      for (const json::Value& bv : c->get_array()) {
        if (bv.is_object()) out.blocks.push_back(blockOf(bv.get_object()));
      }
    } else {
      out.messageContent = ClaudeLineFields::Content::Other;
    }
    return {};
  });
  if (d.error()) return std::nullopt;
  // Read loosely: a key we add must never cost a line whose other fields decode.
  out.cliWritten = json::GetBool(obj, "isMeta").value_or(false) || json::GetBool(obj, "isCompactSummary").value_or(false);
  return out;
}

}  // namespace korvid::watcher
