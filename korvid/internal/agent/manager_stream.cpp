// Claude's print-mode stream: one accepted stream-JSON line at a time becomes conversation
// events, status changes, booked permission questions and the agent's resume session id.
//
// Besides the line forms the handler was first written for (role, content and tool calls at
// the top level), it takes today's CLI: role and content under "message", tool calls and
// results as blocks of that content, permission questions under "request", and sub-agent
// lines marked by "parent_tool_use_id".
#include <algorithm>
#include <iterator>

#include "common/log.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/manager_launch.h"
#include "korvid/internal/agent/payloads.h"

namespace korvid::agent {

namespace json = common::json;

namespace {

constexpr size_t kTurnToolNamesMax = 1024;  // tool calls remembered for their results

constexpr std::string_view kPermissionRequestPrefix = "需要权限确认: ";
constexpr std::string_view kPermissionPromptText = "Claude 需要权限确认";

std::string getString(const json::Object& o, std::string_view key) { return json::GetString(o, key); }

// A top-level key, else the same key of the nested object (today's CLI nests what the older
// form kept at the top).
std::string getStringOr(const json::Object& top, const json::Object* nested, std::string_view key) {
  // An empty string at the top counts as absent, so the nested value is used then too.
  std::string v = getString(top, key);
  if (v.empty() && nested != nullptr) v = getString(*nested, key);
  return v;
}

EventPtr newEvent(std::string_view role, std::string_view kind) {
  auto e = std::make_shared<EventData>();
  (*e)[keys::kRole] = role;
  (*e)[keys::kRaw] = false;
  (*e)[keys::kKind] = kind;
  return e;
}

void setLineTimestamp(EventData& e, const StreamJSONEvent& ev) {
  // A line without a timestamp, or with one that does not parse, leaves the key unset rather than
  // failing the event.
  if (ev.Timestamp.empty()) return;
  auto t = common::ParseRFC3339(ev.Timestamp);
  if (t.ok()) e[keys::kTimestamp] = common::UnixMilli(*t);
}

// The JSON text of a value, as the parser's raw fields hold them ("null" when absent).
std::string rawText(const json::Value* v) {
  return v == nullptr ? std::string("null") : json::Marshal(*v, json::KeyOrder::AsInserted);
}

// A tool result block's content as the output text the summary reads: a text stays as it is,
// a list of text items is joined by line feeds.
std::string toolResultOutput(const json::Value* content) {
  // Missing or null content gives no text at all; anything else gives JSON text. A list with the
  // text items a and b becomes one JSON string, quotes included, with an escaped line feed between
  // them; items of other types, such as images, are left out.
  if (content == nullptr || content->is_null()) return "";
  if (content->is_array()) {
    std::string joined;
    for (const json::Value& item : content->get_array()) {
      if (!item.is_object() || getString(item.get_object(), "type") != "text") continue;
      if (!joined.empty()) joined.push_back('\n');
      joined += getString(item.get_object(), "text");
    }
    return json::Marshal(json::Value(joined));
  }
  return json::Marshal(*content, json::KeyOrder::AsInserted);
}

// One call as read from its block; input is the JSON text of the arguments, "null" when the block
// has none.
struct toolCall {
  std::string name, id, input;
};

struct toolResult {
  std::string toolUseID, output;
};

// The content of a user or assistant line, read as the handler needs it.
struct lineContent {
  std::string text;
  // Set by a tool_use block without a name as well, so it can be true while calls is empty.
  bool sawToolUse = false;
  std::vector<toolCall> calls;      // tool_use blocks with a name
  std::vector<toolResult> results;  // tool_result blocks
};

// Content is either a plain string, taken whole as the text, or a list of blocks. Text blocks are
// joined with nothing between them, and blocks of other types are passed over, so a line made only
// of those comes back empty.
lineContent readContent(const json::Value* content) {
  lineContent c;
  if (content == nullptr) return c;
  if (content->is_string()) {
    c.text = std::string(content->get_string());
    return c;
  }
  if (!content->is_array()) return c;
  for (const json::Value& item : content->get_array()) {
    if (!item.is_object()) continue;
    const json::Object& b = item.get_object();
    std::string type = getString(b, "type");
    if (type == "text") {
      c.text += getString(b, "text");
    } else if (type == "tool_use") {
      c.sawToolUse = true;
      if (std::string name = getString(b, "name"); !name.empty()) {
        c.calls.push_back({name, getString(b, "id"), rawText(b.if_contains("input"))});
      }
    } else if (type == "tool_result") {
      c.results.push_back({getString(b, "tool_use_id"), toolResultOutput(b.if_contains("content"))});
    }
  }
  return c;
}

}  // namespace

// Raises the flag before the event goes out, so whoever reacts to the event finds it already set.
void Manager::emitPermissionPrompt(const std::string& agentID, Agent& agent) {
  agent.SetPermissionPromptFlag(true);
  EventPtr e = newEvent("system", kinds::kPermissionPrompt);
  (*e)[keys::kText] = kPermissionPromptText;
  (*e)[keys::kAwaitingPermission] = true;
  emit(agentID, agent, e);
}

// Handles one line by its type; each branch returns, and an unknown type falls through without
// effect. The turn carries tool names from a call to its later result and may be null: results
// that refer to their call only by id are then shown without a tool name.
void Manager::handleStreamJSONEvent(const std::string& agentID, Agent& agent, const StreamJSONEvent& ev,
                                    streamTurn* turn) {
  const json::Object& raw = ev.Raw;
  const std::string& type = ev.Type;

  auto rememberTool = [&](const std::string& id, const std::string& name) {
    if (turn == nullptr || id.empty()) return;
    // A full map is emptied as a whole, which bounds a turn that never reports its result. Results
    // still due for the forgotten calls then get an empty tool name.
    if (turn->toolNames.size() >= kTurnToolNamesMax) turn->toolNames.clear();
    turn->toolNames[id] = name;
  };
  // A tool call: an interactive question when it is one, else "[Name: summary]".
  auto toolUseEvent = [&](const std::string& name, const std::string& id, const std::string& input,
                          bool withTimestamp) {
    rememberTool(id, name);
    EventPtr e;
    if (std::optional<InteractiveToolUse> it = ParseInteractiveToolUse(name, id, input)) {
      e = newEvent("assistant", it->Kind);
      (*e)[PayloadKeyForKind(it->Kind)] = it->PayloadObject();
    } else {
      // A call to Bash with the summary "ls" reads "[Bash: ls]"; with no summary it is just
      // "[Bash]".
      std::string summary = parser_.BuildToolInputSummary(name, input);
      e = newEvent("assistant", kinds::kToolUse);
      (*e)[keys::kText] = summary.empty() ? fmt::format("[{}]", name) : fmt::format("[{}: {}]", name, summary);
      (*e)[keys::kToolName] = name;
    }
    if (withTimestamp) setLineTimestamp(*e, ev);
    return e;
  };
  auto toolResultEvent = [&](const std::string& toolName, const std::string& output) {
    EventPtr e = newEvent("assistant", kinds::kToolResult);
    (*e)[keys::kText] = parser_.BuildToolResultSummary(toolName, output);
    (*e)[keys::kResult] = true;
    (*e)[keys::kToolName] = toolName;
    setLineTimestamp(*e, ev);
    return e;
  };
  auto emitDelta = [&](const json::Object* delta, bool partial) {
    if (delta == nullptr) return;
    // The text may be under either key. A delta with neither, such as a piece of a tool's input,
    // emits nothing.
    std::string text = getString(*delta, "text");
    if (text.empty()) text = getString(*delta, "text_delta");
    if (text.empty()) return;
    EventPtr e = newEvent("assistant", kinds::kTextDelta);
    (*e)[keys::kText] = text;
    if (partial) (*e)[keys::kPartial] = true;
    emit(agentID, agent, e);
  };

  // A sub-agent's lines are its own conversation, not the reply the user waits for.
  static constexpr std::string_view kMainReplyTypes[] = {"user",         "assistant",           "stream_event",
                                                         "tool_use",     "tool_result",         "message_start",
                                                         "message_stop", "content_block_start", "content_block_delta"};
  // Types outside the list pass even with a parent id. A sub-agent's control_request must get
  // through, since its permission question still needs an answer from the user.
  if (!getString(raw, "parent_tool_use_id").empty() &&
      std::find(std::begin(kMainReplyTypes), std::end(kMainReplyTypes), type) != std::end(kMainReplyTypes)) {
    return;
  }

  if (type == "init" || type == "system") {
    const json::Value* subtype = raw.if_contains("subtype");
    if (subtype == nullptr || !subtype->is_string()) return;
    // A system line counts only with the subtype "init"; a line of type "init" passes whatever
    // string its subtype holds.
    if (subtype->get_string() != "init" && type != "init") return;
    std::string sid = getString(raw, "session_id");
    if (sid.empty()) return;
    common::Logf("[StreamJSON] Init event received for agent {}, SessionID={}", agentID, sid);
    // A failure to save the id is only logged; the conversation itself goes on.
    if (common::Error e = UpdateResumeSessionID(agentID, sid)) {
      common::Logf("[StreamJSON] Failed to update session id for {}: {}", agentID, e);
    } else {
      common::Logf("[StreamJSON] Saved session ID {} for agent {}", sid, agentID);
    }
    return;
  }

  if (type == "result") {
    std::string text = getString(raw, "result");
    // The answer came already, streamed and then whole in its assistant line: the result
    // repeats it and is not shown a second time.
    bool repeated = false;
    // Only the very last event is compared, and only a whole assistant text matches. If the last
    // event is the assistant text "Done.", a result "Done." adds nothing; if it is a text delta or
    // a tool result, the result is emitted.
    if (Event last = agent.EventBuf().LastEvent(); last.Data) {
      repeated = getString(*last.Data, keys::kRole) == "assistant" &&
                 getString(*last.Data, keys::kKind) == "assistant" && getString(*last.Data, keys::kText) == text;
    }
    if (!text.empty() && !repeated) {
      EventPtr e = newEvent("assistant", kinds::kResult);
      (*e)[keys::kText] = text;
      emit(agentID, agent, e);
    }
    // The turn is over, so no result is expected any more for the calls remembered in it. This
    // comes after the answer is emitted, as does the change to idle.
    if (turn != nullptr) turn->toolNames.clear();
    agent.setStatus(Status::Idle);
    return;
  }

  if (type == "tool_use") {
    EventPtr e = toolUseEvent(ev.Name, getString(raw, "id"), ev.Input, true);
    agent.setStatus(Status::Working);
    emit(agentID, agent, e);
    return;
  }

  if (type == "user" || type == "assistant") {
    const json::Object* msg = json::GetObject(raw, "message");
    // The role is taken from the line, then from its message, and last from the line's type, so it
    // is never empty below. The nested content is read only when the line has no content key of
    // its own.
    std::string role = ev.Role;
    if (role.empty() && msg != nullptr) role = getString(*msg, "role");
    if (role.empty()) role = type;
    const json::Value* content = raw.if_contains("content");
    if (content == nullptr && msg != nullptr) content = msg->if_contains("content");
    lineContent c = readContent(content);

    if (type == "user") {
      for (const toolResult& r : c.results) {
        // The result block names its call only by id. The name stays empty when the turn is
        // missing or the id was not remembered.
        std::string name;
        if (turn != nullptr) {
          if (auto it = turn->toolNames.find(r.toolUseID); it != turn->toolNames.end()) name = it->second;
        }
        emit(agentID, agent, toolResultEvent(name, r.output));
      }
      // A user line that only carries tool results is finished here. One that also has text goes
      // on, and the text follows the results as an event of its own.
      if (!c.results.empty() && c.text.empty()) return;
    }
    const bool toolEvents = type == "assistant" && !c.calls.empty();
    // Nothing to show: no text and no tool call, as when the line holds only block types that
    // readContent passes over.
    if (c.text.empty() && !c.sawToolUse) return;
    // Named tool calls without text get no text event, as their own events below stand for the
    // line. When none of the calls has a name, an event with empty text is emitted instead.
    if (!c.text.empty() || !toolEvents) {
      // When the agent recognises the text as one it has recorded, the line is dropped whole: no
      // second event and no change of status.
      if (role == "user" && agent.TakeCopyOfRecorded(c.text)) return;
      EventPtr e = newEvent(role, role);
      (*e)[keys::kText] = c.text;
      setLineTimestamp(*e, ev);
      emit(agentID, agent, e);
      agent.setStatus(type == "user" ? Status::Idle : Status::Working);
    }
    // The calls follow the text in the order of their blocks, so a line with text and two named
    // calls gives three events.
    if (toolEvents) {
      for (const toolCall& call : c.calls) {
        EventPtr e = toolUseEvent(call.name, call.id, call.input, true);
        agent.setStatus(Status::Working);
        emit(agentID, agent, e);
      }
    }
    return;
  }

  if (type == "tool_result") {
    // This form carries the tool's name itself, so the turn's remembered names are not needed.
    emit(agentID, agent, toolResultEvent(getString(raw, "tool_name"), ev.Output));
    return;
  }

  if (type == "message_stop") {
    // Unlike "result", this leaves the remembered tool names in place, so a tool result that comes
    // later still finds its call.
    agent.setStatus(Status::Idle);
    return;
  }

  if (type == "stream_event") {
    const json::Object* event = json::GetObject(raw, "event");
    if (event == nullptr) return;
    // Other nested types are ignored, among them the start of a tool block: the call arrives whole
    // in the assistant line and would otherwise be shown twice.
    std::string etype = getString(*event, "type");
    // A message ends before every tool step as well; only "result" ends the turn.
    if (etype == "message_start") {
      agent.setStatus(Status::Working);
    } else if (etype == "content_block_delta") {
      emitDelta(json::GetObject(*event, "delta"), false);
    }
    return;
  }

  if (type == "message_start") {
    agent.setStatus(Status::Working);
    return;
  }

  if (type == "control_request") {
    const json::Object* req = json::GetObject(raw, "request");
    // Other control requests are not questions to the user and are left alone.
    if (getStringOr(raw, req, "subtype") != "can_use_tool") return;
    // Each field is looked up by itself, so a line may mix both forms: today's CLI has request_id
    // at the top and tool_name under "request", and both are found.
    auto field = [&](std::string_view key) { return getStringOr(raw, req, key); };
    auto object = [&](std::string_view key) -> const json::Object* {
      if (const json::Object* o = json::GetObject(raw, key)) return o;
      return req != nullptr ? json::GetObject(*req, key) : nullptr;
    };
    PermissionRequest pr;
    pr.RequestID = field("request_id");
    pr.ToolName = field("tool_name");
    pr.DisplayName = field("display_name");
    pr.Title = field("title");
    pr.Description = field("description");
    pr.ToolUseID = field("tool_use_id");
    pr.AgentID = field("agent_id");
    pr.BlockedPath = field("blocked_path");
    pr.DecisionReason = field("decision_reason");
    if (const json::Object* in = object("input")) pr.Input = *in;
    if (const json::Object* v = object("ai_validation")) {
      pr.AIValidation = AIValidationInfo{getString(*v, "verdict"), getString(*v, "reason")};
    }
    // The list is taken from one place only; those of the line and of its request are not merged.
    const json::Array* suggestions = json::GetArray(raw, "permission_suggestions");
    if (suggestions == nullptr && req != nullptr) suggestions = json::GetArray(*req, "permission_suggestions");
    if (suggestions != nullptr) {
      for (const json::Value& sv : *suggestions) {
        // A malformed entry costs only itself; the question is still asked with the remaining
        // suggestions.
        if (!sv.is_object()) continue;
        const json::Object& so = sv.get_object();
        PermissionSuggestion s;
        s.Type = getString(so, "type");
        s.Mode = getString(so, "mode");
        s.Destination = getString(so, "destination");
        if (const json::Array* dirs = json::GetArray(so, "directories")) {
          for (const json::Value& d : *dirs) {
            if (d.is_string()) s.Directories.emplace_back(d.get_string());
          }
        }
        pr.PermissionSuggestions.push_back(std::move(s));
      }
    }
    // Booked before the event is emitted, so an answer prompted by the event finds its request.
    // The request is read again below for the event's text and payload and must not be moved from
    // here.
    agent.PermissionManager()->AddRequest(pr);
    EventPtr e = newEvent("system", kinds::kPermissionRequest);
    (*e)[keys::kText] = std::string(kPermissionRequestPrefix) + pr.ToolName;
    (*e)[keys::kPermissionRequest] = pr.ToJSON();
    emit(agentID, agent, e);
    return;
  }

  if (type == "permission_prompt") {
    // This line brings no request to book, so only the agent's flag and a general text tell the
    // user that a permission is awaited.
    emitPermissionPrompt(agentID, agent);
    return;
  }

  if (type == "content_block_delta") {
    // Deltas at the top level are marked partial; those inside a stream_event are not.
    emitDelta(json::GetObject(raw, "delta"), true);
    return;
  }

  if (type == "content_block_start") {
    const json::Object* block = json::GetObject(raw, "content_block");
    if (block == nullptr || getString(*block, "type") != "tool_use") return;
    // The call's id is remembered here too, so a later result block finds its name. The event is
    // built without the line's timestamp, unlike those of whole tool_use lines.
    EventPtr e =
        toolUseEvent(getString(*block, "name"), getString(*block, "id"), rawText(block->if_contains("input")), false);
    emit(agentID, agent, e);
    agent.setStatus(Status::Working);
    return;
  }
  // "message" and "content_block_stop": nothing.
}

}  // namespace korvid::agent
