/*
 * Pins down how permission requests are written to JSON and read back, how the book of pending and
 * answered requests behaves, and how terminal footers are cleaned and recognised. Most tests run
 * tables of named cases, with the name traced so that a failure tells which row broke. The last
 * test reads captured screens from the source tree, so those files must be present when it runs.
 */
#include "korvid/internal/agent/permission.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/permission_resolver.h"

namespace korvid::agent {
namespace {

using common::json::Object;

// Timestamp stays 0, which makes AddRequest stamp the request with the current time; tests that
// need a fixed time set it themselves.
PermissionRequest req(std::string id, std::string tool = "Bash") {
  PermissionRequest r;
  r.RequestID = std::move(id);
  r.ToolName = std::move(tool);
  return r;
}

// Text that does not parse is recorded as a failure and yields an empty object, so the caller
// never dereferences an error result.
Object parseObject(std::string_view text) {
  auto o = common::json::ParseObject(text);
  EXPECT_TRUE(o.ok()) << text;
  return o.ok() ? *o : Object{};
}

// Whole strings are compared, so the order of the keys is checked along with their values.
TEST(PermissionRequestJSON, MinimalAndFullForms) {
  PermissionRequest r = req("r1");
  // Input and timestamp are written even when unset, as null and 0; the other unset fields leave
  // no key.
  EXPECT_EQ(r.MarshalJSON(), R"({"request_id":"r1","tool_name":"Bash","input":null,"timestamp":0})");

  r.DisplayName = "Run";
  r.Title = "T";
  r.Description = "D";
  r.Input = parseObject(R"({"command":"ls"})");
  PermissionSuggestion s;
  s.Type = "addRules";
  // The empty RuleType must leave no "ruleType" key in the expected text.
  s.Rules.push_back(Rule{"Bash", "", "ls:*"});
  s.Directories = {"/tmp"};
  s.Destination = "session";
  r.PermissionSuggestions.push_back(s);
  // Empty lists and an empty destination are left out too, so this suggestion shrinks to its type
  // and mode.
  r.PermissionSuggestions.push_back(PermissionSuggestion{"setMode", "acceptEdits", {}, {}, ""});
  r.ToolUseID = "tu";
  r.AgentID = "sub";
  r.BlockedPath = "/etc";
  r.DecisionReason = "why";
  // Presence decides here, not content: an engaged value with two empty strings still writes
  // "ai_validation" with both keys.
  r.AIValidation = AIValidationInfo{"", ""};
  r.Options = {PermissionOption{"allow", "Yes", "y"}, PermissionOption{"deny", "No", ""}};
  r.Source = "codex";
  r.Timestamp = 1700000000123;
  EXPECT_EQ(r.MarshalJSON(),
            R"({"request_id":"r1","tool_name":"Bash","display_name":"Run","title":"T","description":"D",)"
            R"("input":{"command":"ls"},"permission_suggestions":[{"type":"addRules","rules":[{"tool":"Bash",)"
            R"("ruleContent":"ls:*"}],"directories":["/tmp"],"destination":"session"},{"type":"setMode",)"
            R"("mode":"acceptEdits"}],"tool_use_id":"tu","agent_id":"sub","blocked_path":"/etc",)"
            R"("decision_reason":"why","ai_validation":{"verdict":"","reason":""},"options":[{"behavior":"allow",)"
            R"("label":"Yes","key":"y"},{"behavior":"deny","label":"No"}],"source":"codex","timestamp":1700000000123})");

  // The JSON form reads back to the same record.
  auto back = PermissionRequestFromPayload(common::json::Value(r.ToJSON()));
  ASSERT_TRUE(back.has_value());
  // The record has no equality operator, so the JSON texts stand in for it. This works because
  // Input is set: an absent one is written as null and would read back as {}.
  EXPECT_EQ(back->MarshalJSON(), r.MarshalJSON());
}

// The id comes from "request_id", or from "tool_use_id" when that is missing. One field of the
// wrong type rejects the whole request instead of being skipped, and a request that is accepted
// always has an Input, if only an empty one.
TEST(PermissionRequestFromPayload, IdsInputAndBadShapes) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> wantID;  // none: no request
    std::string wantInput;
  } cases[] = {
      {"tool use id stands in", R"({"tool_use_id":"t1"})", "t1", "{}"},
      {"request id wins", R"({"request_id":"r","tool_use_id":"t","input":{"a":1}})", "r", R"({"a":1})"},
      {"keys match without case", R"({"REQUEST_ID":"R2","Tool_Name":"Edit"})", "R2", "{}"},
      {"null input becomes empty", R"({"request_id":"r","input":null})", "r", "{}"},
      {"unknown keys dropped", R"({"request_id":"r","extra":[1]})", "r", "{}"},
      {"no id", R"({"tool_name":"Bash"})", std::nullopt, ""},
      {"empty ids", R"({"request_id":"","tool_use_id":""})", std::nullopt, ""},
      {"wrong type fails the read", R"({"request_id":"r","timestamp":"soon"})", std::nullopt, ""},
      {"fractional timestamp", R"({"request_id":"r","timestamp":1.5})", std::nullopt, ""},
      {"options not a list", R"({"request_id":"r","options":{"a":1}})", std::nullopt, ""},
      {"input not a map", R"({"request_id":"r","input":"ls"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object payload = parseObject(c.payload);
    auto got = PermissionRequestFromPayload(&payload);
    // ASSERT leaves the whole test at the first mismatch, which keeps the dereferences below from
    // touching an empty result.
    ASSERT_EQ(got.has_value(), c.wantID.has_value());
    if (!got) continue;
    EXPECT_EQ(got->RequestID, *c.wantID);
    ASSERT_TRUE(got->Input.has_value());
    EXPECT_EQ(common::json::Marshal(common::json::Value(*got->Input)), c.wantInput);
  }
  // The two overloads each have their own way of holding no map: a null pointer, and a JSON value
  // of another type.
  EXPECT_FALSE(PermissionRequestFromPayload(nullptr).has_value());
  EXPECT_FALSE(PermissionRequestFromPayload(common::json::Value("text")).has_value());

  Object codex = parseObject(
      R"({"request_id":"c1","tool_name":"exec","source":"codex","timestamp":42,)"
      R"("options":[{"behavior":"allow","label":"Yes","key":"y"}],"ai_validation":{"verdict":"ok","reason":"r"}})");
  auto got = PermissionRequestFromPayload(&codex);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Source, "codex");
  EXPECT_EQ(got->Timestamp, 42);
  ASSERT_EQ(got->Options.size(), 1u);
  EXPECT_EQ(got->Options[0].Key, "y");
  ASSERT_TRUE(got->AIValidation.has_value());
  EXPECT_EQ(got->AIValidation->Verdict, "ok");
}

