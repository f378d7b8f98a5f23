// Messages to an OpenCode agent: each one runs `opencode run` on the agent's session with the
// message on its input, and the reply is read from the command's JSON lines as they come.
#include <optional>
#include <set>
#include <string_view>

#include "common/case_fold.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace {

constexpr size_t kLoggedLines = 5;         // the first lines of a run are logged with their type
constexpr size_t kLoggedLineBytes = 120;   // of such a line
constexpr size_t kLoggedTextBytes = 50;    // of a piece of reply text
constexpr std::string_view kToolCallsReason = "tool-calls";
constexpr size_t kMaxRawOutputBytes = 1u << 20;  // kept of a run's output for the fallback reply

// A member that counts: text and not empty.
std::optional<std::string> textOf(const json::Object* o, std::string_view key) {
  // A null object counts as a missing member, so callers can pass a GetObject result straight in
  // and move on to their next candidate.
  if (!o) return std::nullopt;
  auto s = json::GetStringOpt(*o, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// An event without a text type gives "", which matches none of the types compared below;
// extractOpencodeText still searches such an event for text.
std::string typeOf(const json::Object& ev) { return json::GetStringOpt(ev, "type").value_or(""); }

// The message of an `error` line ({"error":{"name":...,"data":{"message":...}}}).
std::string errorLineMessage(const json::Object& ev) {
  const json::Object* err = json::GetObject(ev, "error");
  if (!err) return {};
  // The most detailed text wins: data.message, then message, then name.
  // {"error":{"name":"X","data":{}}} gives "X". When all three are missing the result is empty,
  // and onLine then records no error.
  if (auto m = textOf(json::GetObject(*err, "data"), "message")) return *m;
  if (auto m = textOf(err, "message")) return *m;
  return textOf(err, "name").value_or("");
}

// A piece of reply text, with the OpenCode message it belongs to and the step it came in.
struct replyPiece {
  std::string msgID;
  std::string text;
  // Counts the tool-call steps finished before this piece, so pieces of one step share a number.
  size_t step = 0;
};

std::string messageOf(const json::Object& ev) {
  const json::Object* part = json::GetObject(ev, "part");
  return part ? json::GetStringOpt(*part, "messageID").value_or("") : std::string();
}

// The run's reply: the steps' texts, one line apart, without the messages the session's
// watcher has shown already; the rest are the run's from now on, and the watcher leaves them out.
// `lastMsgID` names the OpenCode message of the reply's last piece, as the watcher would.
std::string replyOf(const std::vector<replyPiece>& pieces, agent::RunWatcherBook& book, std::string& lastMsgID) {
  std::vector<std::string> ids;
  // One id per piece, repeats included, and "" for a piece whose event named no message.
  for (const auto& p : pieces) ids.push_back(p.msgID);
  const std::set<std::string> shown = book.RunShows(ids);
  std::string reply;
  std::optional<size_t> lastStep;
  for (const auto& p : pieces) {
    if (shown.contains(p.msgID)) continue;
    // The break depends on the last piece kept, not the last one seen. "A" and "B" of step 0 and
    // "C" of step 1 give "AB\nC"; if step 0 was shown already, the reply is "C" with no leading
    // newline.
    if (lastStep && *lastStep != p.step) reply.push_back('\n');
    lastStep = p.step;
    reply += p.text;
    lastMsgID = p.msgID;
  }
  return reply;
}

// One run of the CLI, handed to spawnTask by openCodeSendWithResume. It owns its strings and
// shares the server and the agent, because it goes on after the request that started it has been
// answered. An empty sessionID means the run has to start a session, and an empty model leaves the
// choice to the CLI.
struct resumeRun {
  std::shared_ptr<Server> srv;
  std::shared_ptr<agent::Agent> a;
  std::string sessionID;
  std::string message;
  std::string model;

  // Clients were told "working" before the run was spawned, so every way out of operator() has to
  // pass here or they would go on showing the agent as busy.
  void broadcastIdle() {
    srv->broadcast("2.0", "agent.status_changed", srv->statusChangedParams(a->ID, std::string(agent::StatusText(agent::Status::Idle))));
  }

  // Shared by the partial and the final messages. The session id is read from the agent on each
  // call, not from sessionID.
  json::Object assistantParams(const std::string& text) {
    json::Object p;
    p["agentId"] = a->ID;
    p["nodeId"] = srv->nodeID();
    p["sessionId"] = a->ResumeSessionID();
    p["role"] = "assistant";
    p["text"] = text;
    return p;
  }

  // A run without a session starts one; its id, on every line, is the agent's from then on.
  void adoptSession(const std::string& sid) {
    // A refused id leaves sessionID empty, so the next line's id is tried. Once an id is accepted
    // it is not tried again in this run, even when storing it fails, because onLine calls this
    // only while sessionID is empty.
    if (sid.empty() || !common::fs::SafePathElement(sid)) return;
    sessionID = sid;
    if (common::Error e = srv->manager().UpdateResumeSessionID(a->ID, sid)) {
      common::Logf("[OpenCode] Failed to store session ID {} for agent {}: {}", sid, a->ID, e);
      return;
    }
    common::Logf("[OpenCode] Agent {} now works on session {}", a->ID, sid);
  }

  void recordError(const std::string& text) {
    // The result of recording is ignored below, so clients get the error even when it could not be
    // stored.
    auto ev = std::make_shared<agent::EventData>();
    (*ev)[agent::keys::kRole] = "system";
    (*ev)[agent::keys::kText] = text;
    (*ev)[agent::keys::kRaw] = false;
    (*ev)[agent::keys::kKind] = "error";
    if (std::string sid = a->ResumeSessionID(); !sid.empty()) (*ev)[agent::keys::kSessionID] = sid;
    (void)srv->manager().RecordAgentOutput(a->ID, ev);  // numbers it under "seq"
    // The same params as any other event of the agent.
    srv->onOutput(a->ID, *ev);
  }

  void operator()() {
    const AgentService& svc = srv->agentService();
    std::string exe = svc.FindExecutable("opencode");
    // Getting the bare name back means no better path was found; the agent's own command then
    // takes over if it has one.
    if (exe == "opencode") {
      if (std::string cmd = a->Cmd(); !cmd.empty()) exe = cmd;
    }
    // The request is answered elsewhere, so a failure from here on shows only in the log and as
    // the idle status.
    if (common::Error e = srv->checkLaunchCommand(exe)) {
      common::Logf("[OpenCode] Failed to start command: {}", e);
      broadcastIdle();
      return;
    }
    std::vector<std::string> argv;
    if (!common::exec::LookPath("stdbuf").empty()) {
      // -o0 turns off the buffering of standard output, which C programs otherwise fill in blocks
      // when writing to a pipe; the lines then arrive as they are printed.
      argv = {"stdbuf", "-o0", exe};
    } else {
      common::LogLine("[OpenCode] stdbuf not available, invoking opencode directly");
      argv = {exe};
    }
    argv.emplace_back("run");
    if (!sessionID.empty()) {
      argv.emplace_back("--session");
      argv.push_back(sessionID);
    }
    argv.emplace_back("--format");
    argv.emplace_back("json");
    if (!model.empty()) {
      argv.emplace_back("-m");
      argv.push_back(model);
    }

    common::exec::StreamOptions opts;
    // On standard input, a message that starts with a dash cannot be taken for an option, and the
    // limit on argument length does not apply.
    opts.stdinData = message + "\n";
    opts.dir = a->WorkDir;

    size_t n = 0;
    std::string rawOutput;
    std::vector<replyPiece> pieces;
    size_t stepNo = 0;
    bool sawError = false;
    // Returns true to go on and false at the final event. It works on the locals above by
    // reference, and n counts blank and unparsable lines too.
    auto onLine = [&](std::string_view line) -> bool {
      ++n;
      // Only a fallback for a run that printed no event with text: the first lines say enough.
      if (!common::utf8::TrimSpace(line).empty() && rawOutput.size() < kMaxRawOutputBytes) {
        // The line is cut to the room left, so only the newline after it can take the total past
        // the limit, by one byte.
        rawOutput.append(common::utf8::TruncateBytes(line, kMaxRawOutputBytes - rawOutput.size()));
        rawOutput.push_back('\n');
      }
      auto parsed = json::ParseObject(line);
      // Text that is not a JSON object is no event, but it has already been kept for the fallback.
      if (!parsed.ok()) return true;
      const json::Object& ev = *parsed;
      const std::string type = typeOf(ev);
      // Done before the event is handled, so that messages sent for this same line can already
      // carry the new session.
      if (sessionID.empty()) adoptSession(json::GetStringOpt(ev, "sessionID").value_or(""));
      // The process is still running but waits for the user, so the agent shows as idle. The event
      // is not finished with: its text is still taken below.
      if (isOpencodeWaitingUserInputEvent(ev)) {
        a->setStatus(agent::Status::Idle);
        broadcastIdle();
      }
      if (n <= kLoggedLines) {
        common::Logf("[OpenCode] JSON line {} type={} raw={}", n, type, common::utf8::TruncateBytes(line, kLoggedLineBytes));
      }
      if (type == "error") {
        if (std::string msg = errorLineMessage(ev); !msg.empty()) {
          // Keeps the raw fallback from repeating as a reply the error that recordError shows.
          sawError = true;
          recordError(msg);
        }
      }
      std::string t = extractOpencodeText(ev);
      if (!t.empty()) {
        common::Logf("[OpenCode] Got text (len={}): {}", t.size(), common::utf8::TruncateBytes(t, kLoggedTextBytes));
        // Kept for replyOf, and also sent at once as a partial message. Partials are not recorded
        // and carry no "seq"; only the joined reply is.
        pieces.push_back({messageOf(ev), t, stepNo});
        json::Object p = assistantParams(t);
        p["partial"] = true;
        p["timestamp"] = common::NowUnixMilli();
        srv->broadcast("2.0", "conversation.message", p);
      }
      if (type == "step_finish" || type == "message_stop" || type == "done") {
        // A turn that used tools finishes a step before the answer's own step begins.
        const json::Object* part = json::GetObject(ev, "part");
        // A step_finish with reason "tool-calls" moves stepNo from 0 to 1 and reading goes on; one
        // with another reason or none ends the run's events, as message_stop and done do.
        if (type == "step_finish" && part && json::GetStringOpt(*part, "reason") == kToolCallsReason) {
          ++stepNo;
          return true;
        }
        common::Logf("[OpenCode] Step finished ({}), breaking", type);
        return false;
      }
      return true;
    };

    common::LineSplitter lines;
    // Past the final event the output is still read to its end, and dropped.
    common::exec::StreamResult res =
        common::exec::Stream(argv, opts, [&](std::string_view chunk) { (void)lines.Feed(chunk, onLine); });
    if (!res.started) {
      common::Logf("[OpenCode] Failed to start command: {}", res.error);
      broadcastIdle();
      return;
    }
    // This can still hand onLine a last line, so the reply is put together only afterwards.
    lines.Finish(onLine);
    std::string replyMsgID;
    std::string reply = replyOf(pieces, a->OpenCodeBook(), replyMsgID);
    // Tests pieces and not reply: a reply can be empty because the watcher has shown all of its
    // pieces, and raw output would then show them again.
    if (pieces.empty() && !rawOutput.empty() && !sawError) {
      common::Logf("[OpenCode] No parsed text from JSON stream for agent {}, using raw stdout fallback", a->ID);
      reply = rawOutput;
    }
    if (lines.TooLong()) common::LogLine("[OpenCode] Scanner error: bufio.Scanner: token too long");
    std::string errText = res.err;
    if (res.errTruncated) errText += "...";
    // An exit with an error is only logged; whatever reply was collected is still sent.
    if (res.error) {
      if (res.err.empty()) {
        common::Logf("[OpenCode] Process exited with error: {}", res.error);
      } else {
        common::Logf("[OpenCode] Process exited with error: {}; stderr: {}", res.error, errText);
      }
    } else if (!res.err.empty()) {
      common::Logf("[OpenCode] Process stderr: {}", errText);
    }
    if (!reply.empty()) {
      auto ev = std::make_shared<agent::EventData>();
      (*ev)[agent::keys::kRole] = "assistant";
      (*ev)[agent::keys::kText] = reply;
      (*ev)[agent::keys::kRaw] = false;
      if (!replyMsgID.empty()) (*ev)[agent::keys::kMsgID] = replyMsgID;
      // 0 stands for a failed recording; the reply is then sent without "seq".
      uint64_t seq = srv->manager().RecordAgentOutput(a->ID, ev).value_or(0);
      json::Object p = assistantParams(reply);
      p["final"] = true;
      if (!replyMsgID.empty()) p["msg_id"] = replyMsgID;
      p["timestamp"] = common::NowUnixMilli();
      if (seq != 0) p["seq"] = seq;
      srv->broadcast("2.0", "conversation.message", p);
    }
    // Sent after the final message, so clients have the reply before the agent turns idle.
    broadcastIdle();
    common::Logf("[OpenCode] Resume process completed for agent {}", a->ID);
  }
};

}  // namespace

// Event types are compared exactly, tool names and the state in any letter case. A tool_use of
// "Question" counts whatever its state; one of "bash" counts only with status "waiting".
bool isOpencodeWaitingUserInputEvent(const json::Object& ev) {
  const std::string type = typeOf(ev);
  if (type == "ask_user_question" || type == "exit_plan_mode" || type == "permission_request") return true;
  if (type != "tool_use") return false;
  const json::Object* part = json::GetObject(ev, "part");
  if (!part) return false;
  if (auto tool = json::GetStringOpt(*part, "tool")) {
    if (common::UnicodeEqualFold(*tool, "question") || common::UnicodeEqualFold(*tool, "ask_user_question")) return true;
  }
  const json::Object* state = json::GetObject(*part, "state");
  if (!state) return false;
  auto status = json::GetStringOpt(*state, "status");
  return status && common::UnicodeEqualFold(*status, "waiting");
}

std::string extractOpencodeText(const json::Object& ev) {
  const std::string type = typeOf(ev);
  const json::Object* part = json::GetObject(ev, "part");
  // Tool calls become one status text for the chat. A tool_use without a part falls through to the
  // general search below.
  if (type == "tool_use" && part) {
    const std::string name = textOf(part, "tool").value_or("unknown");
    const json::Object* state = json::GetObject(*part, "state");
    if (!state) return "\U0001F527 " + name;
    const std::string status = json::GetStringOpt(*state, "status").value_or("");
    if (status == "error") {
      if (auto err = textOf(state, "error")) return "\u274C " + name + " 工具被拒绝: " + *err;
      return "\u274C " + name + " 工具调用被拒绝";
    }
    if (status == "completed" || status == "success") {
      // Without output this falls through to the input: a completed "bash" with command "ls" gives
      // the wrench line "bash: ls".
      if (auto out = textOf(state, "output")) return "\u2705 " + name + " 执行完成\n" + *out;
    }
    if (const json::Object* input = json::GetObject(*state, "input")) {
      if (auto cmd = textOf(input, "command")) return "\U0001F527 " + name + ": " + *cmd;
      if (auto desc = textOf(input, "description")) return "\U0001F527 " + name + ": " + *desc;
    }
    return "\U0001F527 正在使用 " + name + " 工具";
  }
  // Step events only mark boundaries, so they never become reply pieces; onLine still acts on
  // their type.
  if (type == "step_start" || type == "step_finish") return {};
  // From here the first non-empty text wins, so the order matters: the part, content with a role,
  // text, a delta, a delta inside "event", then the general keys.
  if (auto t = textOf(part, "text")) return *t;
  if (auto role = json::GetStringOpt(ev, "role"); role == "assistant" || role == "user") {
    if (auto c = textOf(&ev, "content")) return *c;
  }
  if (auto t = textOf(&ev, "text")) return *t;
  if (const json::Object* delta = json::GetObject(ev, "delta")) {
    if (auto t = textOf(delta, "text")) return *t;
    if (auto t = textOf(delta, "text_delta")) return *t;
  }
  if (const json::Object* inner = json::GetObject(ev, "event")) {
    if (const json::Object* delta = json::GetObject(*inner, "delta")) {
      if (auto t = textOf(delta, "text")) return *t;
      if (auto t = textOf(delta, "text_delta")) return *t;
    }
  }
  for (std::string_view key : {"result", "output", "message"}) {
    if (auto t = textOf(&ev, key)) return *t;
  }
  return {};
}

Outcome openCodeSendWithResume(handler& h, const RPCRequest& req, const std::shared_ptr<agent::Agent>& a,
                               std::string_view message) {
  Server& srv = *h.server;
  common::Logf("[OpenCode] Sending message to agent {} with resume", a->ID);
  std::string sid = srv.manager().GetResumeSessionID(a->ID).value_or("");
  common::Logf("[OpenCode] agent {} resumeSessionID={}", a->ID, common::gofmt::Quote(sid));
  if (sid.empty()) {
    // A new agent's CLI makes no session before its first message: this run starts it.
    common::Logf("[OpenCode] agent {} has no session yet, the run starts one", a->ID);
  }
  // The run is a child of ours: refused before the message is shown as sent.
  if (common::Error e = srv.manager().CheckDescriptorReserve()) return failOutcome(req, kServerError, e.Message());
  // Taken before recording, so a message that cannot be broadcast is refused before it enters the
  // history. The room is handed over to the broadcast below.
  auto room = takeBroadcastRoom(h, message);
  if (!room.ok()) return failOutcome(req, kServerError, room.error().Message());
  auto ev = std::make_shared<agent::EventData>();
  (*ev)[agent::keys::kRole] = "user";
  (*ev)[agent::keys::kText] = message;
  (*ev)[agent::keys::kRaw] = false;
  auto seq = srv.manager().RecordConversationEvent(a->ID, ev);
  if (!seq.ok()) return failOutcome(req, kServerError, "record user message: " + seq.error().Message());
  json::Object p;
  p["agentId"] = a->ID;
  p["nodeId"] = srv.nodeID();
  p["sessionId"] = a->ResumeSessionID();
  p["role"] = "user";
  p["text"] = message;
  p["timestamp"] = common::NowUnixMilli();
  if (*seq != 0) p["seq"] = *seq;
  srv.broadcast("2.0", "conversation.message", p, nullptr, std::move(*room));
  // Told to the book before the run is spawned, so the text is known there before the CLI can
  // write it to its session.
  a->OpenCodeBook().ExpectUserEcho(std::string(message));
  common::Logf("[OpenCode] Broadcasting working status for agent {}", a->ID);
  // Has to come before spawnTask: a run that fails at once sends "idle", and a "working" after it
  // would be the last word.
  broadcastStatus(h, srv.statusChangedParams(a->ID, std::string(agent::StatusText(agent::Status::Working))));
  std::string model = srv.agentService().CurrentOpenCodeModel(a->Args());
  // The message is copied because the view may not outlive the request. The answer below means the
  // run was handed over, not that it succeeded.
  srv.spawnTask("opencode-run", resumeRun{h.server, a, sid, std::string(message), std::move(model)});
  return okTrue(req);
}

}  // namespace korvid::ws
