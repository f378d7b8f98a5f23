/*
 * Polls OpenCode's message and part tables and turns what changed into conversation events. A tick
 * first looks for a session to switch to, then reads the messages from an anchor onward with their
 * parts, plans events by comparing them with the remembered streaming state, and hands them to the
 * callback through a gate. Planning runs under stateMu_ and delivery after its release, so a
 * callback can take that lock itself. Start places the mark before the task begins; Stop and
 * ResetOffset use the gate to cut off events planned but not yet delivered.
 */
#include "korvid/internal/watcher/opencode_watcher.h"

#include "common/fsutil.h"
#include "common/json.h"
#include "common/json_raw.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "korvid/internal/watcher/opencode_history.h"

namespace korvid::watcher {

namespace json = common::json;
using common::Error;
using common::Result;

namespace {

constexpr std::string_view kNewestMessageSQL =  // A
    "SELECT id FROM message WHERE session_id = ? ORDER BY time_created DESC LIMIT 1";
// The comparison is >= because the anchor may still be growing and has to come back itself, along
// with messages that share its timestamp. If the anchor's row is gone, COALESCE turns the NULL
// into 0 and the session is read from its beginning.
constexpr std::string_view kMessagesFromAnchorSQL =  // B
    "SELECT m.id, m.data FROM message m WHERE m.session_id = ? AND m.time_created >= COALESCE("
    "(SELECT time_created FROM message WHERE id = ?), 0) ORDER BY m.time_created ASC";
constexpr std::string_view kAllMessagesSQL =  // C
    "SELECT m.id, m.data FROM message m WHERE m.session_id = ? ORDER BY m.time_created ASC";
// Parts written within the same time_created value keep their insertion order through rowid, so
// joined text does not change order between polls.
constexpr std::string_view kPartsSQL =  // D
    "SELECT id, data FROM part WHERE message_id = ? ORDER BY time_created ASC, rowid ASC";
constexpr std::string_view kNewestTopSessionSQL =  // E
    "SELECT id FROM session WHERE directory = ? AND parent_id IS NULL ORDER BY time_updated DESC LIMIT 1";

// A finished tool part's output is an event of its own, "<message id>:<part id>:result".
constexpr std::string_view kResultPartSuffix = ":result";

constexpr std::string_view kDBRelLinux = ".local/share/opencode/opencode.db";
constexpr std::string_view kDBRelMac = "Library/Application Support/opencode/opencode.db";

// JSON null reads as an empty record; anything but an object fails.
Result<json::Object> parseRecord(std::string_view data) {
  auto v = json::Parse(data);
  if (!v.ok()) return v.error();
  if (v->is_null()) return json::Object();
  if (!v->is_object()) return common::Errorf("cannot unmarshal {} into a record", json::TypeName(*v));
  return std::move(v->get_object());
}

struct openCodePart {
  std::string type, text, tool, callID;
  std::string input;  // raw JSON of state.input; empty when absent or null
  bool synthetic = false;  // text the CLI added itself (the content of an @file mention)
  std::string status;      // state.status of a tool part: pending, running, completed, error
  std::string output;      // state.output of a completed tool part
  std::string error;       // state.error of a failed one
};

// The top-level fields are decoded strictly, so a "tool" holding a number fails the whole part,
// and the caller skips that part alone.
Result<openCodePart> parsePart(std::string_view data) {
  auto obj = parseRecord(data);
  if (!obj.ok()) return obj.error();
  openCodePart p;
  json::Decoder d(*obj);
  d.Field("type", p.type).Field("text", p.text).Field("tool", p.tool).Field("callID", p.callID);
  d.Custom("state", [&](const json::Value& v) -> Error {
    if (!v.is_object()) return common::Errorf("state: cannot unmarshal {} into a record", json::TypeName(v));
    const json::Object& state = v.get_object();
    // Read loosely: a key we add must never cost a part whose other fields decode.
    p.status = json::GetString(state, "status");
    p.output = json::GetString(state, "output");
    p.error = json::GetString(state, "error");
    return {};
  });
  if (d.error()) return d.error();
  // The input is passed on as the part's own bytes, not parsed and written back.
  if (auto state = json::RawField(data, "state")) {
    if (auto input = json::RawField(*state, "input"); input && *input != "null") p.input = std::string(*input);
  }
  p.synthetic = json::GetBool(*obj, "synthetic").value_or(false);
  return p;
}

}  // namespace

// Under home, the Linux location wins over the Mac one. The other homes are searched only when
// neither exists or home is empty, and there only for the Linux location.
std::string findOpenCodeDBIn(const std::string& home, const std::string& homesRoot) {
  if (!home.empty()) {
    for (auto rel : {kDBRelLinux, kDBRelMac}) {
      std::string p = common::fs::Join(home, rel);
      if (fileExists(p)) return p;
    }
  }
  return firstUnderHomes(homesRoot, kDBRelLinux);
}

std::string FindOpenCodeDB() { return findOpenCodeDBIn(common::fs::HomeDir(), "/home"); }

// A part that does not parse is left out, but a query that fails midway discards the whole
// message: a half-read one would look like a change to the planner.
std::optional<msgInfo> readOpenCodeMessage(const ReadOnlyDB& db, const std::string& id, std::string_view data) {
  auto rec = parseRecord(data);
  if (!rec.ok()) return std::nullopt;
  msgInfo m;
  m.id = id;
  if (json::Decoder(*rec).Field("role", m.role).error()) return std::nullopt;

  auto st = Statement::Prepare(db, kPartsSQL);
  if (!st.ok() || st->BindText(1, id)) return std::nullopt;
  std::vector<std::string> texts;
  for (;;) {
    auto more = st->Next();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    auto partID = st->Text(0);
    auto partData = st->Text(1);
    if (!partID || !partData) continue;
    auto p = parsePart(*partData);
    if (!p.ok()) continue;
    if (p->type == "text") {
      if (!p->text.empty() && !p->synthetic) texts.push_back(std::move(p->text));
    } else if (p->type == "reasoning") {
      // hasTool means the message holds more than text, not strictly a tool call. Reasoning and
      // step markers set it too, even with nothing to show.
      m.hasTool = true;
      if (!p->text.empty()) m.subs.push_back({*partID, "thinking", std::move(p->text), "", "", ""});
    } else if (p->type == "step-start" || p->type == "step-finish") {
      m.hasTool = true;
    } else if (p->type == "tool" || p->type == "tool-result" || p->type == "tool-invocation") {
      m.hasTool = true;
      std::string kind = opencodeToolNameToInteractiveKind(p->tool);
      if (!kind.empty()) {
        // An interactive tool travels on the message event, which has room for one. The first part
        // wins and later ones are dropped: with calls ask-1 and ask-2, the message carries ask-1
        // and neither becomes a sub-event.
        if (m.toolName.empty()) {
          m.toolName = std::move(kind);
          m.toolUseID = p->callID;
          m.toolInput = p->input;
        }
      } else if (!p->tool.empty()) {
        m.subs.push_back({*partID, "tool_use", opencodeToolText(p->tool, p->input), opencodeToolDisplayName(p->tool),
                          p->callID, p->input});
        std::string result;
        // Output that is only whitespace trims to empty and gives no result event. Pending and
        // running parts leave the result empty as well.
        if (p->status == "completed") result = common::utf8::TrimSpace(p->output);
        if (p->status == "error") result = common::utf8::TrimSpace(p->error);
        if (!result.empty()) {
          m.subs.push_back({*partID + std::string(kResultPartSuffix), "tool_result", std::move(result),
                            opencodeToolDisplayName(p->tool), p->callID, ""});
        }
      }
    }
  }
  // Text parts become one message text with a newline between them: "Hello" and "world" give
  // "Hello\nworld".
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) m.text += "\n";
    m.text += texts[i];
  }
  return m;
}

