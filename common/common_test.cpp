/*
 * Pins the exact results of the common helpers: error texts, terminal text, JSON, Go-style
 * formatting, times, UTF-8, child processes, files and line reading. Many tests are a table of a
 * local Case struct and one loop, with the input streamed into the failure message so that the
 * failing row can be told. ASSERT stops a test where the next lines would use a missing result;
 * EXPECT lets the other rows run. Tests share no state, and those that need files make their own
 * under /tmp.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/case_fold.h"
#include "common/display_text.h"
#include "common/error.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/json_object.h"
#include "common/json_raw.h"
#include "common/lines.h"
#include "common/random.h"
#include "common/rate_limited_log.h"
#include "common/timefmt.h"
#include "common/utf8.h"

namespace common {
namespace {

TEST(Error, WrapKeepsSentinelAndMessage) {
  static const Error kSentinel = Error::Sentinel("agent attach is read-only");
  // Each Wrapf puts its text and ": " before the message it wraps, so the outermost context reads
  // first and the sentinel's own words come last.
  Error e = Wrapf(Wrapf(kSentinel, "attached agent is read-only: {}", "why"), "write");
  EXPECT_EQ(e.Message(), "write: attached agent is read-only: why: agent attach is read-only");
  EXPECT_TRUE(e.Is(kSentinel));
  // Is goes by the sentinel's identity, not its words: a new error with the same text does not
  // match.
  EXPECT_FALSE(Error::New("agent attach is read-only").Is(kSentinel));
  // A default Error means success and tests as false, which is why calls that must succeed are
  // checked with ASSERT_FALSE further down.
  EXPECT_FALSE(Error());
}

TEST(DisplayText, EscapesLinesAndCuts) {
  struct Case {
    std::string in, stripped, oneLine;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"\x1b[1mbold\x1b[22m \x1b[38;5;2mgreen\x1b[0m", "bold green", "\x1b[1mbold\x1b[22m \x1b[38;5;2mgreen\x1b[0m"},
      {"\x1b]0;title\x07" "after", "after", "\x1b]0;title\x07" "after"},
      {"\x1b]0;no end", "\x1b]0;no end", "\x1b]0;no end"},  // an unterminated title stays
      {"\x1b[?25l", "\x1b[?25l", "\x1b[?25l"},            // not a digits-only sequence
      {"  one line  ", "  one line  ", "  one line  "},        // one line is left as it is
      {"ls\n", "ls\n", "ls"},
      {"\n\n  cat <<EOF \nx\nEOF\n", "\n\n  cat <<EOF \nx\nEOF\n", "cat <<EOF…"},
      {"a\r\nb", "a\r\nb", "a…"},
  };
  // Both functions get the same input because they differ on purpose: StripTerminalEscapes removes
  // colours and finished titles but keeps line ends, while OneLine keeps the escapes and cuts at
  // the first line end after leading blank lines, adding "…" only when more text follows.
  for (const Case& c : cases) {
    EXPECT_EQ(display::StripTerminalEscapes(c.in), c.stripped) << c.in;
    EXPECT_EQ(display::OneLine(c.in), c.oneLine) << c.in;
  }
  // The limit counts the bytes of text kept, not the mark: "abcd" at 3 gives the six bytes
  // "abc...", and a text of exactly 3 bytes gets no mark.
  EXPECT_EQ(display::CutMarked("abc", 3), "abc");
  EXPECT_EQ(display::CutMarked("abcd", 3), "abc...");
  EXPECT_EQ(display::CutMarked("ab\u00e9", 3), "ab...");  // never half a character
}

TEST(Json, DecoderRules) {
  struct Case {
    const char* doc;
    bool ok;
    int port;
  };
  for (const Case& c : std::vector<Case>{{R"({"port": 8000})", true, 8000},
                                         {R"({"Port": 9000})", true, 9000},
                                         {R"({"port": 0})", true, 0},
                                         {R"({"port": null})", true, 7373},
                                         {R"({"port": "7373"})", false, 0},
                                         {R"({"port": 7373.5})", false, 0},
                                         {R"({"port": 1, "extra": [1]})", true, 1}}) {
    auto obj = json::ParseObject(c.doc);
    ASSERT_TRUE(obj.ok()) << c.doc;
    // Starts at a default so the rows can tell "left alone" from "set": null keeps 7373, while an
    // explicit 0 replaces it.
    int port = 7373;
    json::Decoder d(*obj);
    d.Field("port", port);
    EXPECT_EQ(!d.error(), c.ok) << c.doc;
    // After a type error only the error is checked; what the field then holds is not promised
    // here.
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.doc;
    }
  }
  // Empty input is an error, not null or an empty object.
  EXPECT_FALSE(json::Parse("").ok());
}

TEST(Json, WriterEscapesAndOrders) {
  auto v = json::Parse(R"({"b":1,"a":"<x>&","c":[1.5,1e21,0.000001,1e-7,3.0]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::Marshal(*v), R"({"a":"\u003cx\u003e\u0026","b":1,"c":[1.5,1e+21,0.000001,1e-7,3]})");
  EXPECT_EQ(json::Marshal(*v, json::KeyOrder::AsInserted).substr(0, 6), R"({"b":1)");
  EXPECT_EQ(json::Quote(std::string("a\xe4\xb8") + "b"), "\"a\\ufffd\\ufffdb\"");
  EXPECT_EQ(json::Quote("中\n"), "\"中\\n\"");
  // What a text takes once written, without writing it: the size checks of large messages.
  for (std::string text : {std::string(), std::string("plain"), std::string(1000, '<'), std::string("a\xe4\xb8") + "b",
                           std::string("\xef\xbf\xbd\xe2\x80\xa8\x01\"\\&>\t中")}) {
    // The size must agree with Quote to the byte, also where one byte grows to six: 1000 times '<'
    // gives 6000 bytes plus the two quotes.
    EXPECT_EQ(json::QuotedSize(text), json::Quote(text).size()) << json::Quote(text);
  }
  // ... and a whole value, the size a request is reserved and refused by.
  for (const char* doc : {"null", "[]", "{}", R"({"b":[true,false,null,-7,18446744073709551615,0.1,1e300]})",
                          R"({"z":{"<":"a\u0000\u2028\ufffd","y":["中",{}]},"a":""})"}) {
    auto d = json::Parse(doc);
    ASSERT_TRUE(d.ok()) << doc;
    EXPECT_EQ(json::EncodedSize(*d), json::Marshal(*d).size()) << json::Marshal(*d);
    if (d->is_object()) {
      EXPECT_EQ(json::MarshalObject(d->as_object()), json::Marshal(*d));
      // With members of its own put in: those the map has keep the map's values.
      const json::Value n(7), t("<t>");
      const json::ExtraMember extra[] = {{"b", &n}, {"m", &t}, {"a", &n}};
      json::Object with = d->as_object();
      // Builds the expected object the slow way, in a copy. The extras are listed as b, m, a, so
      // the check below also shows that AppendObjectWith puts them in sorted place whatever order
      // they are given in.
      for (const auto& m : extra) {
        if (!with.contains(m.key)) with[m.key] = *m.value;
      }
      // Starts with a byte already there to show that the object is appended, not written over;
      // that byte is taken off again in the size check.
      std::string out = "x";
      json::AppendObjectWith(out, d->as_object(), extra);
      EXPECT_EQ(out, "x" + json::Marshal(with));
      EXPECT_EQ(json::ObjectWithSize(d->as_object(), extra), out.size() - 1);
    }
  }
  EXPECT_EQ(json::EncodedSize(*v), json::Marshal(*v).size());
  json::Object o;
  o["port"] = 7373;
  o["token"] = "x";
  // Two spaces per level, a space after the colon and no line feed at the end.
  EXPECT_EQ(json::MarshalIndent(o), "{\n  \"port\": 7373,\n  \"token\": \"x\"\n}");
}

TEST(Json, RawFieldsAreTheTextsOwnBytes) {
  struct Case {
    std::string doc, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":"<b> & \u00e9 \"q\" \\"})", "a", R"("<b> & \u00e9 \"q\" \\")"},
      {R"({"n":123456789012345678901234567890,"f":1.50e+2})", "n", "123456789012345678901234567890"},
      {R"({"n":1,"f":1.50e+2})", "f", "1.50e+2"},
      {" {\n \"a\" :\t{ \"x\" : [1, {}, []] } , \"b\":1 } ", "a", R"({ "x" : [1, {}, []] })"},
      {R"({"a":"}{][,:","b":"x"})", "b", R"("x")"},
      {R"({"a":null,"b":true,"c":false})", "a", "null"},
      {R"({"a":null,"b":true,"c":false})", "c", "false"},
      {R"({"a":1})", "b", std::nullopt},
      {R"({})", "a", std::nullopt},
      // Keys as the record reader matches them: exact, else any case; a repeated key's last value.
      {R"({"Input":1})", "input", "1"},
      {R"({"INPUT":1,"input":2})", "input", "2"},
      {R"({"INPUT":1,"input":2})", "Input", "1"},
      {R"({"a":1,"a":[2]})", "a", "[2]"},
      {R"({"\u0061\ud83d\ude00":5})", "a\U0001F600", "5"},
      // Not one well-formed object: nothing.
      {R"([1])", "a", std::nullopt},
      {R"("a")", "a", std::nullopt},
      {R"({"a":1)", "a", std::nullopt},
      {R"({"a":1} x)", "a", std::nullopt},
      {R"({"a":[1,,2]})", "a", std::nullopt},
      {R"({"a":01})", "a", std::nullopt},
      {R"({"a":tru})", "a", std::nullopt},
      {R"({"a":"\x"})", "a", std::nullopt},
      {"{\"a\":\"line\nbreak\"}", "a", std::nullopt},
      {R"({"a":{"b":1,}})", "a", std::nullopt},
      {R"({"a" 1})", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = json::RawField(c.doc, c.key);
    // Only presence is compared here; the values are compared below when both sides have one, so
    // that an unexpected nullopt is reported and not dereferenced.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.doc << " " << c.key;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.doc;
    }
    // Where the parser takes the document, the span holds the value the parser finds for the key.
    if (auto obj = json::ParseObject(c.doc); obj.ok()) {
      // Scan may not be stricter than the parser: every document in the table that ParseObject
      // takes must scan too.
      ASSERT_TRUE(json::RawObject::Scan(c.doc)) << c.doc;
      const json::Value* v = json::Decoder(*obj).Find(c.key);
      ASSERT_EQ(v != nullptr, got.has_value()) << c.doc;
      if (v != nullptr) {
        auto reparsed = json::Parse(*got);
        ASSERT_TRUE(reparsed.ok()) << *got;
        // Compared as parsed values, since the span keeps the document's spelling: 1.50e+2 and 150
        // are one number in different bytes.
        EXPECT_EQ(*reparsed, *v) << c.doc;
      }
    }
  }
  // Deep nesting needs no stack of its own.
  std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = json::RawField(deep, "a");
  ASSERT_TRUE(got);
  // The span holds both halves of the nesting, 100000 opening and 100000 closing brackets.
  EXPECT_EQ(got->size(), 200000u);
}

TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacter) {
  // As Go's decoder reads them: a surrogate escape that is not half of a pair is U+FFFD, and the
  // escape after a lone high half is read on its own.
  struct Case {
    const char* doc;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"s":"\ud800"})", "\xEF\xBF\xBD"},
           {R"({"s":"\udc00x"})", "\xEF\xBF\xBDx"},
           {R"({"s":"a\uD800\u0041"})", "a\xEF\xBF\xBD" "A"},
           {R"({"s":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
           {R"({"s":"\udbff\udfff"})", "\xF4\x8F\xBF\xBF"},
           {R"({"s":"\ud800\\ud800"})", "\xEF\xBF\xBD\\ud800"},
           {R"({"s":"\\ud800"})", "\\ud800"},
           {R"({"s":"\"\ud800"})", "\"\xEF\xBF\xBD"},
       }) {
    auto obj = json::ParseObject(c.doc);
    ASSERT_TRUE(obj.ok()) << c.doc << ": " << obj.error().Message();
    EXPECT_EQ(json::GetString(*obj, "s"), c.text) << c.doc;
  }
  // Keys go through the same replacement as values, so the member is found under U+FFFD.
  auto key = json::ParseObject(R"({"\ud800":1})");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->contains("\xEF\xBF\xBD"));
  // Other faults still fail the document.
  for (const char* bad : {R"({"s":"\ud800)", R"({"s":"\ud8"})", R"({"s":"\ud800"},)"}) {
    EXPECT_FALSE(json::Parse(bad).ok()) << bad;
  }
}

// A long string is read at its own size, however it is escaped: a document holding one is
// not doubled on its way in. Its text, keys, duplicates and neighbours read as before.
TEST(Json, LongStringsAreReadAtTheirSize) {
  // A unit as written and as read, repeated past 200 KiB.
  auto repeated = [](std::string_view written, std::string_view read) {
    std::pair<std::string, std::string> out;
    // Measured on the text as read, which in these rows is never longer than its written form. The
    // plain unit of 8 bytes is repeated 25600 times to reach 204800.
    while (out.second.size() < (200u << 10)) {
      out.first.append(written);
      out.second.append(read);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::pair<std::string, std::string> s;
  } cases[] = {
      {"plain", repeated("abcdefgh", "abcdefgh")},
      {"line feeds", repeated(std::string(79, 'a') + "\\n", std::string(79, 'a') + "\n")},
      {"escapes of every length", repeated(R"(\u00e9\u4e2d\ud83d\ude00\"\\\/\tz)",
                                           "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"\\/\tz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& [written, text] = c.s;
    // The long text appears as a value, as a key, and as the second value of a key that first held
    // a short one, so each of these paths meets a long string.
    const std::string doc = R"({"a":"first","k":")" + written + R"(",")" + written + R"(":2,"a":")" + written + R"("})";
    auto obj = json::ParseObject(doc);
    ASSERT_TRUE(obj.ok()) << obj.error().Message();
    // Four members are written but "a" is given twice, which leaves three.
    ASSERT_EQ(obj->size(), 3u);
    EXPECT_EQ(obj->begin()->key(), "a");  // a key given twice keeps its first place, its last value
    for (const char* key : {"k", "a"}) {
      const json::Value* v = json::Get(*obj, key);
      ASSERT_TRUE(v && v->is_string()) << key;
      EXPECT_TRUE(v->get_string() == text) << key;
      // Capacity shows what the reader reserved: a string grown by doubling could hold nearly
      // twice its text, so only 64 spare bytes are allowed.
      EXPECT_LE(v->get_string().capacity(), text.size() + 64) << key;
    }
    // The long key is looked up by its decoded text, not by the escapes it was written with.
    EXPECT_EQ(json::GetInt(*obj, text), 2);
  }
}

TEST(GoFmt, FloatsQuotesValues) {
  struct Case {
    double in;
    const char* out;
  };
  // Exponents begin at a million and below 0.0001: 100000 and 0.0001 stay plain, while 1e6 and
  // 0.00001 become 1e+06 and 1e-05, with at least two exponent digits.
  for (const Case& c : std::vector<Case>{{1e6, "1e+06"}, {1234567, "1.234567e+06"}, {100000, "100000"},
                                         {1.5, "1.5"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2, "-2"}}) {
    EXPECT_EQ(gofmt::FormatFloat(c.in), c.out);
  }
  // Control characters without a short escape are written as \x and two digits, while printable
  // characters outside ASCII stay as they are.
  EXPECT_EQ(gofmt::Quote("a\"b\n\x01中"), "\"a\\\"b\\n\\x01中\"");
  auto v = json::Parse(R"({"z":[1,"a"],"a":{"k":null}})");
  // Maps print with sorted keys, so "a" comes before "z" although it was parsed second. Strings
  // inside get no quotes and null reads <nil>.
  EXPECT_EQ(gofmt::FormatValue(*v), "map[a:map[k:<nil>] z:[1 a]]");
}

TEST(GoFmt, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* out;
  };
  // Below a second the unit is the largest that fits: 1500 ns is 1.5µs. From a second up, hours
  // and minutes are split off and a zero is kept below a larger unit, as in 1h0m0s. Hours do not
  // roll into days, and a negative duration only gains a leading minus.
  for (const Case& c : std::vector<Case>{{30s, "30s"},
                                         {5s, "5s"},
                                         {0s, "0s"},
                                         {nanoseconds(999), "999ns"},
                                         {nanoseconds(1500), "1.5\u00b5s"},
                                         {milliseconds(200), "200ms"},
                                         {microseconds(1500), "1.5ms"},
                                         {milliseconds(2500), "2.5s"},
                                         {90s, "1m30s"},
                                         {1h, "1h0m0s"},
                                         {hours(26) + seconds(1) + milliseconds(10), "26h0m1.01s"},
                                         {milliseconds(-1500), "-1.5s"}}) {
    EXPECT_EQ(gofmt::FormatDuration(c.in), c.out);
  }
}

TEST(Random, TokenAndUUIDForms) {
  // The argument counts random bytes, and each one takes two hex digits: 16 bytes give 32
  // characters.
  std::string t = RandomHex(16);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // Position 14 is the first digit after the second hyphen (8 + 1 + 4 + 1) and holds the version,
  // 4 for a random UUID. Position 19 holds the variant, whose top two bits are 10, hence 8, 9, a
  // or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(NewUUID(), u);
}

TEST(Time, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2024-01-02T03:04:05.123456789Z");
  ASSERT_TRUE(t.ok());
  // All nine fraction digits must survive, which a double of seconds since 1970 could not hold.
  EXPECT_EQ(FormatRFC3339Nano(*t, true), "2024-01-02T03:04:05.123456789Z");
  auto t2 = ParseRFC3339("2024-01-02T05:04:05.5+02:00");
  ASSERT_TRUE(t2.ok());
  // The +02:00 is subtracted, 05:04:05.5 becoming 03:04:05.5 in UTC, and the fraction is written
  // without trailing zeros.
  EXPECT_EQ(FormatRFC3339Nano(*t2, true), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatDateTime(*t2, true), "2024-01-02 03:04:05");
  // A date without a time is refused, not read as midnight.
  EXPECT_FALSE(ParseRFC3339("2024-01-02").ok());
}

// Any transcript timestamp reaches the parser: what is not a real instant that SysTime can
// hold is refused, never wrapped or normalised into another date.
TEST(Time, RFC3339Limits) {
  // The ends are those of a signed 64-bit count of nanoseconds from 1970: the last instant is
  // 9223372036.854775807 seconds after it. The calendar rows cover the century rule as well: 2000
  // is a leap year and 1900 is not. Offsets may cross a date, so 03:04:05 at +23:59 is 03:05:05
  // the day before.
  struct Case {
    const char* text;
    const char* want;  // UTC form; nullptr: refused
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},  // the last nanosecond
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"2262-04-12T00:00:00Z", nullptr},
      {"2262-04-12T00:47:16+01:00", "2262-04-11T23:47:16Z"},  // the offset counts before the limit
      {"9999-12-31T23:59:59Z", nullptr},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},  // the first one
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"1900-02-29T00:00:00Z", nullptr},
      {"2024-02-31T00:00:00Z", nullptr},
      {"2024-04-31T00:00:00Z", nullptr},
      {"2024-00-10T00:00:00Z", nullptr},
      {"2024-13-10T00:00:00Z", nullptr},
      {"2024-01-00T00:00:00Z", nullptr},
      {"2024-01-02T24:00:00Z", nullptr},
      {"2024-01-02T23:60:00Z", nullptr},
      {"2024-01-02 03:04:05Z", nullptr},
      {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+23:59", "2024-01-01T03:05:05Z"},
      {"2024-01-02T03:04:05+24:00", nullptr},
      {"2024-01-02T03:04:05-05:60", nullptr},
      {"2024-01-02T03:04:05", nullptr},
      {"2024-01-02T03:04:05.Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.want == nullptr) {
      // When a text is wrongly taken, the message shows the date it turned into, which tells a
      // wrapped value from a normalised one.
      EXPECT_FALSE(t.ok()) << c.text << " gave " << (t.ok() ? FormatRFC3339Nano(*t, true) : "");
    } else if (t.ok()) {
      EXPECT_EQ(FormatRFC3339Nano(*t, true), c.want) << c.text;
    } else {
      // Reports the refused row and goes on, where an ASSERT would hide the rows after it.
      ADD_FAILURE() << c.text << ": " << t.error().Message();
    }
  }
}

TEST(Utf8, CutsClassesPadding) {
  // The limit is in bytes: "中" takes bytes 3 to 5, so a cut at 4 falls inside it and the whole
  // character goes, while 5 keeps it.
  EXPECT_EQ(utf8::TruncateBytes("ab中", 4), "ab");
  EXPECT_EQ(utf8::TruncateBytes("ab中", 5), "ab中");
  EXPECT_EQ(utf8::Sanitize("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(utf8::IsLetterOrDigit(U'中'));
  EXPECT_FALSE(utf8::IsLetterOrDigit(U'─'));
  EXPECT_EQ(utf8::ToLower("ÀBÇ"), "àbç");
  // The wide space U+3000 is trimmed like the ASCII ones; the space between the words stays.
  EXPECT_EQ(utf8::TrimSpace("\u3000 x y\t\n"), "x y");
  // The width counts characters: the two here are 6 bytes long and still get two spaces to reach
  // 4.
  EXPECT_EQ(utf8::PadRight("中文", 4), "中文  ");
}

// Protocol words fold A-Z only; words people write fold whole letters.
TEST(CaseFold, AsciiAndUnicode) {
  struct Case {
    std::string a, b;
    bool ascii, unicode;
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"WAITING", "waiting", true, true},
      {"Élan", "élan", false, true},
      {"ÉLAN", "élan", false, true},
      {"key", "keys", false, false},
      {"Ωmega", "ωMEGA", false, true},
  };
  // "É" and "é" are c3 89 and c3 a9 in UTF-8. Neither second byte lies in A-Z, so the ASCII
  // comparison finds them different where the Unicode one finds them equal.
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.ascii) << c.a << " " << c.b;
    EXPECT_EQ(UnicodeEqualFold(c.a, c.b), c.unicode) << c.a << " " << c.b;
  }
  EXPECT_EQ(AsciiLowerFirst("Connection refused"), "connection refused");
  // The first byte here is c3, half of a character. Changing it would break the text, so it must
  // pass through untouched.
  EXPECT_EQ(AsciiLowerFirst("Éa"), "Éa");
  EXPECT_EQ(AsciiLowerFirst(""), "");
}

TEST(RateLimitedLog, OneLinePerIntervalAndTheCountHeldBack) {
  using namespace std::chrono_literals;
  RateLimitedLog log(1min);
  // Times are handed to Admit, so the test steps through six minutes without waiting.
  const auto t0 = RateLimitedLog::Clock::time_point{} + 1h;
  // A number means "write the line" and tells how many were held back since the last one written;
  // nullopt means "hold this one back".
  EXPECT_EQ(log.Admit(t0), 0u);
  EXPECT_EQ(log.Admit(t0 + 1s), std::nullopt);
  EXPECT_EQ(log.Admit(t0 + 59s), std::nullopt);
  // A full interval after the last written line is enough, and the refusals at 1 s and 59 s do not
  // push it back. They are the 2 reported here, and the count then starts again from 0.
  EXPECT_EQ(log.Admit(t0 + 1min), 2u);
  EXPECT_EQ(log.Admit(t0 + 5min), 0u);
  EXPECT_EQ(log.Admit(t0 + 5min + 1s), std::nullopt);
  // The interval runs from the line written at 5 minutes, not from a fixed grid that began at t0.
  EXPECT_EQ(log.Admit(t0 + 6min), 1u);
}

TEST(Exec, RunsWithTimeoutAndErrors) {
  // cat ends only when its input does, so this also shows that Run closes the child's stdin after
  // writing "hi". A non-zero exit gives an error but still keeps both outputs.
  auto r = exec::Run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdinData = "hi"});
  EXPECT_EQ(r.output.out, "hi");
  EXPECT_EQ(r.output.err, "err\n");
  EXPECT_EQ(r.error.Message(), "exit status 3");
  auto slow = exec::Run({"sleep", "5"}, {.timeout = std::chrono::milliseconds(200)});
  // The error names the program and the limit, not the signal or exit status that ended it.
  EXPECT_EQ(slow.error.Message(), "sleep: timed out after 200ms");
  auto missing = exec::Run({"no-such-program-xyz"});
  EXPECT_EQ(missing.error.Message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  // Only 0, 1 and 2 reach the child, even a descriptor left inheritable by mistake.
  int leaked = ::dup2(2, 77);
  // dup2 leaves close-on-exec off on the new descriptor, so without help from Run the child would
  // inherit 77.
  ASSERT_EQ(leaked, 77);
  auto fds = exec::Run({"sh", "-c", "test -e /proc/self/fd/77 && echo leaked; test -e /proc/self/fd/2 && echo two"});
  ::close(77);
  // The "two" shows that the probe itself works; without it, a missing /proc would pass as nothing
  // leaked.
  EXPECT_EQ(fds.output.out, "two\n");
  // An override removes the old entry and goes at the end. Were both A entries kept, a program
  // that takes the first match would still see A=1.
  EXPECT_EQ(exec::MergeEnv({"A=1", "B=2"}, {"A=3"}), (std::vector<std::string>{"B=2", "A=3"}));
}

TEST(Files, AtomicAndExclusiveWrites) {
  char tmpl[] = "/tmp/korv-fs-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string p = dir + "/a/b/c.json";
  // Creates a and a/b together, since neither exists yet.
  ASSERT_FALSE(fs::MkdirAll(fs::Dir(p), 0700));
  ASSERT_FALSE(fs::CreateFileExclusive(p, "one", 0600));
  Error again = fs::CreateFileExclusive(p, "two", 0600);
  // The second create must fail with ErrExist and leave the first text in place, so a caller can
  // tell "already there" from other failures.
  EXPECT_TRUE(again.Is(fs::ErrExist));
  EXPECT_EQ(*fs::ReadFile(p), "one");
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Asks for 0644 on a file that is 0600: replacing the contents must not open a private file to
  // other users.
  ASSERT_FALSE(fs::WriteFileAtomic(p, "three", 0644));
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // kept
  // The last 3 bytes of "three".
  EXPECT_EQ(*fs::ReadTail(p, 3), "ree");
  EXPECT_TRUE(fs::ReadFile(dir + "/nope").error().Is(fs::ErrNotExist));
  // None of these names an entry inside a directory: they are empty, the directory itself, its
  // parent, or a path of more than one part.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(fs::SafePathElement(bad));
  EXPECT_TRUE(fs::SafePathElement("abc.jsonl"));
  std::system(("rm -rf " + dir).c_str());
}

TEST(Lines, EndsLimitsAndPartialLast) {
  char tmpl[] = "/tmp/korv-lines-XXXXXX";
  int fd = mkstemp(tmpl);
  std::string big(100, 'x');
  std::string data = "a\r\nb\n" + big + "\nc\nlast";
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Reads the whole file with a new reader from offset 0, a first buffer of 16 bytes and a maximum
  // of 64. A line that is too long is counted and the reading goes on; any other status ends it.
  auto collect = [&](bool unterminated, std::vector<std::string>& out, int& tooLong) {
    LineReader r(fd, 0, unterminated, 16, 64);
    std::string_view line;
    for (;;) {
      auto s = r.Next(line);
      if (s == LineReader::Status::Line) out.emplace_back(line);
      else if (s == LineReader::Status::TooLong) ++tooLong;
      else break;
    }
    return r.Offset();
  };
  std::vector<std::string> lines;
  int tooLong = 0;
  off_t off = collect(false, lines, tooLong);
  // The "\r" before a line feed is dropped with it, and "c" is still read after the line of 100
  // that was too long.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tooLong, 1);
  // Without the flag the offset stops before the 4 bytes of "last", so a later read from there
  // gets that line whole once its line feed has been written.
  EXPECT_EQ(off, static_cast<off_t>(data.size() - 4));
  lines.clear();
  tooLong = 0;
  collect(true, lines, tooLong);
  EXPECT_EQ(lines.back(), "last");
  // A line and its "\n" must fit the maximum exactly.
  std::string exact(63, 'y');
  ::ftruncate(fd, 0);
  // 63 letters and the line feed make 64 bytes, just the maximum; the second line has 64 letters,
  // 65 bytes in all, and is refused.
  std::string d2 = exact + "\n" + exact + "y\n";
  ::pwrite(fd, d2.data(), d2.size(), 0);
  lines.clear();
  tooLong = 0;
  collect(false, lines, tooLong);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(tooLong, 1);
  // Lines around and far past the buffer's first size, and past the step it looks ahead by,
  // come back whole and in order (the buffer grows to what each needs).
  std::vector<std::string> want;
  std::string d3;
  // Short lines follow long ones so that a buffer already grown is used again for them, and 0 adds
  // an empty line.
  for (size_t n : {0, 15, 16, 17, 70000, 3, 200000, 65535, 65536, 65537, 1}) {
    // Each line has its own letter, the third being 16 times 'c', so lines swapped or mixed up
    // show in the comparison.
    want.push_back(std::string(n, static_cast<char>('a' + want.size())));
    d3 += want.back() + "\n";
  }
  // No line feed follows this one, so it comes back only because the reader below is told to
  // return an unterminated last line.
  want.push_back(std::string(100000, 'z'));
  d3 += want.back();
  ::ftruncate(fd, 0);
  ASSERT_EQ(::pwrite(fd, d3.data(), d3.size(), 0), static_cast<ssize_t>(d3.size()));
  // The maximum of 1 MiB is above every length here, so a TooLong would end the loop early and
  // fail the comparison.
  LineReader grown(fd, 0, true, 16, 1 << 20);
  std::vector<std::string> got;
  std::string_view line;
  while (grown.Next(line) == LineReader::Status::Line) got.emplace_back(line);
  EXPECT_EQ(got, want);
  // Once the unterminated line has been returned, it counts as read and the offset is the end of
  // the file.
  EXPECT_EQ(grown.Offset(), static_cast<off_t>(d3.size()));
  ::close(fd);
  ::unlink(tmpl);
}

}  // namespace
}  // namespace common
