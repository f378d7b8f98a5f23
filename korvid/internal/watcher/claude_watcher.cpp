#include "korvid/internal/watcher/claude_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/lines.h"
#include "common/log.h"
#include "common/thread.h"
#include "korvid/internal/scanner/content_match.h"
#include "korvid/internal/scanner/env.h"
#include "korvid/internal/scanner/fileutil.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/scanner/session_activity.h"
#include "korvid/internal/watcher/claude_lines.h"

namespace korvid::watcher {

namespace {

// The size of a file, or -1 when it cannot be read.
off_t fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tailing

JSONLTailWatcher::JSONLTailWatcher(std::string path, EventCallback callback, Kind kind)
    : startTime_(common::Now()), kind_(kind), callback_(std::move(callback)), path_(std::move(path)) {}

JSONLTailWatcher::~JSONLTailWatcher() {
  // The polling task holds only a weak reference between polls, so none is under way now
  // (or this runs on it, as the poll's reference was the last one).
  stop_.request_stop();
  task_.RequestStop();
}

void JSONLTailWatcher::SetTmuxTarget(std::string target, std::string socket) {
  std::lock_guard lock(mu_);
  tmuxTarget_ = std::move(target);
  tmuxSocket_ = std::move(socket);
}

std::pair<std::string, std::string> JSONLTailWatcher::tmuxPane() const {
  std::lock_guard lock(mu_);
  return {tmuxTarget_, tmuxSocket_};
}

std::string JSONLTailWatcher::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

common::Error JSONLTailWatcher::Start() {
  if (stopped()) return {};
  common::Error result;
  bool first = false;
  std::call_once(startOnce_, [&] {
    first = true;
    std::weak_ptr<JSONLTailWatcher> weak = weak_from_this();
    if (weak.expired()) {
      result = common::Error::New("watcher: start: not owned by a shared pointer");
      return;
    }
    std::string path = Path();
    if (startOffset_) {
      // Past the end means the file was cut or replaced since: the poll reads it from the start.
      std::lock_guard lock(mu_);
      offset_ = static_cast<off_t>(*startOffset_);
    } else if (skipExisting_) {
      off_t size = fileSize(path);
      if (size >= 0) {
        std::lock_guard lock(mu_);
        offset_ = size;
      }
    }
    // Watched before the first read, so that no change after it goes unnoticed.
    if (wakesOnChange() && subscribe() && subsComplete_) changed_ = false;
    if (common::Error err = Poll(); err && !err.Is(common::fs::ErrNotExist)) {
      result = err;
      return;
    }
    hasPolled_ = true;
    refreshOwed_ = canRefresh();  // as the first tick would
    task_.StartDynamic(
        pollInterval_,
        [weak](bool woken) -> std::optional<std::chrono::nanoseconds> {
          std::shared_ptr<JSONLTailWatcher> self = weak.lock();
          if (!self) return std::nullopt;
          return self->scheduledPoll(woken);
        },
        scheduler_);
  });
  if (!first) return common::Error::New("watcher: already started");
  return result;
}

void JSONLTailWatcher::Stop() {
  stop_.request_stop();
  task_.RequestStop();
  gate_.Close();
}

void JSONLTailWatcher::ResetOffset() {
  std::string path = Path();
  off_t size = fileSize(path);
  {
    std::lock_guard lock(mu_);
    resetPending_ = true;
    resetPath_ = path;
    resetTo_ = size < 0 ? 0 : size;
    gate_.Bump();  // what the poll under way read before the reset is never delivered
  }
  // An event read before the reset and being delivered now must not arrive after the clear.
  gate_.AwaitIdle();
}

bool JSONLTailWatcher::applyPendingReset() {
  if (!resetPending_) return false;
  resetPending_ = false;
  // A reset measured on a file we have since left does not apply to the new one.
  if (resetPath_ == path_) offset_ = resetTo_;
  return true;
}

std::vector<JSONLTailWatcher::WatchedFolder> JSONLTailWatcher::watchedFolders(const std::string& path) const {
  return {{common::fs::Dir(path), ""}};
}

bool JSONLTailWatcher::subscribe() {
  std::shared_ptr<FolderWatch> fw = FolderWatch::Default();
  if (!fw) return false;
  const std::string path = Path();
  // A folder not made yet is awaited in its parent, whose notice tells when it comes: until a
  // notice, subscribing again would only cost the same calls at every run.
  bool fresh = path == subsPath_ && !subs_.empty() && (subsComplete_ || !changed_.load());
  for (const auto& s : subs_) fresh = fresh && s && !s->Lost();
  if (fresh) return true;
  std::weak_ptr<JSONLTailWatcher> weak = weak_from_this();
  auto onChange = [weak] {
    if (auto self = weak.lock()) {
      self->changed_ = true;
      self->task_.Wake();
    }
  };
  // The new subscriptions are made before the old ones go, so no notice falls between.
  std::vector<std::shared_ptr<FolderSubscription>> subs;
  bool complete = true, watched = true;
  for (const WatchedFolder& f : watchedFolders(path)) {
    std::shared_ptr<FolderSubscription> s = fw->Subscribe(f.dir, f.name, onChange);
    if (!s) {
      // A folder that does not exist yet is awaited in its parent; it is watched once made.
      s = fw->Subscribe(common::fs::Dir(f.dir), common::fs::Base(f.dir), onChange);
      complete = false;
    }
    if (!s) watched = false;
    subs.push_back(std::move(s));
  }
  subs_ = std::move(subs);
  subsPath_ = path;
  subsComplete_ = complete && watched;
  // What changed before the subscriptions were made is read by the next poll.
  if (!subsComplete_) changed_ = true;
  return watched;
}

std::chrono::nanoseconds JSONLTailWatcher::scheduledPoll(bool woken) {
  if (!wakesOnChange()) {
    (void)pollOnce(true);
    return pollInterval_;
  }
  const bool watched = subscribe();
  const auto t = std::chrono::steady_clock::now();
  // Taken before the read: a change while it runs wakes the task again.
  const bool changed = changed_.exchange(false);
  if (!watched || changed || refreshOwed_ || ticking() || t >= nextFullPoll_) {
    nextFullPoll_ = t + std::max<std::chrono::nanoseconds>(kWatchedPollInterval, pollInterval_);
    // Timeouts count ticks: a poll that a notice brought on sooner than a tick after the last
    // one counted is not one.
    const bool tick = !woken || t - lastTickAt_ >= pollInterval_;
    if (tick) lastTickAt_ = t;
    (void)pollOnce(tick);
  }
  if (!watched || refreshOwed_ || ticking()) return pollInterval_;
  return std::max<std::chrono::nanoseconds>(nextFullPoll_ - std::chrono::steady_clock::now(), pollInterval_);
}

common::Error JSONLTailWatcher::Poll() { return pollOnce(true); }

common::Error JSONLTailWatcher::pollOnce(bool tick) {
  std::string path;
  off_t offset;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    applyPendingReset();
    path = path_;
    offset = offset_;
    gen = gate_.Generation();
  }