// The watcher must be owned by a shared_ptr, since Start takes a weak_ptr to itself. The private
// Tag in the constructor keeps other code from building one without this function.
std::shared_ptr<OpenCodeDBWatcher> NewOpenCodeDBWatcher(const std::string& sessionID, EventCallback callback,
                                                        const OpenCodeDBOptions& opts) {
  return std::make_shared<OpenCodeDBWatcher>(OpenCodeDBWatcher::Tag{}, FindOpenCodeDB(), sessionID,
                                             std::move(callback), opts);
}

OpenCodeDBWatcher::OpenCodeDBWatcher(Tag, std::string dbPath, std::string sessionID, EventCallback callback,
                                     const OpenCodeDBOptions& opts)
    : dbPath_(std::move(dbPath)),
      callback_(std::move(callback)),
      pollInterval_(opts.pollInterval),
      sessionID_(std::move(sessionID)) {}

OpenCodeDBWatcher::~OpenCodeDBWatcher() { Stop(); }

void OpenCodeDBWatcher::SetWorkDir(const std::string& workDir) {
  std::lock_guard lock(stateMu_);
  workDir_ = workDir;
}

void OpenCodeDBWatcher::OnSessionSwitch(SessionSwitchCallback fn) {
  std::lock_guard lock(stateMu_);
  onSwitch_ = std::move(fn);
}