// Follows ids through the book: booked, replaced while pending, answered once, and refused from
// then on.
TEST(PermissionManager, BookLifecycle) {
  PermissionManager pm;
  int64_t before = common::NowUnixMilli();
  pm.AddRequest(req("a"));
  auto a = pm.GetRequest("a");
  ASSERT_TRUE(a.has_value());
  // The stamp is bracketed by clock readings taken before and after, so the check needs no fixed
  // time or tolerance.
  EXPECT_GE(a->Timestamp, before);
  EXPECT_LE(a->Timestamp, common::NowUnixMilli());

  PermissionRequest stamped = req("b");
  stamped.Timestamp = 1234;
  pm.AddRequest(stamped);
  EXPECT_EQ(pm.GetRequest("b")->Timestamp, 1234);
  pm.AddRequest(req("b", "Edit"));  // same id: the later request wins
  EXPECT_EQ(pm.GetRequest("b")->ToolName, "Edit");
  EXPECT_EQ(pm.GetPendingRequests().size(), 2u);

  // An answer to an unknown id must leave no trace. Were it marked as resolved, a request booked
  // later under that id would be dropped.
  EXPECT_FALSE(pm.HandleResponse(PermissionResponse{"never", "allow", "", {}, {}}));
  EXPECT_FALSE(pm.IsResolved("never"));

  EXPECT_TRUE(pm.HandleResponse(PermissionResponse{"a", "deny", "no", {}, {}}));
  // The second answer to the same id finds nothing pending and returns false, which lets a caller
  // act on an answer just once.
  EXPECT_FALSE(pm.HandleResponse(PermissionResponse{"a", "deny", "no", {}, {}}));
  EXPECT_TRUE(pm.IsResolved("a"));
  EXPECT_FALSE(pm.GetRequest("a").has_value());

  // An answered question found again (history, a repeated line) is not booked again.
  pm.AddRequest(req("a"));
  EXPECT_FALSE(pm.GetRequest("a").has_value());
  auto pending = pm.GetPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].RequestID, "b");
}

