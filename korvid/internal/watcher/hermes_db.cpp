/*
 * Reads Hermes conversations from its SQLite state database, either as a whole history or by
 * following new messages. Both ways use the same row reader, which turns a message row into text
 * and tool-use events and adapts to the columns the table has. The watcher polls for the session
 * with the newest message, reports when that is not its own session, and otherwise delivers rows
 * later than a timestamp mark. The mutex guards the session id, the mark and the callback
 * settings, and is released before callbacks run because they may call the setters.
 */
#include "korvid/internal/watcher/hermes_db.h"

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/display_text.h"
#include "common/fsutil.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"

namespace korvid::watcher {

namespace json = common::json;
using common::Error;
using common::Result;

namespace {

constexpr std::string_view kStateDBRel = ".hermes/state.db";

// The inner join leaves out sessions without messages; the newest is the one with the latest
// message, not the latest start.
constexpr std::string_view kNewestSessionSQL =  // H1
    "SELECT s.id FROM sessions s JOIN messages m ON s.id=m.session_id GROUP BY s.id "
    "ORDER BY MAX(m.timestamp) DESC LIMIT 1";
// H2 and H4 read role, content and timestamp, and the tool calls and finish reason of the
// rows where the database has those columns (older Hermes versions lack them).
constexpr std::string_view kMessageColumnsSQL = "SELECT role, content, timestamp";
constexpr std::string_view kSessionMessagesTail =  // H2
    " FROM messages WHERE session_id=? ORDER BY timestamp ASC";
// The comparison is strict, so the row that set the mark is not read again: after mark 100, rows
// at 90, 100 and 105 give only 105.
constexpr std::string_view kMessagesAfterTail =  // H4
    " FROM messages WHERE session_id=? AND timestamp>? ORDER BY timestamp ASC";
constexpr std::string_view kTableColumnsSQL = "SELECT name FROM pragma_table_info('messages')";
constexpr std::string_view kNewestSessionTSSQL =  // H3
    "SELECT s.id, MAX(m.timestamp) FROM sessions s JOIN messages m ON s.id=m.session_id "
    "GROUP BY s.id ORDER BY MAX(m.timestamp) DESC LIMIT 1";
// For a session without messages MAX still returns one row, holding NULL, which the watcher takes
// as "known to be empty".
constexpr std::string_view kLatestTSSQL = "SELECT MAX(timestamp) FROM messages WHERE session_id=?";  // H5

constexpr size_t kToolSummaryBytes = 80;
constexpr std::string_view kStopFinish = "stop";  // the last assistant row of a turn

// The optional columns of the messages table that this database has.
struct MessageColumns {
  bool toolCalls = false;
  bool finishReason = false;
};

// A failure while reading the column list leaves the remaining flags false, so the message query
// then asks only for columns known to exist.
MessageColumns messageColumns(const ReadOnlyDB& db) {
  MessageColumns c;
  auto st = Statement::Prepare(db, kTableColumnsSQL);
  if (!st.ok()) return c;
  for (;;) {
    auto more = st->Next();
    if (!more.ok() || !*more) break;
    std::string name = st->Text(0).value_or("");
    if (name == "tool_calls") c.toolCalls = true;
    if (name == "finish_reason") c.finishReason = true;
  }
  return c;
}

// The message query with the columns the database has; its clauses are all our own text.
std::string messagesSQL(const MessageColumns& c, std::string_view tail) {
  std::string sql(kMessageColumnsSQL);
  // The order is a contract with rowEvents: tool_calls is column 3 when present, and finish_reason
  // follows at 4, or takes 3 when tool_calls is missing.
  if (c.toolCalls) sql += ", tool_calls";
  if (c.finishReason) sql += ", finish_reason";
  sql += tail;
  return sql;
}

// A one-line summary of a call's arguments: the first of the keys a user recognises.
std::string hermesToolSummary(const json::Object& args) {
  // The order of the keys is their priority: arguments with both "path" and "command" are summed
  // up by the command. A blank value passes on to the next key.
  for (std::string_view key : {"command", "path", "file_path", "pattern", "query", "url", "goal", "question", "prompt",
                               "description"}) {
    std::string v = common::display::OneLine(common::utf8::TrimSpace(json::GetString(args, key)));
    if (!v.empty()) return common::display::CutMarked(v, kToolSummaryBytes);
  }
  return {};
}

// The tool calls of an assistant row (a JSON list in the OpenAI form), as tool-use events.
std::vector<ConversationEvent> toolCallEvents(std::string_view toolCalls) {
  std::vector<ConversationEvent> out;
  auto parsed = json::Parse(toolCalls);
  // Text that is not a JSON list gives no calls, and the row's own content can still be shown.
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const json::Value& item : parsed->get_array()) {
    if (!item.is_object()) continue;
    const json::Object& call = item.get_object();
    const json::Object* fn = json::GetObject(call, "function");
    // Name and arguments may sit in a nested "function" object or directly in the call; the id is
    // read from the call itself in both cases.
    const json::Object& f = fn != nullptr ? *fn : call;
    std::string name = std::string(common::utf8::TrimSpace(json::GetString(f, "name")));
    if (name.empty()) continue;
    std::string input;
    json::Object args;
    // Arguments come as a JSON string or as an object. A string is kept unchanged as the input
    // even when it does not parse, and then only the summary stays empty.
    if (const json::Value* a = json::Get(f, "arguments"); a != nullptr) {
      if (a->is_string()) {
        input = std::string(a->get_string());
        if (auto obj = json::ParseObject(input); obj.ok()) args = std::move(*obj);
      } else if (a->is_object()) {
        args = a->get_object();
        input = json::Marshal(*a, json::KeyOrder::AsInserted);
      }
    }
    ConversationEvent ev = ToolUseEvent(name, json::GetString(call, "id"), std::move(input));
    ev.ToolSummary = hermesToolSummary(args);
    // A call named "terminal" with the command "ls" reads "[terminal: ls]"; without a summary it
    // reads "[terminal]".
    ev.Text = ev.ToolSummary.empty() ? fmt::format("[{}]", name) : fmt::format("[{}: {}]", name, ev.ToolSummary);
    out.push_back(std::move(ev));
  }
  return out;
}

// A tool row's content is the tool's JSON answer: its error when set, else its output.
std::string toolResultText(std::string content) {
  // Content that does not start with a brace is plain text and needs no parsing.
  if (!common::utf8::TrimSpace(content).starts_with('{')) return content;
  auto obj = json::ParseObject(content);
  if (!obj.ok()) return content;
  if (std::string err = json::GetString(*obj, "error"); !common::utf8::TrimSpace(err).empty()) return err;
  // An output that is present but empty is still the answer: {"output":""} gives an empty text,
  // not the raw JSON.
  if (std::optional<std::string> output = json::GetStringOpt(*obj, "output")) return *output;
  return content;
}

// The events of one row; none when the row is not readable (no role or timestamp, and no
// content or tool calls).
std::vector<ConversationEvent> rowEvents(const Statement& st, const MessageColumns& c) {
  std::vector<ConversationEvent> out;
  auto role = st.Text(0);
  auto content = st.Text(1);
  if (!role || st.IsNull(2)) return out;
  // Counts on only for columns that were selected, matching the order built by messagesSQL.
  int col = 3;
  std::optional<std::string> toolCalls = c.toolCalls ? st.Text(col++) : std::nullopt;
  std::optional<std::string> finish = c.finishReason ? st.Text(col++) : std::nullopt;
  std::vector<ConversationEvent> calls;
  if (toolCalls && !common::utf8::TrimSpace(*toolCalls).empty()) calls = toolCallEvents(*toolCalls);
  // An empty content beside tool calls would only add a blank message. Without calls the row still
  // gives one event, even if its text is empty.
  if (content && (calls.empty() || !content->empty())) {
    ConversationEvent ev;
    ev.Role = *role;
    ev.Text = *role == "tool" ? toolResultText(std::move(*content)) : std::move(*content);
    out.push_back(std::move(ev));
  }
  for (ConversationEvent& ev : calls) out.push_back(std::move(ev));
  // The status goes on the row's last event, so a listener sees Standby only after the text and
  // calls. A missing finish reason compares unequal and changes nothing.
  if (!out.empty() && *role == "assistant" && finish == kStopFinish) out.back().StatusChange = AgentStatus::Standby;
  return out;
}

// Reads the rows of a message query. `lastTS` receives the timestamp of the last row kept.
Error readMessageRows(Statement& st, const MessageColumns& c, std::vector<ConversationEvent>& out, SQLValue* lastTS) {
  // After an error `out` may hold part of the rows, so callers discard it.
  for (;;) {
    auto more = st.Next();
    if (!more.ok()) return more.error();
    if (!*more) return {};
    std::vector<ConversationEvent> evs = rowEvents(st, c);
    // A row that yields nothing does not move lastTS either.
    if (evs.empty()) continue;
    for (ConversationEvent& ev : evs) out.push_back(std::move(ev));
    // Rows come in ascending time, so the last one kept is also the newest.
    if (lastTS) *lastTS = st.Value(2);
  }
}

std::string locateDB(const HermesDBOptions& opts) { return opts.locateDB ? opts.locateDB() : findHermesStateDB(); }

Result<std::vector<ConversationEvent>> loadSession(const ReadOnlyDB& db, const std::string& sessionID) {
  MessageColumns cols = messageColumns(db);
  auto st = Statement::Prepare(db, messagesSQL(cols, kSessionMessagesTail));
  if (!st.ok()) return st.error();
  if (Error e = st->BindText(1, sessionID)) return e;
  std::vector<ConversationEvent> events;
  if (Error e = readMessageRows(*st, cols, events, nullptr)) return e;
  return events;
}

}  // namespace