void OpenCodeDBWatcher::SetSkipExisting(bool) {}  // it always begins after the newest message

std::string OpenCodeDBWatcher::sessionID() const {
  std::lock_guard lock(stateMu_);
  return sessionID_;
}

// Opens the connection on first use and keeps it. A failed open is not remembered, so the next
// call tries again. The returned shared_ptr keeps the connection alive for its holder even if Stop
// drops db_ meanwhile. Callers hold stateMu_ and this takes dbMu_ inside it; taking them in the
// reverse order elsewhere could deadlock.
Result<std::shared_ptr<ReadOnlyDB>> OpenCodeDBWatcher::getDB() {
  std::lock_guard lock(dbMu_);
  if (dbClosed_) return common::Errorf("open {}: watcher stopped", dbPath_);
  if (db_) return db_;
  auto db = ReadOnlyDB::Open(dbPath_, kOpenCodeCacheKiB);
  if (!db.ok()) return db.error();
  db_ = *db;
  return db_;
}

// An empty result stands for a session without messages and for a failed read alike; callers then
// leave lastMsgID_ as it was.
std::string OpenCodeDBWatcher::newestMessageLocked(const ReadOnlyDB& db) {
  auto st = Statement::Prepare(db, kNewestMessageSQL);
  if (!st.ok() || st->BindText(1, sessionID_)) return {};
  auto row = st->Next();
  if (!row.ok() || !*row) return {};
  return st->Text(0).value_or("");
}

// Without a database path this succeeds and starts nothing. If the newest message cannot be read,
// lastMsgID_ stays empty and the first poll that succeeds delivers the session from its first
// message.
Error OpenCodeDBWatcher::Start() {
  if (dbPath_.empty() || startedTask_.exchange(true)) return {};
  {
    std::lock_guard lock(stateMu_);
    if (auto db = getDB(); db.ok()) {
      std::string id = newestMessageLocked(**db);
      if (!id.empty()) lastMsgID_ = id;
    }
  }
  // The task holds only a weak reference, so a running task does not keep an abandoned watcher
  // alive.
  std::weak_ptr<OpenCodeDBWatcher> self = weak_from_this();
  task_.Start(pollInterval_, pollInterval_, [self] { return pollOnce(self); });
  return {};
}

