#pragma once
// Tool calls that are really questions to the user (questions, plan approvals, Codex escalation
// requests), recognised from the tool name and its JSON input.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "korvid/internal/agent/events.h"
#include "korvid/internal/agent/permission.h"

namespace korvid::agent {

struct AskUserQuestionOption {
  std::string Label;        // "label"
  std::string Description;  // "description", left out when empty
  std::string Preview;      // "preview", left out when empty
};

struct AskUserQuestion {
  std::string Question;  // "question"
  std::string Header;    // "header", left out when empty
  bool MultiSelect = false;                    // "multi_select", always written
  std::vector<AskUserQuestionOption> Options;  // "options", always written
};

struct AskUserQuestionPayload {
  std::string ToolUseID;                   // "tool_use_id"
  std::vector<AskUserQuestion> Questions;  // "questions", never empty
  std::string MarshalJSON() const;
};

struct ExitPlanModePayload {
  std::string ToolUseID;  // "tool_use_id"
  std::string Plan;       // "plan"
  std::string MarshalJSON() const;
};

using InteractivePayload = std::variant<AskUserQuestionPayload, ExitPlanModePayload, PermissionRequest>;

struct InteractiveToolUse {
  std::string Kind;  // kinds::kAskUserQuestion, kinds::kExitPlanMode or kinds::kPermissionRequest
  InteractivePayload Payload;
  // The payload written as JSON and read back as a map, as events carry it.
  common::json::Object PayloadObject() const;
};

// Recognises an interactive tool call; nullopt means an ordinary tool use.
std::optional<InteractiveToolUse> ParseInteractiveToolUse(std::string_view toolName, std::string_view toolUseID,
                                                          std::string_view input);

// The event key that carries a kind's payload; empty for other kinds.
std::string_view PayloadKeyForKind(std::string_view kind);

std::optional<AskUserQuestionPayload> parseAskUserQuestion(std::string_view id, std::string_view input);
std::optional<ExitPlanModePayload> parseExitPlanMode(std::string_view id, std::string_view input);
std::optional<AskUserQuestionPayload> parseCodexRequestUserInput(std::string_view id, std::string_view input);
std::optional<PermissionRequest> parseCodexPermissionRequest(std::string_view name, std::string_view id,
                                                             std::string_view input);

}  // namespace korvid::agent