  auto file = scanner::openSessionFile(path);
  if (!file.ok()) return file.error();
  const int fd = file->fd.get();
  const struct stat& st = file->st;
  if (st.st_size < offset) offset = 0;  // cut or replaced: read again from the start

  size_t linesRead = 0, delivered = 0;
  off_t committed = offset;
  common::Error readErr;
  bool aborted = false;
  if (st.st_size > offset) {
    // Only complete lines: a line still being written stays for the next poll.
    common::LineReader reader(fd, offset, /*unterminatedLast=*/false);
    std::string_view line;
    for (bool more = true; more && !aborted;) {
      switch (reader.Next(line)) {
        case common::LineReader::Status::Line: {
          ++linesRead;
          for (ConversationEvent& ev : lineEvents(line)) {
            if (stopped() || !gate_.Run(gen, [&] { callback_(std::move(ev)); })) {
              aborted = true;
              break;
            }
            ++delivered;
          }
          if (!aborted) committed = reader.Offset();
          break;
        }
        case common::LineReader::Status::TooLong:
          ++linesRead;
          common::Logf("[Watcher] Skipping a line over {} bytes in {} before offset {}", kLineBufferMax, path,
                       static_cast<long long>(reader.Offset()));
          committed = reader.Offset();
          break;
        case common::LineReader::Status::End:
          more = false;
          break;
        case common::LineReader::Status::Error:
          readErr = common::fs::PathError("read", path, reader.errnoValue());
          more = false;
          break;
      }
    }
  }
  {
    // What was delivered stays delivered, also when a read error ends the poll early.
    std::lock_guard lock(mu_);
    if (gate_.Generation() == gen && path_ == path) offset_ = committed;
  }
  if (readErr) return readErr;
  if (aborted || stopped()) return {};
  for (ConversationEvent& ev : afterPoll(delivered, tick)) {
    if (!gate_.Run(gen, [&] { callback_(std::move(ev)); })) return {};
  }