// Takes dbMu_ but not stateMu_, which a poll may hold for as long as its database read lasts. The
// old connection is declared outside the locked block, so if this was the last reference it closes
// after dbMu_ is released.
void OpenCodeDBWatcher::Stop() {
  std::call_once(once_, [this] {
    task_.RequestStop();
    gate_.Close();
    std::shared_ptr<ReadOnlyDB> old;
    {
      std::lock_guard lock(dbMu_);
      dbClosed_ = true;
      old = std::move(db_);
    }
    // A poll still holding the connection closes it when it lets go.
  });
}

void OpenCodeDBWatcher::ResetOffset() {
  {
    std::lock_guard lock(stateMu_);
    clearStreamingLocked();
    emittedParts_.reset();
    if (!dbPath_.empty()) {
      if (auto db = getDB(); db.ok()) {
        std::string id = newestMessageLocked(**db);
        if (!id.empty()) lastMsgID_ = id;
      }
    }
    gate_.Bump();  // what a poll planned before the reset is never delivered
  }
  // Waiting must happen after stateMu_ is released: a running callback may call sessionID(), which
  // needs that lock, and the two would wait for each other.
  gate_.AwaitIdle();
}

bool OpenCodeDBWatcher::pollOnce(const std::weak_ptr<OpenCodeDBWatcher>& self) {
  // The strong reference keeps the watcher alive for the whole tick. If the other owners let go
  // meanwhile, the destructor, and with it Stop, runs on this thread.
  auto w = self.lock();
  if (!w) return false;
  w->gate_.SetRunnerThread(std::this_thread::get_id());
  w->poll();
  w->gate_.SetRunnerThread({});
  return true;
}

void OpenCodeDBWatcher::clearStreamingLocked() {
  streamingMsgID_.clear();
  streamingMsgText_.clear();
  streamingMsgHasTool_ = false;
  streamingUnchanged_ = 0;
}

std::optional<std::string> OpenCodeDBWatcher::refreshSessionLocked(Clock::time_point now) {
  if (workDir_.empty() || !onSwitch_) return std::nullopt;
  if (lastSessionCheck_ && now - *lastSessionCheck_ < kOpenCodeSessionCheckInterval) return std::nullopt;
  // The time is noted before the query, so a failed check also waits out the interval. With the 5
  // s interval, a check at 0 s blocks one at 4 s and allows one at 5 s.
  lastSessionCheck_ = now;
  auto db = getDB();
  if (!db.ok()) return std::nullopt;
  auto st = Statement::Prepare(**db, kNewestTopSessionSQL);
  if (!st.ok() || st->BindText(1, workDir_)) return std::nullopt;
  auto row = st->Next();
  if (!row.ok() || !*row) return std::nullopt;
  std::string id = st->Text(0).value_or("");
  if (id.empty() || id == sessionID_) return std::nullopt;
  common::Logf("[OpenCodeDB] Session switched from {} to {} for workDir {}", sessionID_, id, workDir_);
  sessionID_ = id;
  // An empty mark makes planLocked read the new session from its first message, including what was
  // written before the switch was noticed.
  lastMsgID_.clear();
  clearStreamingLocked();
  emittedParts_.reset();
  return id;
}

namespace {

// What an emitted part showed; a part whose fingerprint changes is emitted again.
uint64_t partFingerprint(const subEvent& sub) {
  std::hash<std::string_view> h;
  uint64_t x = h(sub.text);
  // Multiplying between the fields makes their position count, so the same string moved from text
  // to toolInput changes the result. std::hash values are only comparable within one run of the
  // program, so they must not be stored.
  x = x * 0x9E3779B97F4A7C15ull ^ h(sub.toolInput);
  x = x * 0x9E3779B97F4A7C15ull ^ h(sub.toolName);
  return x;
}

// Only assistant messages say anything about the agent's status; for other roles the event carries
// none.
std::optional<AgentStatus> statusFor(const msgInfo& m, AgentStatus s) {
  if (m.role == "assistant") return s;
  return std::nullopt;
}

ConversationEvent messageEvent(const msgInfo& m, std::optional<AgentStatus> st) {
  ConversationEvent ev;
  ev.Role = m.role;
  ev.Text = m.text;
  ev.MsgID = m.id;
  ev.ToolUseName = m.toolName;
  ev.ToolUseID = m.toolUseID;
  ev.ToolUseInput = m.toolInput;
  ev.StatusChange = st;
  return ev;
}

}  // namespace

