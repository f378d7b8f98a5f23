#pragma once
// Which running agent CLIs are attached, and the session id a transcript's file name gives.
#include <string>
#include <string_view>

#include "korvid/internal/scanner/scanner.h"

namespace korvid::agent {

using scanner::ProcessInfo;

// One scanned process judged for attaching: "auto" (start-up and every periodic pass),
// "display" (start-up only: no stable session id) or "skip".
struct AttachCandidate {
  ProcessInfo processInfo;
  std::string mode;
  std::string reason;
};

// Pure: reads nothing but its argument.
AttachCandidate ClassifyAttachCandidate(const ProcessInfo& p);

// A Hermes `gateway run` daemon, never a user's CLI.
bool isHermesGatewayRunProcess(const ProcessInfo& p);
// A Hermes CLI a user can see: in a pane or on a terminal.
bool isHermesInteractiveProcess(const ProcessInfo& p);

// The id a session switch binds: the last element less one trailing ".jsonl" (a bare ".jsonl"
// gives the empty id; "abc.json" stays as it is).
std::string switchSessionIDFromPath(std::string_view path);
// The id an attach binds: the last element less one trailing ".jsonl", then one trailing ".json".
std::string attachSessionIDFromPath(std::string_view path);

}  // namespace korvid::agent