  const bool nothing = kind_.refreshWhenNoEvents ? delivered == 0 : linesRead == 0;
  // As with a poll at every tick, a quiet poll refreshes once the rate limit allows, also after
  // a change that brought events: until then the ticks go on.
  if (nothing && hasPolled_) {
    refreshOwed_ = !refreshSessionFile();
  } else if (!nothing) {
    refreshOwed_ = canRefresh();
  }
  return {};
}

bool JSONLTailWatcher::refreshSessionFile() {
  if (!canRefresh()) return true;
  const common::SysTime t = now();
  {
    // The refresher's own rate limit, checked before anything is built: idle polls stay cheap.
    std::lock_guard lock(mu_);
    if (t - lastRefreshAt_ < refreshInterval_) return false;
  }
  std::unique_ptr<SessionProvider> provider = newProvider();
  SessionRefresher r = NewSessionRefresher(provider.get(), startTime_);
  auto [target, socket] = tmuxPane();
  r.SetPID(pid_);
  r.SetWorkDir(workDir_);
  r.SetTmuxTarget(target, socket);
  r.SetRefreshInterval(refreshInterval_);
  if (killFunc_) r.SetKillFunc(killFunc_);
  {
    std::lock_guard lock(mu_);
    r.lastRefreshAt = lastRefreshAt_;
    r.lastSwitchAt = lastSwitchAt_;
  }
  const std::string current = Path();
  std::string next = r.Decide(current, t);
  {
    std::lock_guard lock(mu_);
    lastRefreshAt_ = r.lastRefreshAt;
  }
  if (!next.empty() && next != current) switchToFile(next, t);
  return true;
}

void JSONLTailWatcher::switchToFile(const std::string& newPath, common::SysTime t) {
  std::string target, socket, old;
  {
    std::lock_guard lock(mu_);
    if (lastSwitchAt_ != common::SysTime{} && t - lastSwitchAt_ < kSwitchGate) return;
    lastSwitchAt_ = t;
    target = tmuxTarget_;
    socket = tmuxSocket_;
    old = path_;
  }
  off_t start = 0;
  if (kind_.skipExistingOnSwitch && skipExisting_) start = std::max<off_t>(fileSize(newPath), 0);
  {
    // A reset still pending was measured on the old file; the next poll drops it.
    std::lock_guard lock(mu_);
    path_ = newPath;
    offset_ = start;
  }
  if (!target.empty()) scanner::ClearContentMatchCacheFor(target);
  common::Logf("{} Switching session file: {} -> {}", kind_.switchLogTag, old, newPath);
  if (onSwitch_ && !stopped()) gate_.Run([&] { onSwitch_(newPath); });
}

// ---------------------------------------------------------------------------------------------
// Claude

ClaudeWatcher::ClaudeWatcher(std::string path, EventCallback callback)
    : JSONLTailWatcher(std::move(path), std::move(callback),
                       Kind{"[Watcher]", /*skipExistingOnSwitch=*/false, /*refreshWhenNoEvents=*/true,
                            /*wakeOnChange=*/true}) {}

std::shared_ptr<ClaudeWatcher> NewClaudeWatcher(std::string path, EventCallback callback) {
  return std::shared_ptr<ClaudeWatcher>(new ClaudeWatcher(std::move(path), std::move(callback)));
}

std::vector<ConversationEvent> ClaudeWatcher::lineEvents(std::string_view line) {
  std::vector<std::string> results;
  std::vector<ConversationEvent> evs = parseLineEventsWithResults(line, &results);
  for (const std::string& id : results) openTools_.erase(id);
  if (!results.empty()) {
    sawResults_ = true;
    answerPending_ = false;  // the model answers the results next
  }
  for (const ConversationEvent& ev : evs) {
    answerPending_ = false;
    if (ev.Kind == "tool_use") {
      if (!ev.ToolUseID.empty()) openTools_.insert(ev.ToolUseID);
    } else if (ev.Role == "assistant" && ev.Kind.empty() && ev.StatusChange == AgentStatus::Working) {
      answerPending_ = true;
    } else if (ev.Role == "user" || ev.StatusChange == AgentStatus::Standby) {
      // A new prompt or the end of a turn: calls of the turn before never get a result now.
      openTools_.clear();
    }
  }
  return evs;
}

std::vector<JSONLTailWatcher::WatchedFolder> ClaudeWatcher::watchedFolders(const std::string& path) const {
  std::vector<WatchedFolder> out = JSONLTailWatcher::watchedFolders(path);
  const std::string home = scanner::HomeDir();
  if (home.empty() || pid_ <= 0) return out;
  // The prompt flag and the session map, the task files, and the transcripts a refresh weighs.
  out.push_back({common::fs::Join(home, ".claude/sessions"), std::to_string(pid_) + ".json"});
  out.push_back({common::fs::Join(home, ".claude/tasks"), ""});
  if (!workDir_.empty()) {
    std::string projectDir = common::fs::Join(home, ".claude/projects/" + scanner::projectDirName(workDir_));
    if (projectDir != out[0].dir) out.push_back({std::move(projectDir), ""});
  }
  return out;
}

std::vector<ConversationEvent> ClaudeWatcher::afterPoll(size_t delivered, bool tick) {
  std::vector<ConversationEvent> out;
  if (std::optional<ConversationEvent> idle = quietStandby(delivered, tick)) out.push_back(std::move(*idle));
  // Today's CLI names a prompt that waits for the user in its sessions file; the transcript
  // shows only the tool call.
  if (std::optional<bool> up = promptShown(); up && *up != promptUp_) {
    promptUp_ = *up;
    ConversationEvent ev;
    ev.Role = "system";
    ev.PermissionPrompt = *up;
    out.push_back(std::move(ev));
  }
  return out;
}

std::optional<bool> ClaudeWatcher::promptShown() const {
  const std::string home = scanner::HomeDir();
  if (home.empty() || pid_ <= 0) return std::nullopt;
  auto data = scanner::readSessionJSON(common::fs::Join(home, ".claude/sessions/" + std::to_string(pid_) + ".json"));
  if (!data.ok()) return std::nullopt;
  auto obj = common::json::ParseObject(*data);
  if (!obj.ok()) return std::nullopt;
  return common::json::GetString(*obj, "status") == "waiting" &&
         common::json::GetString(*obj, "waitingFor") == "permission prompt";
}

std::optional<ConversationEvent> ClaudeWatcher::quietStandby(size_t delivered, bool tick) {
  const bool quiet = delivered == 0 && !sawResults_;
  sawResults_ = false;
  if (!quiet) {
    quietPolls_ = 0;
    return std::nullopt;
  }
  if (!tick) return std::nullopt;
  if (quietPolls_ < quietPollsForStandby_) ++quietPolls_;
  if (quietPolls_ < quietPollsForStandby_ || !answerPending_ || !openTools_.empty()) return std::nullopt;
  // Many CLI versions never mark a finished turn: after a quiet spell the answer is taken as
  // complete, once; a later line goes on as usual.
  answerPending_ = false;
  ConversationEvent ev;
  ev.StatusChange = AgentStatus::Standby;
  return ev;
}

std::unique_ptr<SessionProvider> ClaudeWatcher::newProvider() { return std::make_unique<claudeSessionProvider>(this); }

std::string ClaudeWatcher::pidMapSessionFile(const std::string& home, const std::string& projectDir) const {
  if (home.empty() || pid_ <= 0) return {};
  auto data = scanner::readSessionJSON(common::fs::Join(home, ".claude/sessions/" + std::to_string(pid_) + ".json"));
  if (!data.ok()) return {};
  auto obj = common::json::ParseObject(*data);
  if (!obj.ok()) return {};
  int64_t pid = 0;
  std::string sessionID;
  common::json::Decoder d(*obj);
  d.Field("pid", pid).Field("sessionId", sessionID);
  if (d.error() || sessionID.empty() || (pid != 0 && pid != pid_)) return {};
  if (!common::fs::SafePathElement(sessionID)) return {};
  std::string path = common::fs::Join(projectDir, sessionID + ".jsonl");
  return scanner::fileExists(path) ? path : std::string();
}

std::vector<std::string> ClaudeWatcher::findSessionIDsFromTasks(const std::string& tasksDir) const {
  const std::string projectDir =
      common::fs::Join(scanner::HomeDir(), ".claude/projects/" + scanner::projectDirName(workDir_));
  return scanner::findClaudeSessionsFromTasks(pid_, projectDir, tasksDir);
}

AuthoritativeResult claudeSessionProvider::AuthoritativeFile(int, const std::string& workDir,
                                                             const std::string& currentPath) {
  const std::string home = scanner::HomeDir();
  if (home.empty()) return {};
  const std::string tasksDir = common::fs::Join(home, ".claude/tasks");
  const std::string projectDir = common::fs::Join(home, ".claude/projects/" + scanner::projectDirName(workDir));

  if (std::string mapped = w->pidMapSessionFile(home, projectDir); !mapped.empty() && mapped != currentPath) {
    return {true, mapped};
  }
  std::vector<std::string> ids =
      w->findSessionIDsFromTasksFunc_ ? w->findSessionIDsFromTasksFunc_(tasksDir) : w->findSessionIDsFromTasks(tasksDir);
  std::erase_if(ids, [](const std::string& id) { return !common::fs::SafePathElement(id); });
  if (ids.empty()) return {};
  if (ids.size() == 1) {
    std::string path = common::fs::Join(projectDir, ids[0] + ".jsonl");
    if (path == currentPath || !scanner::fileExists(path)) return {true, ""};
    return {true, path};
  }
  std::string best;
  common::SysTime bestAt{};
  for (const auto& id : ids) {
    std::string path = common::fs::Join(projectDir, id + ".jsonl");
    if (!scanner::fileExists(path)) continue;
    common::SysTime at = getLastActivityTimeFromJSONL(path);
    if (best.empty() || at > bestAt) {
      best = path;
      bestAt = at;
    }
  }
  if (best.empty() || best == currentPath) return {true, ""};
  return {true, best};
}

std::vector<SessionCandidate> claudeSessionProvider::ListCandidates(const std::string& workDir) {
  const std::string home = scanner::HomeDir();
  if (home.empty()) return {};
  return listSessionCandidatesInDir(common::fs::Join(home, ".claude/projects/" + scanner::projectDirName(workDir)));
}

common::SysTime getLastActivityTimeFromJSONL(const std::string& path) {
  common::SysTime t = scanner::getLastActivityTime(path);
  if (t != common::SysTime{}) return t;
  // The scanner gives the zero time also when only the tail read failed; then the
  // modification time still tells something.
  auto f = scanner::openSessionFile(path);
  if (!f.ok()) return {};
  return scanner::modTime(f->st);
}

std::vector<SessionCandidate> listSessionCandidatesInDir(const std::string& dir) {
  std::vector<SessionCandidate> out;
  for (auto& c : scanner::listSessionCandidates(dir)) {
    SessionCandidate sc{std::move(c.SessionID), std::move(c.JSONLPath), c.LastActivity};
    if (sc.LastActivity == common::SysTime{}) sc.LastActivity = getLastActivityTimeFromJSONL(sc.JSONLPath);
    out.push_back(std::move(sc));
  }
  return out;
}

}  // namespace korvid::watcher
