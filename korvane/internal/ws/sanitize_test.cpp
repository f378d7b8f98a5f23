/*
 * Checks the symbol rewriting from three sides: literal inputs with their wanted outputs, long
 * texts compared with a slow model that decodes one code point at a time, and the buffer and event
 * rules around them. The model asks statusLineReplacement, which reads the same table as the fast
 * code, so a wrong table entry passes the comparisons and can show only in the literal cases. A
 * change to the chunked paths is judged mainly by the comparisons, a change to the table by the
 * literals.
 */
#include "korvane/internal/ws/sanitize.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

#include <random>
#include <string>
#include <vector>

namespace korvane::ws {
namespace {

namespace json = common::json;

TEST(SanitizeStatusLine, Texts) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  std::string manyBad, manyFffd;  // the output outgrows the buffer sized for the input
  for (int k = 0; k < 1000; ++k) {
    // Each round adds 4 bytes of input (one bad byte and a three-byte arrow) and wants 7 back
    // (three for U+FFFD, four for <CR>), so 4000 bytes become 7000.
    manyBad += "\xFF↵";
    manyFffd += fffd + "<CR>";
  }
  // A rejected sequence costs one byte at a time: after x, E2 94 at the end gives one U+FFFD for
  // E2 and another for 94, which cannot lead. The literal "a\xFF" "b" is split because a hex
  // escape takes in as many hex digits as follow, and b is one.
  for (const Case& c : std::vector<Case>{
           {"box around letters", "╭─ab─╮", "+-ab-+"},
           {"record dot", "⏺ Done", "● Done"},
           {"arrows and return", "go ← back ↵ now", "go <- back <CR> now"},
           {"all arrows", "←↑→↓", "<-^->v"},
           {"kept in the same block", "╞╟╡╢╴╿", "╞╟╡╢╴╿"},
           {"range edges", "┋┌╋╌╏║╬╭╳", "|++-||+++"},
           {"double lines", "╔═╗║╚═╝╤╥", "+=+|+=+=|"},
           {"elbow and ballot", "⎿ ☒ done", "L [X] done"},
           {"other text untouched", "héllo 世界 😀 ─", "héllo 世界 😀 -"},
           {"lone 0xFF", "a\xFF" "b", "a" + fffd + "b"},
           {"cut-off sequence at the end", "x\xE2\x94", "x" + fffd + fffd},
           {"bad continuation after E2", "\xE2\x41\x42", fffd + "AB"},
           {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
           {"overlong slash", "\xC0\xAF", fffd + fffd},
           {"overlong three bytes", "\xE0\x80\x80", fffd + fffd + fffd},
           {"lowest three-byte and highest code point kept", "\xE0\xA0\x80\xF4\x8F\xBF\xBF",
            "\xE0\xA0\x80\xF4\x8F\xBF\xBF"},
           {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
           {"long text crosses chunk edges", std::string(30, 'a') + "─" + std::string(17, 'b') + "é" + "↵",
            std::string(30, 'a') + "-" + std::string(17, 'b') + "é<CR>"},
           {"replacement char kept", fffd, fffd},
           {"output three times the input", manyBad, manyFffd},
           {"pure ASCII", "plain text, 100% ASCII\n\t~", "plain text, 100% ASCII\n\t~"},
           {"empty", "", ""},
       }) {
    EXPECT_EQ(sanitizeStatusLine(c.in), c.want) << c.name;
  }
}

// One code point at a time, as the rule reads: what the table names is replaced, a byte that
// starts no valid sequence becomes U+FFFD, the rest is kept.
std::string byCodePoint(std::string_view text) {
  std::string out;
  // The loop has no increment of its own: Next moves i past what it decoded, and start keeps where
  // that began.
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = common::utf8::Next(text, i);
    if (auto r = statusLineReplacement(cp)) {
      out += *r;
    } else if (cp == common::utf8::kReplacement && i - start == 1) {
      // A U+FFFD that was already in the text takes three bytes, so only an advance of one byte
      // marks a bad one.
      out += "\xEF\xBF\xBD";
    } else {
      // Copies the source bytes instead of encoding cp again, so kept text is compared byte for
      // byte.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Long texts go through whole chunks at a time: every fragment, at every offset and beside
// every other, must come out as the one-at-a-time rule has it.
TEST(SanitizeStatusLine, ChunkedTextMatchesTheRuleAtEveryOffset) {
  const std::vector<std::string> fragments = {
      "a", "é", "世界", "😀", "─", "→", "↵", "⏺", "☒", "’", "…", "•", "\xE2\x85\xBF", "\xE2\x99\x80",
      "\xFF", "\xC0\xAF", "\xC2", "\xE2\x94", "\xED\xA0\x80", "\xED\x9F\xBF", "\xE0\x80\x80",
      "\xE0\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\x80", "\xBF\xBF", "\xEF\xBF\xBD", "\xE5\x80", "\xF0\x9F\x98",
  };
  int mismatches = 0;
  for (const auto& a : fragments) {
    for (const auto& b : fragments) {
      // The x prefix is the ASCII run that rewriteStatusLine copies up front, so 0 to 19 covers no
      // run, whole eight-byte words and leftover bytes.
      for (size_t offset = 0; offset < 20; ++offset) {
        // Neighbours may join into a new character: E2 94 followed by 80 is U+2500 and becomes a
        // hyphen. The model reads the same joined text, so its answer still holds. The final b
        // ends the input, which leaves a cut-off fragment with nothing after it.
        std::string text = std::string(offset, 'x') + a + b + a + std::string(20, 'y') + b;
        std::string got = sanitizeStatusLine(text);
        // The count goes up only on a mismatch, and just the first five are printed; the check
        // after the loops still reports the total.
        if (got != byCodePoint(text) && ++mismatches <= 5) {
          ADD_FAILURE() << "offset " << offset << " fragments " << testing::PrintToString(a) << " "
                        << testing::PrintToString(b);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Long texts go sixteen bytes at a time, and copy whole blocks only when nothing in them needs
// a change: random mixes of the same fragments with ASCII runs of every length, so that every
// kind of character and every bad byte falls on every block position and across block edges,
// and texts of bad bytes grow the output past its first size.
TEST(SanitizeStatusLine, LongMixedTextsMatchTheRule) {
  const std::vector<std::string> fragments = {
      "é", "世界", "😀", "─", "→", "↵", "⏺", "☒", "’", "…", "\xE2\x85\xBF", "\xE2\x99\x80", "\xE2\x86\x8F",
      "\xE2\x98\x93", "\xFF", "\xC0\xAF", "\xC2", "\xE2\x94", "\xED\xA0\x80", "\xED\x9F\xBF", "\xE0\x80\x80",
      "\xE0\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\x80", "\xBF\xBF", "\xEF\xBF\xBD", "\xE5\x80", "\xF0\x9F\x98", "\xDF\xBF",
  };
  // The fixed seed lets a rerun of the same build draw the same texts, so a round number is enough
  // to find a failure again.
  std::mt19937 rng(20261216);
  int mismatches = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // The length aimed for is 0 to 399 bytes. Zero leaves the text empty, and the last fragment
    // may overshoot the others.
    const size_t want = rng() % 400;
    const bool dense = round % 4 == 0;  // few or no ASCII bytes between fragments
    while (text.size() < want) {
      // Both draws are arguments of one call, whose evaluation order the language leaves open, so
      // another compiler may build different texts from the same seed.
      if (!dense || rng() % 8 == 0) text.append(rng() % 40, static_cast<char>('a' + rng() % 26));
      text += fragments[rng() % fragments.size()];
    }
    // Replaces the mix just built. With 47 x and 399 bad bytes, 446 bytes of input become 47 + 3 *
    // 399 = 1244, far past the room first reserved.
    if (round % 10 == 0) text = std::string(rng() % 48, 'x') + std::string(200 + rng() % 200, '\xFF');
    std::string got = sanitizeStatusLine(text);
    if (got != byCodePoint(text) && ++mismatches <= 5) ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(text);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SanitizeStatusLine, PureASCIIIsNotRebuilt) {
  // Prior content shows that a false return comes before the point where rewriteStatusLine clears
  // its output.
  json::bj::string out = "untouched";
  EXPECT_FALSE(rewriteStatusLine(std::string(100, 'a'), out));
  EXPECT_EQ(out, "untouched");
  // The text must be too long for a string's inline storage: a short one lives inside the object,
  // and its address would change even when moved.
  std::string big(1000, 'x');
  const char* before = big.data();
  std::string back = sanitizeStatusLine(std::move(big));
  EXPECT_EQ(back.data(), before);  // moved through, not copied
}

TEST(StatusLineReplacement, BlockEdges) {
  struct Case {
    char32_t cp;
    const char* want;  // null: none
  };
  // U+218F and U+2613 lie just outside the table's range and test its bounds check, while U+255E
  // or U+2194 lie inside it but have no text, so their entry is zero.
  for (const Case& c : std::vector<Case>{{0x2500, "-"}, {0x2503, "|"}, {0x2504, "-"}, {0x250B, "|"}, {0x250C, "+"},
                                         {0x254B, "+"}, {0x254C, "-"}, {0x254F, "|"}, {0x2550, "="}, {0x255D, "+"},
                                         {0x255E, nullptr}, {0x255F, nullptr}, {0x2560, "+"}, {0x2561, nullptr},
                                         {0x2562, nullptr}, {0x256C, "+"}, {0x256D, "+"}, {0x2573, "+"},
                                         {0x2574, nullptr}, {0x257F, nullptr}, {0x218F, nullptr}, {0x2194, nullptr},
                                         {0x21B5, "<CR>"}, {0x23FA, "\u25CF"}, {0x2611, nullptr}, {0x2612, "[X]"},
                                         {0x2613, nullptr}, {'-', nullptr}}) {
    auto r = statusLineReplacement(c.cp);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << std::hex << static_cast<uint32_t>(c.cp);
    } else {
      // Asserts, as the next line dereferences r.
      ASSERT_TRUE(r.has_value()) << std::hex << static_cast<uint32_t>(c.cp);
      EXPECT_EQ(*r, c.want) << std::hex << static_cast<uint32_t>(c.cp);
    }
  }
}

TEST(AppendRune, Encodings) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  // Both ends of each encoded length, then values that are not characters. For 0x80 the upper bits
  // give 2, hence lead byte C2, and the low six bits are zero, hence 80.
  for (const Case& c : std::vector<Case>{{0x41, "A"},
                                         {0x7F, "\x7F"},
                                         {0x80, "\xC2\x80"},
                                         {0x7FF, "\xDF\xBF"},
                                         {0x800, "\xE0\xA0\x80"},
                                         {0xFFFF, "\xEF\xBF\xBF"},
                                         {0x10000, "\xF0\x90\x80\x80"},
                                         {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                                         {0xD800, "\xEF\xBF\xBD"},
                                         {0xDFFF, "\xEF\xBF\xBD"},
                                         {0x110000, "\xEF\xBF\xBD"}}) {
    // The leading character shows that appendRune adds to the string and does not overwrite it.
    std::string buf = ">";
    EXPECT_EQ(appendRune(buf, c.cp), ">" + c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(SanitizeEventInPlace, OnlyMessageTextsChange) {
  struct Case {
    const char* name;
    std::string event, want;
  };
  for (const Case& c : std::vector<Case>{
           {"message", R"({"jsonrpc":"2.0","method":"conversation.message","params":{"text":"─→","role":"x─"}})",
            R"({"jsonrpc":"2.0","method":"conversation.message","params":{"text":"--\u003e","role":"x─"}})"},
           {"message update", R"({"method":"conversation.message_update","params":{"text":"│ok│","seq":3}})",
            R"({"method":"conversation.message_update","params":{"text":"|ok|","seq":3}})"},
           {"status event", R"({"method":"agent.status_changed","params":{"text":"─"}})",
            R"({"method":"agent.status_changed","params":{"text":"─"}})"},
           {"cleared event", R"({"method":"conversation.cleared","params":{"text":"─"}})",
            R"({"method":"conversation.cleared","params":{"text":"─"}})"},
           {"params a list", R"({"method":"conversation.message","params":["─"]})",
            R"({"method":"conversation.message","params":["─"]})"},
           {"text not a string", R"({"method":"conversation.message","params":{"text":["─"]}})",
            R"({"method":"conversation.message","params":{"text":["─"]}})"},
           {"method not a string", R"({"method":1,"params":{"text":"─"}})", R"({"method":1,"params":{"text":"─"}})"},
           {"no params", R"({"method":"conversation.message"})", R"({"method":"conversation.message"})"},
       }) {
    auto ev = json::ParseObject(c.event);
    ASSERT_TRUE(ev.ok()) << c.name;
    sanitizeEventInPlace(&*ev);
    auto want = json::ParseObject(c.want);
    ASSERT_TRUE(want.ok()) << c.name;
    // Both sides pass through the same parser and writer, so a difference in escaping alone does
    // not count.
    EXPECT_EQ(json::Marshal(*ev), json::Marshal(*want)) << c.name;
  }
  sanitizeEventInPlace(nullptr);  // no event: nothing to do
}

}  // namespace
}  // namespace korvane::ws
