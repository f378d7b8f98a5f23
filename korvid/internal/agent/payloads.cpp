/*
 * Recognises tool calls that need the user's answer and turns their raw JSON input into a typed
 * payload, which can then be written back as JSON. ParseInteractiveToolUse picks a parser by exact
 * tool name; the parser gets an object through inputObject, reads its fields with a json::Decoder
 * and looks at the decoder's error once at the end. Malformed text, a wrong field type and an
 * ordinary tool all come out as nullopt, so callers get no reason. PayloadObject goes the other
 * way, through the MarshalJSON of whichever payload is held. Nothing is kept between calls.
 */
#include "korvid/internal/agent/payloads.h"

namespace korvid::agent {

namespace json = common::json;

namespace {

// Compared whole and case-sensitively, so "REQUIRE_ESCALATED" does not count.
constexpr std::string_view kEscalationMarker = "require_escalated";

// The tool input as an object. JSON null reads as an empty object (nothing set), as a record
// decode of null does; anything else that is not an object fails.
std::optional<json::Object> inputObject(std::string_view input) {
  if (input.empty()) return std::nullopt;
  common::Result<json::Value> v = json::Parse(input);
  if (!v.ok()) return std::nullopt;
  // Callers differ on "null": a plan parses with empty text, while questions fail for want of a
  // list and escalations for want of the marker.
  if (v->is_null()) return json::Object();
  if (!v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

common::Error notRecord(std::string_view key, const json::Value& v) {
  return common::Errorf("{}: cannot decode {} into a record", key, json::TypeName(v));
}

// A list of records: each element through `fn`; null elements give a zero record.
template <typename T, typename Fn>
common::Error decodeList(std::string_view key, const json::Value& v, std::vector<T>& out, Fn&& fn) {
  // Records read before a failing element stay in out, so the caller must drop its payload on
  // error, as parseQuestions does.
  if (!v.is_array()) return common::Errorf("{}: cannot decode {} into a list", key, json::TypeName(v));
  for (const json::Value& item : v.get_array()) {
    // Default-initialised and pushed as it is for a null element, so plain members of T need
    // initialisers, as MultiSelect has.
    T rec;
    if (!item.is_null()) {
      if (!item.is_object()) return notRecord(key, item);
      if (common::Error e = fn(item.get_object(), rec)) return e;
    }
    out.push_back(std::move(rec));
  }
  return {};
}

// Questions of "AskUserQuestion" (withClaudeFields) or of Codex's "request_user_input", which
// has no multi_select and no preview.
std::optional<AskUserQuestionPayload> parseQuestions(std::string_view id, std::string_view input,
                                                     bool withClaudeFields) {
  std::optional<json::Object> in = inputObject(input);
  if (!in) return std::nullopt;
  AskUserQuestionPayload p;
  p.ToolUseID = std::string(id);
  json::Decoder d(*in);
  d.Custom("questions", [&](const json::Value& qs) {
    return decodeList("questions", qs, p.Questions, [&](const json::Object& qo, AskUserQuestion& q) {
      json::Decoder qd(qo);
      qd.Field("question", q.Question).Field("header", q.Header);
      if (withClaudeFields) {
        // The CLI itself writes "multiSelect"; "multi_select" is read first when it holds a value.
        const json::Value* ms = qd.Find("multi_select");
        // Only the chosen spelling is decoded: false under multi_select beats true under
        // multiSelect, but null under multi_select lets multiSelect decide.
        qd.Field(ms != nullptr && !ms->is_null() ? "multi_select" : "multiSelect", q.MultiSelect);
      }
      qd.Custom("options", [&](const json::Value& os) {
        return decodeList("options", os, q.Options, [&](const json::Object& oo, AskUserQuestionOption& o) {
          json::Decoder od(oo);
          od.Field("label", o.Label).Field("description", o.Description);
          if (withClaudeFields) od.Field("preview", o.Preview);
          // The error travels up through both lists to d, so one option with a numeric label
          // rejects the whole payload.
          return od.error();
        });
      });
      return qd.error();
    });
  });
  // Keeps Questions non-empty in every payload returned. A list holding just null passes, with one
  // blank question.
  if (d.error() || p.Questions.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::string AskUserQuestionPayload::MarshalJSON() const {
  json::Writer w;
  w.BeginObject().Key("tool_use_id").String(ToolUseID).Key("questions").BeginArray();
  for (const AskUserQuestion& q : Questions) {
    w.BeginObject().Key("question").String(q.Question);
    if (!q.Header.empty()) w.Key("header").String(q.Header);
    w.Key("multi_select").Bool(q.MultiSelect).Key("options").BeginArray();
    for (const AskUserQuestionOption& o : q.Options) {
      w.BeginObject().Key("label").String(o.Label);
      if (!o.Description.empty()) w.Key("description").String(o.Description);
      if (!o.Preview.empty()) w.Key("preview").String(o.Preview);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return std::move(w).str();
}

// Plan is written even when empty: id p2 with input {} gives {"tool_use_id":"p2","plan":""}.
std::string ExitPlanModePayload::MarshalJSON() const {
  json::Writer w;
  w.BeginObject().Key("tool_use_id").String(ToolUseID).Key("plan").String(Plan).EndObject();
  return std::move(w).str();
}

json::Object InteractiveToolUse::PayloadObject() const {
  // Works for any alternative with a const MarshalJSON, so a new payload type needs one too.
  std::string text = std::visit([](const auto& p) { return p.MarshalJSON(); }, Payload);
  common::Result<json::Object> obj = json::ParseObject(text);
  // Our own writer's output always reads back.
  return obj.ok() ? std::move(*obj) : json::Object();
}

std::optional<AskUserQuestionPayload> parseAskUserQuestion(std::string_view id, std::string_view input) {
  return parseQuestions(id, input, /*withClaudeFields=*/true);
}

std::optional<AskUserQuestionPayload> parseCodexRequestUserInput(std::string_view id, std::string_view input) {
  return parseQuestions(id, input, /*withClaudeFields=*/false);
}

std::optional<ExitPlanModePayload> parseExitPlanMode(std::string_view id, std::string_view input) {
  std::optional<json::Object> in = inputObject(input);
  if (!in) return std::nullopt;
  ExitPlanModePayload p;
  p.ToolUseID = std::string(id);
  json::Decoder d(*in);
  d.Field("plan", p.Plan);
  if (d.error()) return std::nullopt;
  return p;
}

std::optional<PermissionRequest> parseCodexPermissionRequest(std::string_view name, std::string_view id,
                                                             std::string_view input) {
  std::optional<json::Object> in = inputObject(input);
  if (!in) return std::nullopt;
  std::string sandbox, justification, cmd, path;
  // Held as a raw value because any JSON type is accepted; the number 12 or a nested object goes
  // into the request unchanged.
  json::Value sessionID;
  json::Decoder d(*in);
  d.Field("sandbox_permissions", sandbox)
      .Field("justification", justification)
      .Field("cmd", cmd)
      .Field("path", path)
      .Field("session_id", sessionID);
  // A wrong type in any of the five fields rejects the call even when the marker is there, as with
  // "cmd":5.
  if (d.error() || sandbox != kEscalationMarker) return std::nullopt;

  // Built afresh, so input keys not read above are dropped and cmd is renamed: {"cmd":"ls"} plus
  // the marker gives {"command":"ls"} plus the marker.
  json::Object reqInput;
  if (!cmd.empty()) reqInput["command"] = cmd;
  if (!path.empty()) reqInput["path"] = path;
  if (!sessionID.is_null()) reqInput["session_id"] = sessionID;
  if (!justification.empty()) reqInput["justification"] = justification;
  reqInput["sandbox_permissions"] = sandbox;

  PermissionRequest req;
  req.RequestID = std::string(id);
  req.ToolUseID = std::string(id);
  // exec_command and write_stdin both become "Bash"; the name Codex used survives in DisplayName.
  req.ToolName = (name == "write_file" || name == "apply_patch") ? "Write" : "Bash";
  req.DisplayName = std::string(name);
  req.Title = "Tool call requires approval";
  req.Description = justification;
  req.Input = std::move(reqInput);
  req.Source = "codex";
  // Zero means not stamped yet; PermissionManager::AddRequest replaces it with the current time.
  req.Timestamp = 0;
  req.Options = {
      {"allow", "Yes, proceed", "1"},
      {"allow_session", "Allow, don't ask again", "2"},
      {"deny", "No, tell Codex what to do differently", "3"},
  };
  return req;
}

std::optional<InteractiveToolUse> ParseInteractiveToolUse(std::string_view name, std::string_view id,
                                                          std::string_view input) {
  // The variant alternative follows from the payload's type but the kind is passed by hand, so
  // each call below must pair them correctly.
  auto wrap = [](std::string_view kind, auto&& payload) -> std::optional<InteractiveToolUse> {
    if (!payload) return std::nullopt;
    return InteractiveToolUse{std::string(kind), std::move(*payload)};
  };
  if (name == "AskUserQuestion") return wrap(kinds::kAskUserQuestion, parseAskUserQuestion(id, input));
  if (name == "ExitPlanMode") return wrap(kinds::kExitPlanMode, parseExitPlanMode(id, input));
  if (name == "request_user_input") return wrap(kinds::kAskUserQuestion, parseCodexRequestUserInput(id, input));
  if (name == "exec_command" || name == "write_file" || name == "apply_patch" || name == "write_stdin") {
    return wrap(kinds::kPermissionRequest, parseCodexPermissionRequest(name, id, input));
  }
  return std::nullopt;
}

// A new kind needs a branch here as well as in ParseInteractiveToolUse, or its key comes out
// empty.
std::string_view PayloadKeyForKind(std::string_view kind) {
  if (kind == kinds::kAskUserQuestion) return keys::kAskUserQuestion;
  if (kind == kinds::kExitPlanMode) return keys::kExitPlanMode;
  if (kind == kinds::kPermissionRequest) return keys::kPermissionRequest;
  return {};
}

}  // namespace korvid::agent