void OpenCodeDBWatcher::emitSubsLocked(const msgInfo& m, std::optional<AgentStatus> st,
                                       std::vector<ConversationEvent>& out) {
  if (!emittedParts_) emittedParts_.emplace();
  for (const auto& sub : m.subs) {
    std::string key = m.id + ":" + sub.partID;
    // A part the CLI changed in place (a tool going from pending to completed, growing
    // reasoning) is given again under its id, so the receiver replaces what it has.
    uint64_t print = partFingerprint(sub);
    // The status is not part of the fingerprint. When a message goes from working to standby, its
    // unchanged parts are therefore not sent again.
    auto [it, added] = emittedParts_->try_emplace(key, print);
    if (!added) {
      if (it->second == print) continue;
      it->second = print;
    }
    ConversationEvent ev;
    ev.Role = m.role;
    ev.Text = sub.text;
    ev.MsgID = std::move(key);
    ev.Kind = sub.kind;
    ev.ToolName = sub.toolName;
    ev.ToolUseID = sub.toolUseID;
    ev.ToolUseInput = sub.toolInput;
    ev.StatusChange = st;
    out.push_back(std::move(ev));
  }
}

// Compares the rows with the remembered state and appends events in delivery order. That state
// advances here, before delivery, so events dropped later by the gate are not planned again. A
// failed header query returns before anything changes, and the next poll retries from the same
// anchor.
void OpenCodeDBWatcher::planLocked(const ReadOnlyDB& db, std::vector<ConversationEvent>& out) {
  // A streaming message is read again because its parts can still change; otherwise reading
  // resumes from the last finished one.
  const std::string anchor = streamingMsgID_.empty() ? lastMsgID_ : streamingMsgID_;
  std::vector<std::pair<std::string, std::string>> headers;  // msgHeader: id, data
  {
    auto st = Statement::Prepare(db, anchor.empty() ? kAllMessagesSQL : kMessagesFromAnchorSQL);
    if (!st.ok() || st->BindText(1, sessionID_)) return;
    if (!anchor.empty() && st->BindText(2, anchor)) return;
    for (;;) {
      auto more = st->Next();
      if (!more.ok()) return;
      if (!*more) break;
      auto id = st->Text(0);
      auto data = st->Text(1);
      if (!id || !data) continue;
      // The anchor query returns the anchor too; a finished one must not be given twice.
      if (*id == lastMsgID_ && *id != streamingMsgID_) continue;
      headers.emplace_back(std::move(*id), std::move(*data));
    }
  }
  std::vector<msgInfo> msgs;
  for (const auto& [id, data] : headers) {
    if (auto m = readOpenCodeMessage(db, id, data)) msgs.push_back(std::move(*m));
  }
  if (msgs.empty()) return;

  // A message with a successor counts as finished. One that was streaming is given once more, now
  // as standby: "Hello\nworld" sent as working is repeated when the user's next message appears.
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    const msgInfo& m = msgs[i];
    lastMsgID_ = m.id;
    if (m.id == streamingMsgID_) clearStreamingLocked();
    auto st = statusFor(m, AgentStatus::Standby);
    emitSubsLocked(m, st, out);
    if (!m.text.empty() || !m.toolName.empty()) out.push_back(messageEvent(m, st));
  }

  const msgInfo& M = msgs.back();
  const bool assistant = M.role == "assistant";
  auto working = statusFor(M, AgentStatus::Working);
  if (M.id == streamingMsgID_) {
    bool unchanged = M.text == streamingMsgText_ && M.hasTool == streamingMsgHasTool_;
    for (size_t i = 0; unchanged && i < M.subs.size(); ++i) {
      if (!emittedParts_) {
        unchanged = false;
        break;
      }
      auto it = emittedParts_->find(M.id + ":" + M.subs[i].partID);
      unchanged = it != emittedParts_->end() && it->second == partFingerprint(M.subs[i]);
    }
    if (unchanged) {
      // The counter stops one past the mark. Unchanged polls 1 to 9 are silent, the tenth sends
      // standby, and the eleventh raises the count to 11, where it stays, so standby is not
      // repeated until a change resets it to 0.
      if (streamingUnchanged_ <= kOpenCodeIdlePolls) ++streamingUnchanged_;  // stays quiet past the mark
      if (streamingUnchanged_ == kOpenCodeIdlePolls && assistant) {
        ConversationEvent idle;
        idle.StatusChange = AgentStatus::Standby;
        out.push_back(std::move(idle));
      }
      return;
    }
    streamingUnchanged_ = 0;
    emitSubsLocked(M, working, out);
    // Reports work once, when the first non-text part joins a message already streaming. This
    // needs the previous flag, so streamingMsgHasTool_ may only be updated afterwards.
    if (M.hasTool && !streamingMsgHasTool_ && assistant) {
      ConversationEvent ev;
      if (!M.text.empty()) ev.Role = M.role;  // without text it is a status, never a message
      ev.Text = M.text;
      ev.MsgID = M.id;
      ev.StatusChange = AgentStatus::Working;
      out.push_back(std::move(ev));
    }
    streamingMsgHasTool_ = M.hasTool;
    // When only parts changed, their own events suffice and the message text is not repeated.
    if (M.text == streamingMsgText_ && M.toolName.empty()) return;
    streamingMsgText_ = M.text;
    if (!M.text.empty() || !M.toolName.empty()) out.push_back(messageEvent(M, working));
    return;
  }

  // A new newest message begins streaming. lastMsgID_ is left alone, since it moves only once a
  // message has a successor.
  streamingMsgID_ = M.id;
  streamingMsgText_ = M.text;
  streamingMsgHasTool_ = M.hasTool;
  streamingUnchanged_ = 0;
  emitSubsLocked(M, working, out);
  if (!M.text.empty() || !M.toolName.empty()) {
    out.push_back(messageEvent(M, working));
  } else if (assistant) {
    ConversationEvent ev;  // a status only: without a role it never shows as an empty message
    ev.MsgID = M.id;
    ev.StatusChange = AgentStatus::Working;
    out.push_back(std::move(ev));
  }
}

void OpenCodeDBWatcher::poll() {
  std::optional<std::string> switched;
  SessionSwitchCallback onSwitch;
  {
    std::lock_guard lock(stateMu_);
    switched = refreshSessionLocked(now_());
    onSwitch = onSwitch_;
  }
  // The switch is announced before the new session's events, and from a copied handler so that
  // stateMu_ is not held while it runs. The handler may stop the watcher, hence the check that
  // follows.
  if (switched && onSwitch) gate_.Run([&] { onSwitch(*switched); });
  if (gate_.Closed()) return;

  std::vector<ConversationEvent> events;
  uint64_t generation;
  {
    std::lock_guard lock(stateMu_);
    // Read under the same lock as the planning, so a reset falls either wholly before this plan or
    // after it. In the second case the number is outdated: if the callback for the first of three
    // messages resets, the other two are dropped.
    generation = gate_.Generation();
    auto db = getDB();
    if (!db.ok()) return;
    planLocked(**db, events);
  }
  for (auto& ev : events) {
    if (!callback_) break;
    if (!gate_.Run(generation, [&] { callback_(std::move(ev)); })) return;
  }
}

}  // namespace korvid::watcher