std::string findHermesStateDBIn(const std::string& home, const std::string& homesRoot) {
  if (!home.empty()) {
    std::string p = common::fs::Join(home, kStateDBRel);
    if (fileExists(p)) return p;
  }
  return firstUnderHomes(homesRoot, kStateDBRel);
}

std::string findHermesStateDB() { return findHermesStateDBIn(common::fs::HomeDir(), "/home"); }

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs to
// someone else. A pid of zero or less counts as alive, as kill would take it for a process group.
bool defaultProbeProcess(int pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

// No database, no session and a failed newest-session query all give an empty history without an
// error; failing to open the file or to load the messages sets err.
HermesHistory HermesStateDBHistory(const HermesDBOptions& opts) {
  HermesHistory h;
  std::string path = locateDB(opts);
  if (path.empty()) return h;
  auto db = ReadOnlyDB::Open(path);
  if (!db.ok()) {
    h.err = db.error();
    return h;
  }
  std::string sessionID;
  {
    auto st = Statement::Prepare(**db, kNewestSessionSQL);
    if (!st.ok()) return h;
    auto row = st->Next();
    if (!row.ok() || !*row) return h;
    auto id = st->Text(0);
    if (!id) return h;
    sessionID = std::move(*id);
  }
  // Set before the messages are loaded, so the caller knows the session even when loading fails.
  h.sessionID = sessionID;
  auto events = loadSession(**db, sessionID);
  if (!events.ok()) {
    h.err = events.error();
    return h;
  }
  h.events = std::move(*events);
  common::Logf("[HermesDB] Loaded {} events for session {}", h.events.size(), sessionID);
  return h;
}

Result<std::vector<ConversationEvent>> HermesStateDBLoadSession(const std::string& sessionID,
                                                                const HermesDBOptions& opts) {
  std::string path = locateDB(opts);
  // Nothing to look up is an empty history here, not an error.
  if (path.empty() || sessionID.empty()) return std::vector<ConversationEvent>{};
  auto db = ReadOnlyDB::Open(path);
  if (!db.ok()) return db.error();
  return loadSession(**db, sessionID);
}

std::shared_ptr<HermesDBWatcher> NewHermesDBWatcher(const std::string& agentID, const std::string& sessionID,
                                                    EventCallback callback, const HermesDBOptions& opts) {
  // The database is located once, and the path stays the same for the watcher's life. If it is
  // empty, Start does nothing.
  return std::make_shared<HermesDBWatcher>(HermesDBWatcher::Tag{}, locateDB(opts), agentID, sessionID,
                                           std::move(callback), opts);
}

HermesDBWatcher::HermesDBWatcher(Tag, std::string dbPath, std::string agentID, std::string sessionID,
                                 EventCallback callback, const HermesDBOptions& opts)
    : dbPath_(std::move(dbPath)),
      agentID_(std::move(agentID)),
      callback_(std::move(callback)),
      processAlive_(opts.processAlive ? opts.processAlive : defaultProbeProcess),
      pollInterval_(opts.pollInterval),
      sessionID_(std::move(sessionID)) {}

HermesDBWatcher::~HermesDBWatcher() { Stop(); }

void HermesDBWatcher::OnSessionSwitch(SessionSwitchCallback fn) {
  std::lock_guard lock(mu_);
  onSwitch_ = std::move(fn);
}

void HermesDBWatcher::SetSendingChecker(std::function<bool()> fn) {
  std::lock_guard lock(mu_);
  isSending_ = std::move(fn);
}

void HermesDBWatcher::SetPID(int pid) {
  std::lock_guard lock(mu_);
  pid_ = pid;
}

void HermesDBWatcher::SetOnProcessDead(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onProcessDead_ = std::move(fn);
}

void HermesDBWatcher::SetSkipExisting(bool skip) {
  std::lock_guard lock(mu_);
  skipExisting_ = skip;  // the watcher never delivers what a session held when first seen
}

void HermesDBWatcher::SetSessionID(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  // The id and its mark change under one lock, so a poll cannot pair the new session with the old
  // session's timestamp.
  sessionID_ = sessionID;
  std::optional<SQLValue> newest = latestTimestampForSessionLocked(sessionID);
  // Unknown is not "no messages": an empty mark would hand on again the whole session that
  // the switch has just imported. Unseeded, the next poll takes its newest message as the mark.
  if (!newest) {
    common::Logf("[HermesDB][agent={}] newest message of session {} unknown; the next poll sets the mark", agentID_,
                 sessionID);
  }
  // A null mark has two meanings that seeded_ tells apart: seeded, the session is known to be
  // empty and every later message counts; unseeded, the mark is unknown.
  lastTS_ = newest.value_or(SQLValue::Null());
  seeded_ = newest.has_value();
}

std::string HermesDBWatcher::sessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

// Three answers: no value when the database could not be read, SQL NULL when there are no
// messages, else the newest timestamp. The caller holds mu_.
std::optional<SQLValue> HermesDBWatcher::latestTimestampForSessionLocked(const std::string& sessionID) {
  if (dbPath_.empty() || sessionID.empty()) return SQLValue::Null();
  auto db = ReadOnlyDB::Open(dbPath_);
  if (!db.ok()) return std::nullopt;
  auto st = Statement::Prepare(**db, kLatestTSSQL);
  if (!st.ok() || st->BindText(1, sessionID)) return std::nullopt;
  auto row = st->Next();
  if (!row.ok()) return std::nullopt;
  if (!*row) return SQLValue::Null();
  return st->Value(0);
}

common::Error HermesDBWatcher::Start() {
  // The exchange makes a second call a no-op. An empty path returns before the flag is set.
  if (dbPath_.empty() || startedTask_.exchange(true)) return {};
  // The task holds only a weak pointer, so it does not keep the watcher alive; pollOnce ends it
  // once the watcher is gone.
  std::weak_ptr<HermesDBWatcher> self = weak_from_this();
  task_.Start(pollInterval_, std::chrono::nanoseconds(0), [self] { return pollOnce(self); });
  return {};
}

void HermesDBWatcher::Stop() {
  std::call_once(once_, [this] {
    task_.RequestStop();
    gate_.Close();
  });
}

// Returns whether polling should go on. The locked pointer keeps the watcher alive through the
// poll, and the runner thread is cleared on both ways out so the gate does not keep a stale id.
bool HermesDBWatcher::pollOnce(const std::weak_ptr<HermesDBWatcher>& self) {
  auto w = self.lock();
  if (!w) return false;
  w->gate_.SetRunnerThread(std::this_thread::get_id());
  if (!w->checkProcessAlive()) {
    w->gate_.SetRunnerThread({});
    return false;
  }
  w->poll();
  w->gate_.SetRunnerThread({});
  return true;
}

bool HermesDBWatcher::checkProcessAlive() {
  int pid;
  std::function<void()> onDead;
  {
    // Copies taken under the lock let the probe and the callback run without it.
    std::lock_guard lock(mu_);
    pid = pid_;
    onDead = onProcessDead_;
  }
  if (pid <= 0 || processAlive_(pid)) return true;
  common::Logf("[HermesDB][agent={}] hermes pid {} gone; firing onProcessDead and stopping watcher", agentID_, pid);
  // The once flag keeps a death from being reported twice.
  if (onDead) std::call_once(processDeadOnce_, [&] { gate_.Run(onDead); });
  return false;
}

void HermesDBWatcher::poll() {
  auto db = ReadOnlyDB::Open(dbPath_);
  if (!db.ok()) return;

  // S is the session with the newest message of the whole database and T that message's timestamp.
  std::string S;
  SQLValue T;
  {
    auto st = Statement::Prepare(**db, kNewestSessionTSSQL);
    if (!st.ok()) return;
    auto row = st->Next();
    if (!row.ok() || !*row) return;
    auto id = st->Text(0);
    if (!id || st->IsNull(1)) return;
    S = std::move(*id);
    T = st->Value(1);
  }

  // Taken only after the query, so the setters do not wait on it. The copies below are what the
  // rest of the poll works with once the lock is released.
  std::unique_lock lock(mu_);
  std::string C = sessionID_;
  SQLValue mark = lastTS_;
  bool seeded = seeded_;
  SessionSwitchCallback onSwitch = onSwitch_;
  std::function<bool()> isSending = isSending_;

  // Without a session the newest one is adopted with T as its mark, so what it already holds is
  // not delivered.
  if (C.empty()) {
    sessionID_ = S;
    lastTS_ = T;
    seeded_ = true;
    return;
  }
  // The switch is only reported; sessionID_ stays as it is. Until someone calls SetSessionID,
  // later polls report it again, which is also how a switch suppressed during a send gets its next
  // chance.
  if (S != C) {
    // Must come before the callbacks: a switch handler that calls SetSessionID would otherwise
    // block on mu_.
    lock.unlock();
    bool sending = false;
    if (isSending) gate_.Run([&] { sending = isSending(); });
    if (sending) {
      common::Logf("[HermesDB][agent={}] session switch {}->{} suppressed: send in flight", agentID_, C, S);
      return;
    }
    if (onSwitch) gate_.Run([&] { onSwitch(S); });
    return;
  }
  // SetSessionID could not read the mark, so the newest message becomes it now and delivery starts
  // with the next one.
  if (!seeded) {
    lastTS_ = T;
    seeded_ = true;
    return;
  }
  // Nothing newer than the mark: with both at 100 the poll ends without reading messages.
  if (T.CompareTo(mark) <= 0) return;
  lock.unlock();

  std::vector<ConversationEvent> events;
  SQLValue newest;
  {
    // Without a mark (a session that had no messages when it was taken on) every message counts.
    MessageColumns cols = messageColumns(**db);
    auto st = Statement::Prepare(**db, messagesSQL(cols, mark.IsNull() ? kSessionMessagesTail : kMessagesAfterTail));
    if (!st.ok() || st->BindText(1, C)) return;
    if (!mark.IsNull() && st->BindValue(2, mark)) return;
    // A failed read delivers nothing and leaves the mark, so the next poll reads the same rows
    // again.
    if (readMessageRows(*st, cols, events, &newest)) return;
  }
  if (events.empty()) return;
  db->reset();  // the connection is not needed while the callbacks run

  // One generation covers the whole batch. If the gate refuses a call, the rest is dropped and the
  // mark is not advanced.
  uint64_t gen = gate_.Generation();
  for (auto& ev : events) {
    if (!callback_) break;
    if (!gate_.Run(gen, [&] { callback_(std::move(ev)); })) return;
  }
  lock.lock();
  // A callback may have changed the session or its mark meanwhile. The mark moves only for the
  // same session and only forward: if it was set to 110 during delivery, a batch ending at 105
  // leaves it there.
  if (sessionID_ == C && newest.CompareTo(lastTS_) > 0) lastTS_ = newest;
}

}  // namespace korvid::watcher