// One thread books 500 requests while three others race to answer the same ids. Whatever the
// interleaving, each request must end up answered exactly once or still pending.
TEST(PermissionManager, ConcurrentUseAnswersEachRequestOnce) {
  auto pm = NewPermissionManager();
  constexpr int kRequests = 500;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRequests; ++i) pm->AddRequest(req("r" + std::to_string(i)));
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // An early round may reach an id before it is booked and get false; later rounds try it
      // again, and one missed each time simply stays pending.
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kRequests; ++i) {
          // Only a true result counts. If two threads both got true for one id, the final sum
          // would exceed 500.
          if (pm->HandleResponse(PermissionResponse{"r" + std::to_string(i), "allow", "", {}, {}})) ++answered;
          // Listing now and then, ten times a round, mixes reads of the whole book with the
          // writes.
          if (i % 50 == 0) pm->GetPendingRequests();
        }
      }
    });
  }
  // The counts below are final only after every thread has ended; the threads also use locals of
  // this test by reference.
  for (auto& th : threads) th.join();
  int left = static_cast<int>(pm->GetPendingRequests().size());
  // With 480 answered, 20 must be left; a lower sum would mean that a request was lost.
  EXPECT_EQ(answered.load() + left, kRequests);
}

// Sequences that do not fit the accepted form stay as they are, such as a CSI with "?" or an OSC
// without its end. In the glyph row each glyph first becomes a space, and the runs then collapse,
// which leaves "auto go".
TEST(CleanPermissionText, EscapesGlyphsAndSpace) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"osc title then text", "\x1b]0;claude code\x07ok", "ok"},
      {"csi colours", "\x1b[38;5;220mhello\x1b[0m \x1b[1mworld\x1b[m", "hello world"},
      {"csi with a non-digit parameter stays", "\x1b[?25hx", "\x1b[?25hx"},
      {"unterminated osc stays", "\x1b]0;title", "\x1b]0;title"},
      {"glyphs become spaces", "\u23F5\u23F5 auto \u2502 \u276F go\u25B6", "auto go"},
      {"ascii space collapses and trims", " \t a\r\n\f b  ", "a b"},
      // Chinese text sharing lead bytes with the glyphs must come out whole.
      {"chinese beside glyphs", "需要权限确认\u276F是\u2500否\u23F8", "需要权限确认 是 否"},
      {"non-ascii space is kept", "a\u3000b", "a\u3000b"},
      {"any white space at the ends goes", "\u3000\v ok\u00A0\u2003", "ok"},
      {"invalid bytes pass through", "a\xff\u2502b", "a\xff b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanPermissionText(c.in), c.want);
  }
}

// The first six rows satisfy one detection rule each, in the order the rules are tested, and no
// other rule. Dropping a rule therefore fails exactly its own row. The rest hold single signs or
// none and must not match.
TEST(DetectPermissionPrompt, Rules) {
  struct Case {
    std::string name;
    std::string in;
    bool want;
  } cases[] = {
      {"bypass and permission with colours between", "\x1b[31mBYPASS\x1b[0m \x1b[2mPermissions\x1b[0m on", true},
      {"permission and shift", "permission mode (Shift to change)", true},
      {"shift+tab and cycle", "plan mode on (shift+tab to cycle)", true},
      {"double play glyph and bypass", "\u23F5\u23F5 bypass on", true},
      {"prompt glyph and shift+tab", "\u276F shift+tab", true},
      {"ctrl+g and vim", "ctrl+g to edit in Vim", true},
      {"permission alone", "Permission granted", false},
      {"bypass alone", "bypass", false},
      {"cycle alone", "cycle", false},
      {"glyphs without words", "\u23F5\u23F5 \u276F", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectPermissionPrompt(c.in), c.want);
    // The lower-case name is a separate inline function, so it is held to the same answers.
    EXPECT_EQ(detectPermissionPrompt(c.in), c.want);
  }
}

// Real screens guard against rules that fit only made-up text. The Bash permission dialog is
// expected to be false: this detection looks for the mode footer, while PromptBlock recognises the
// dialogs themselves.
TEST(DetectPermissionPrompt, CapturedClaudePanes) {
  // The path is joined by literal concatenation, so KORV_SOURCE_DIR must be defined as a string
  // literal.
  const std::string dir = KORV_SOURCE_DIR "/tests/fixtures/real/claude-2.1.328/tui/panes/";
  struct Case {
    std::string file;
    bool want;
  } cases[] = {
      {"03-footer-bypass.txt", true},
      {"03-footer-plan.txt", true},
      {"03-footer-auto.txt", true},
      {"03-footer-accept-edits.txt", true},
      {"02-idle-auto-mode.ansi.txt", true},  // colour codes inside the footer
      {"02-idle-auto-mode.txt", true},
      {"08-bypass-warning-dialog.txt", true},
      // Only the prompt glyph, none of the footer's words.
      {"03-footer-manual.txt", false},
      {"01-trust-dialog.txt", false},
      {"04-bash-permission-prompt.ansi.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = common::fs::ReadFile(dir + c.file);
    // An unreadable capture stops the test here, so it cannot pass as a screen without a footer.
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(DetectPermissionPrompt(*text), c.want);
  }
}

}  // namespace
}  // namespace korvid::agent
