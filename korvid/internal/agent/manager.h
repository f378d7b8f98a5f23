#pragma once
// The daemon's one registry of agents: it launches and restarts their CLIs, turns what they
// print or write into conversation events, and reports every status change to the RPC API.
//
// Locks: `mu_` guards the registry and the two listeners; it is taken before an agent's lock
// and before the store's, never after them. Watcher Stop and process Kill wait for a callback
// that takes `mu_` for reading, so they are never called with `mu_` held. `launchMu_` guards
// the spawned children's bookkeeping and is never held together with `mu_`. An agent's launch
// lock serialises its restarts, starts and removal; it is taken before every other lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/lines.h"
#include "common/timefmt.h"
#include "korvid/internal/agent/agent.h"
#include "korvid/internal/agent/attach_candidate.h"
#include "korvid/internal/agent/events.h"
#include "korvid/internal/agent/keyed_mutex.h"
#include "korvid/internal/agent/stream.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/scanner/scanner.h"
#include "korvid/internal/store/store.h"
#include "korvid/internal/watcher/db_watcher_options.h"
#include "korvid/internal/watcher/watcher.h"

namespace korvid::agent {

using namespace std::chrono_literals;

constexpr int kSessionSearchAttempts = 300;
constexpr auto kSessionSearchInterval = 1s;
constexpr int kSessionSearchLogEvery = 10;                       // failed attempts between progress lines
constexpr auto kPromptAnswerInterval = 2s;                       // a terminal prompt is answered at most this often
constexpr size_t kOutputReadBytes = 4096;                        // one read of a child's output
constexpr size_t kPendingLineMaxBytes = common::kLineBufferMax;  // 10 MiB without a line feed
constexpr size_t kUnparsedLogBytes = 80;                         // of a line that is not stream-JSON
constexpr size_t kFailureTextBytes = 4096;                       // of a failed run's own output, in its error event
// Keys that accept a terminal prompt of a CLI the daemon runs (Tab, then Enter twice).
inline const std::vector<std::string> kPromptAnswerKeys = {"Tab", "Enter", "Enter"};
constexpr std::string_view kImagesDirName = "images";
constexpr auto kPeriodicScanInterval = 15s;
// Threads of the start-up pass that attach the CLIs already running: their transcripts are read
// and stored side by side.
constexpr unsigned kAutoAttachWorkers = 4;
constexpr int kTranscriptTailRows = 200;  // stored rows searched for the newest whole message
// Descriptors kept for serving: agents started never leave fewer free. Above the connections'
// own reserve (kReservedDescriptors of the HTTP server), so that clients still get some.
constexpr size_t kServingDescriptors = 256;
// What starting one agent's CLI may take at most: terminal or pipes, its reader, its watcher.
constexpr size_t kAgentDescriptors = 8;

// (agent id, an event map with its seq | an update map | a clear signal).
using OutputListener = std::function<void(const std::string& agentID, const EventData& data)>;
// (agent id, a whole agent.status_changed notification).
using StatusListener = std::function<void(const std::string& agentID, const common::json::Object& notification)>;

using ScanFunc = std::function<common::Result<std::vector<scanner::ProcessInfo>>()>;
using SessionFileFinder = std::function<std::string(const scanner::ProcessInfo&)>;
using ProcessRunningFunc = std::function<bool(int pid, const std::string& provider)>;
using HermesGatewayRunFunc = std::function<bool(int pid)>;

// What clients are told of an agent beside its status.
struct AgentState {
  std::string runtimeState;
  std::string sessionState;
  std::string sessionStateReason;
  std::string sessionControl;
  bool operator==(const AgentState&) const = default;
};

struct ManagerOptions {
  // Replaceable probes; empty ones get the real ones.
  ScanFunc scanExisting;
  SessionFileFinder sessionFileFinder;  // stays empty: callers then use the process info's own
  ProcessRunningFunc processRunning;
  HermesGatewayRunFunc hermesGatewayRun;
  // Intervals and the clock of the background tasks, shortened by tests.
  std::chrono::milliseconds sessionSearchInterval = kSessionSearchInterval;
  std::chrono::milliseconds promptAnswerInterval = kPromptAnswerInterval;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::chrono::milliseconds watcherPollInterval{0};            // 0: the watcher's own
  // Where the Hermes and OpenCode database watchers (and the Hermes history loaders) read, and their pace.
  watcher::HermesDBOptions hermes;
  watcher::OpenCodeDBOptions opencode;
  std::chrono::milliseconds periodicScanInterval = kPeriodicScanInterval;
  // Providers whose CLI starts in a pane of the daemon's own tmux server, not on a terminal of
  // its own (tests of the terminal paths take it away).
  std::vector<std::string> ownTmuxProviders = {"codex"};
  // How often events the store could not take are tried again.
  std::chrono::milliseconds saveRetryInterval = kSaveRetryInterval;
  // Descriptors no new agent may take: they stay for the clients; 0 takes no count.
  size_t servingDescriptors = kServingDescriptors;
  // A write to a CLI's input fails once the CLI has taken nothing of it for this long.
  std::chrono::milliseconds inputWriteTimeout = pty::kWriteStallTimeout;
  // Every tmux call for the agents ends by then, and so do the tmux calls of one request.
  std::chrono::milliseconds tmuxCallTimeout = kTmuxCallTimeout;
};

class statusDispatcher;
struct streamTurn;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Registry.
  void SetOnOutput(OutputListener l);
  void SetOnStatusChange(StatusListener l);
  std::vector<std::shared_ptr<Agent>> List() const;
  std::shared_ptr<Agent> Get(const std::string& agentID) const;
  std::string DataDir() const;
  common::Result<uint64_t> LastPersistedSeq(const std::string& agentID);
  // The daemon stops: every agent's kept events are written or recorded lost, and nothing is
  // numbered afterwards.
  void StopSaving();
  common::Result<common::SysTime> LastConversationEventTime(const std::string& agentID);
  // Stamps, stores and buffers an event of the user's that the caller broadcasts itself: it is
  // numbered only once its row is written, and the store's error comes back otherwise.
  common::Result<uint64_t> RecordConversationEvent(const std::string& agentID, EventPtr data);
  // The same for a message the CLI is given: the copy its transcript or output shows of it
  // later is this message again, never a second one.
  common::Result<uint64_t> RecordSentMessage(const std::string& agentID, EventPtr data);
  // The same for what a CLI produced: one the store cannot take now is kept and written later.
  common::Result<uint64_t> RecordAgentOutput(const std::string& agentID, EventPtr data);
  common::Error UpdateResumeSessionID(const std::string& agentID, const std::string& sessionID);
  // From the agent's store row; empty without error when there is none.
  common::Result<std::string> GetResumeSessionID(const std::string& agentID);
  common::Error UpdateAgentProvider(const std::string& agentID, const std::string& provider);
  common::Error Rename(const std::string& agentID, const std::string& name);
  common::Error Stop(const std::string& agentID);
  common::Error Remove(const std::string& agentID);
  // Four empty texts for an id that is not registered.
  AgentState DeriveAgentState(const std::string& agentID);

  // ---- Launch and restart.
  // The id comes back also with a spawn failure (the agent then stays, "crashed").
  std::pair<std::string, common::Error> Create(const std::string& name, const std::string& provider,
                                               const std::string& cmd, const std::string& workDir,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& env);
  common::Error RestartInPlace(const std::string& agentID, const std::string& provider, const std::string& cmd,
                               const std::vector<std::string>& args, const std::vector<std::string>& env);
  // The message for the run just started by RestartInPlace, in the form that run reads: a
  // stream-JSON user line on the still open input of one that may ask for permission, else
  // the text and a line feed, then the end of input.
  common::Error WriteRunMessage(const std::string& agentID, const std::string& message);
  // Whether the agent's own run under way reads its input as stream-JSON lines (a print-mode
  // run that may ask for permission), where keys or plain text mean nothing.
  bool RunReadsStreamJSON(const std::string& agentID);
  // For such a run: `text` as one user line on its input (true). False, with nothing written,
  // for any other agent.
  common::Result<bool> WriteStreamJSONUserLine(const std::string& agentID, const std::string& text);
  // A message sent while a print-mode run is under way: that run is ended and a new one
  // started with the message, as one step against other starts and removals. When the ended
  // run never took its own message into the session, the new prompt carries it first.
  // A failed write is recognisable by ErrRunMessageWrite.
  common::Error RestartInPlaceWithMessage(const std::string& agentID, const std::string& provider,
                                          const std::string& cmd, const std::string& message,
                                          const std::vector<std::string>& args, const std::vector<std::string>& env);
  common::Error StartInPlaceWithMessage(const std::string& agentID, const std::string& provider, const std::string& cmd,
                                        const std::string& message, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env);

  // Refused when starting another CLI would leave fewer descriptors than kept for serving:
  // checked before anything starts a child for an agent (its CLI, a run per message).
  common::Error CheckDescriptorReserve() const;

  // ---- Restore, attach and the periodic scan.
  // Once at start-up, before anything else registers agents: the stored agents whose CLI still
  // runs come back with their history brought in line with the CLI's own and their watchers.
  // Fails only when the rows cannot be listed.
  common::Error LoadFromStore();
  common::Result<std::vector<scanner::ProcessInfo>> ScanExisting() const;
  static AttachCandidate ClassifyAttachCandidate(const scanner::ProcessInfo& p) {
    return agent::ClassifyAttachCandidate(p);
  }
  // The agent that now stands for the scanned process: the one with its process id, or a new
  // one. Attaches of one process, and of one session, run one at a time.
  common::Result<std::shared_ptr<Agent>> Attach(scanner::ProcessInfo p);
  // The start-up pass over the running CLIs.
  void AutoAttachExisting();
  // One pass every periodicScanInterval until `st` is stopped; the first after one interval.
  void PeriodicScanAndAttach(std::stop_token st);
  void RunPeriodicScanOnce();
  // `seen`: the (pid, provider) pairs a scan has just found running, not probed again.
  void CleanupDeadAgents(const std::set<std::pair<int, std::string>>& seen = {});
  // A new watcher for an agent from the session its row holds; one at a time per agent.
  common::Error StartWatcherForAgent(const std::string& agentID);

  // ---- Pieces the restore, attach and scan build on.
  // The status hook: every change of the agent's status becomes one agent.status_changed
  // notification, delivered in the order the changes happened.
  StatusChangeCallback wireStatusCallback();
  watcher::EventCallback makeWatcherCallback(const std::string& agentID, const std::shared_ptr<Agent>& agent);
  // Both append only while the agent is registered under `agentID` (0 otherwise), so nothing
  // is stored under an id once it has been removed. They take `mu_` for reading: a caller that
  // holds it for writing uses events() instead.
  uint64_t appendAndPersistEvent(const std::string& agentID, Agent& agent, EventPtr data);
  std::pair<uint64_t, bool> updateOrAppendEvent(const std::string& agentID, Agent& agent, EventPtr data);
  // One accepted stream-JSON line of a print-mode Claude run. `turn` carries what the lines of
  // one run share (tool names by call id); none is fine for a lone line.
  void handleStreamJSONEvent(const std::string& agentID, Agent& agent, const StreamJSONEvent& ev,
                             streamTurn* turn = nullptr);
  std::string findOpenCodeSessionID(int pid);

  const ScanFunc& scanExisting() const { return opts_.scanExisting; }
  const SessionFileFinder& sessionFileFinder() const { return opts_.sessionFileFinder; }
  const ProcessRunningFunc& processRunning() const { return opts_.processRunning; }
  const HermesGatewayRunFunc& hermesGatewayRun() const { return opts_.hermesGatewayRun; }
  std::chrono::milliseconds TmuxCallTimeout() const { return opts_.tmuxCallTimeout; }
  TmuxRunner tmuxRunner() const { return TmuxRunnerWithin(opts_.tmuxCallTimeout); }
  EventManager& events() { return events_; }
  const StreamParser& parser() const { return parser_; }

  // For tests: waits until every reader and session search the manager started has ended.
  bool WaitForBackgroundTasks(std::chrono::milliseconds timeout);

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store>, std::string, ManagerOptions);
  friend struct ManagerTestPeer;
  struct launchRecord;
  struct taskGroup;
  struct restorePass;

  Manager(std::shared_ptr<store::Store> store, std::string dataDir, ManagerOptions opts);

  OutputListener outputListener() const;
  void emit(const std::string& agentID, Agent& agent, EventPtr data);
  // Marks the CLI's permission prompt as up and tells the clients.
  void emitPermissionPrompt(const std::string& agentID, Agent& agent);
  void notifyStatus(const std::string& agentID, Status status);
  // Runs f with the read lock held while `agent` is registered under `agentID`.
  template <typename F>
  bool whileRegistered(const std::string& agentID, const Agent& agent, F&& f) const;

  // Starts the agent's CLI in a pane of the daemon's tmux server and follows its session.
  common::Error startInOwnTmux(const std::string& agentID, const std::shared_ptr<Agent>& agent, const std::string& cmd,
                               const std::vector<std::string>& args, const std::string& workDir,
                               const std::vector<std::string>& env);
  bool launchesInOwnTmux(const std::string& provider) const;
  // Every child of an agent starts here: refused past the descriptor reserve, and its input
  // writes bounded by inputWriteTimeout.
  common::Result<std::shared_ptr<pty::Process>> spawnChild(const std::string& cmd, const std::vector<std::string>& args,
                                                           const std::string& workDir, bool usePTY,
                                                           const std::vector<std::string>& env);
  // Whether the agent's CLI was started in a tmux pane whose session search is still running.
  bool searchingOwnPane(const std::string& agentID);
  // Keeps a print-mode Claude agent's permission mode in its row, for its restore.
  void storePrintMode(const std::string& agentID, const Agent& agent, const std::string& provider,
                      const std::vector<std::string>& args);

  // Launch bookkeeping: one record per spawned child, replaced by the next launch.
  std::shared_ptr<launchRecord> beginLaunch(const std::string& agentID, std::shared_ptr<pty::Process> child);
  std::shared_ptr<launchRecord> currentLaunch(const std::string& agentID);
  // The launch of the agent's own run when that run reads stream-JSON input, else none.
  std::shared_ptr<launchRecord> streamJSONRun(const std::string& agentID);
  void cancelSearch(const std::string& agentID, bool stopping = false);
  void forgetLaunch(const std::string& agentID);
  // Held by a restart, start or removal of the agent from its first step to its last.
  std::shared_ptr<std::mutex> launchLock(const std::string& agentID);
  // f with the agent's launch lock held while the agent is registered; "not found" otherwise.
  common::Error launchLocked(const std::string& agentID,
                             const std::function<common::Error(const std::shared_ptr<Agent>&)>& f);
  // With the launch lock held: ends the agent's run (always, or only when it has a child) and
  // returns the user's messages of it that never reached the session.
  std::string endRun(const std::string& agentID, Agent& a, bool always);
  // With the launch lock held: the new child of a restart, given `pending` to carry; the agent
  // takes the status `started` once the child runs.
  common::Error startRunLocked(const std::string& agentID, const std::shared_ptr<Agent>& a, const std::string& provider,
                               const std::string& cmd, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& pending,
                               agent::Status started = agent::Status::Idle);
  // What one spawn of an agent's CLI needs besides the CLI itself.
  struct runPlan {
    std::string provider, cmd, workDir;
    std::vector<std::string> args, env;
    std::string_view logTag;  // the log lines' operation
    agent::Status running = agent::Status::Idle;  // the status once the child runs
    std::string carried;  // the user's messages the run stands for without being given them
    std::optional<std::string> message;  // given to the run before it counts as running
    std::function<void(int pid)> beforeReaders;
  };
  // Every launch of a child the daemon reads: spawned, made the agent's, given its message,
  // and followed by its readers. Crashed when it cannot start.
  common::Result<std::shared_ptr<launchRecord>> spawnRun(const std::string& agentID, const std::shared_ptr<Agent>& a,
                                                         const runPlan& plan);
  // The message in the form the run reads (see WriteRunMessage); closeAfter ends a text input.
  common::Error writeRunMessage(launchRecord& rec, const std::string& message, bool closeAfter = true);
  // Stop of a registered agent.
  void stopAgent(const std::string& agentID, Agent& agent);
  // Kills the agent's watcher and child and waits until the child is reaped and its reader
  // has finished with it.
  void endChild(const std::string& agentID, Agent& agent);
  void startReaders(const std::string& agentID, const std::shared_ptr<Agent>& agent, const std::string& provider,
                    const std::shared_ptr<launchRecord>& rec, const std::string& workDir);
  void spawnTask(const char* threadName, std::function<void()> body);
  bool installWatcher(const launchRecord& rec, Agent& agent, const std::shared_ptr<watcher::SessionWatcher>& w);
  void startWatcherFor(const std::string& agentID, const std::shared_ptr<Agent>& agent, const launchRecord& rec,
                       std::shared_ptr<watcher::SessionWatcher> w, const std::string& startedLine,
                       const std::string& failedFormatTag);

  void readPipeOutputAndWait(const std::string& agentID, std::weak_ptr<Agent> agent, std::shared_ptr<launchRecord> rec);
  void readPTYForPermissionPrompts(const std::string& agentID, std::weak_ptr<Agent> agent, const std::string& provider,
                                   std::shared_ptr<launchRecord> rec);
  void startSessionWatcher(const std::string& agentID, std::weak_ptr<Agent> agent, int pid, const std::string& workDir,
                           std::shared_ptr<launchRecord> rec);
  std::chrono::steady_clock::time_point now() const;

  // Watcher factory and session switches.
  std::shared_ptr<watcher::SessionWatcher> newSessionWatcher(const std::string& provider, const std::string& sessionID,
                                                             const std::string& sessionFile, const std::string& workDir,
                                                             int pid, watcher::EventCallback callback,
                                                             const std::string& agentID);
  void handleClaudeSwitch(const std::string& provider, const std::string& agentID, int pid, const std::string& workDir,
                          const std::string& newPath);
  void applySessionSwitch(const std::string& agentID, const std::string& prevSessionID, const std::string& newSessionID,
                          const std::function<std::vector<watcher::ConversationEvent>()>& loader,
                          const provider::SessionLifecyclePolicy& policy);
  void handleOpenCodeSwitch(const std::string& agentID, const std::string& builtSessionID,
                            const std::string& newSessionID);
  void handleHermesSwitch(const std::string& agentID, const std::string& builtSessionID,
                          const std::string& newSessionID);
  // The switch's reset of the ring and delete of the stored events, as the policy asks.
  void clearSwitchedHistory(const std::string& agentID, Agent& a, const provider::SessionLifecyclePolicy& policy,
                            std::string_view what);
  void sendCleared(const std::string& agentID, const std::string& sessionID, bool withSessionID);
  void sendSwitchStatus(const std::string& agentID, bool withSessionID);

  // Gives `agent` the started watcher `w` in place of the one it holds (stopped first). The
  // watcher is set before it starts, so a removal in between stops it; a watcher set on an
  // agent that is no longer registered is stopped again.
  common::Error installAgentWatcher(const std::string& agentID, const std::shared_ptr<Agent>& agent,
                                    const std::shared_ptr<watcher::SessionWatcher>& w);
  // Imported history: buffered and stored in one transaction, never handed to the output
  // listener. With `replace` the agent's stored events and ring go first; when the store
  // refuses, the ring is put back as it was and nothing is kept.
  // `registered`: only while the agent is registered under `agentID`.
  common::Error importHistory(const std::string& agentID, Agent& agent, const std::vector<EventPtr>& events,
                              bool replace, bool registered = true);

  // The restore's rule for a transcript of n events against S stored ones: all appended when
  // S is 0, all in place of the stored ones when 0 < S < n, none otherwise. Returns how many
  // were appended.
  size_t applyHistoryRule(const std::string& agentID, Agent& agent, const std::string& provider, uint64_t stored,
                          std::vector<EventPtr> events, bool registered);

  // A print-mode agent's transcript events past the newest whole message it has stored, stored
  // after its rows (none when it has stored nothing). Returns how many.
  size_t importTranscriptTail(const std::string& agentID, Agent& agent, const std::string& path);

  // Attach steps, in the order attachLocked takes them.
  common::Result<std::shared_ptr<Agent>> attachLocked(scanner::ProcessInfo p);
  struct attachSession {
    std::string file;  // empty when the CLI keeps none, or none was found
    std::string id;
  };
  // Where the process's conversation is, by what its provider keeps.
  attachSession findAttachSession(const scanner::ProcessInfo& p);
  // An OpenCode session is followed through its tmux pane when it has one: a pane process
  // replaces an agent that only watches the session, and a process without a pane is refused
  // beside a pane agent.
  common::Error preferPaneOwner(const scanner::ProcessInfo& p, const std::string& sessionID);
  // The registered agent of the process, if any.
  std::shared_ptr<Agent> agentOfProcess(const scanner::ProcessInfo& p) const;
  std::shared_ptr<Agent> newAttachedAgent(const scanner::ProcessInfo& p, const std::string& sessionID);
  void saveAttachedRow(const Agent& a, const std::string& sessionID);
  // Hermes keeps one state database: the agent follows it whatever the session found.
  std::shared_ptr<Agent> attachHermes(const scanner::ProcessInfo& p, const std::string& sessionID);
  // Whether another running process's agent holds the session (the new one is then only
  // shown); agents of ended processes that hold it are removed.
  bool sessionHeldByLiveAgent(const scanner::ProcessInfo& p, const std::string& sessionID);
  struct importedHistory {
    bool written = true;  // false when the transcript is not written yet: read from its first line
    std::optional<uint64_t> readTo;  // where the transcript's read ended, for the watcher to go on
  };
  // The conversation so far, imported.
  importedHistory importAttachedHistory(Agent& a, const scanner::ProcessInfo& p, const attachSession& session);
  // Starts the session watcher of an attached agent, at `startAt` when the history was read
  // from the same file; `tag` and `started` word its log lines.
  void followAttached(const std::shared_ptr<Agent>& a, const scanner::ProcessInfo& p, const std::string& sessionID,
                      const std::string& sessionFile, bool skipExisting, std::optional<uint64_t> startAt,
                      std::string_view tag, std::string_view started);
  std::shared_ptr<Agent> reattach(const std::shared_ptr<Agent>& a, const scanner::ProcessInfo& p,
                                  const std::string& sessionFile, const std::string& sessionID, bool displayOnly,
                                  const std::string& cur);
  void rebindAttachedSession(Agent& a, const std::string& sessionID);
  void removeStaleOwner(const std::shared_ptr<Agent>& a);
  void registerAgent(const std::shared_ptr<Agent>& a);
  void unregisterAgent(const std::string& agentID, const Agent& a);

  KeyedMutex attachLocks_;  // "pid:<n>", "session:<id>", "agent:<id>", taken in that order

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Agent>> agents_;
  OutputListener onOutput_;
  StatusListener onStatusChange_;

  const std::shared_ptr<store::Store> store_;
  const std::string dataDir_;
  ManagerOptions opts_;  // set once by NewManager
  EventManager events_;
  const StreamParser& parser_;

  std::unique_ptr<statusDispatcher> dispatcher_;
  std::shared_ptr<taskGroup> tasks_;

  std::mutex launchMu_;
  std::unordered_map<std::string, std::shared_ptr<launchRecord>> launches_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> launchLocks_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<store::Store> store, std::string dataDir, ManagerOptions opts = {});

// What the lines of one print-mode run share.
struct streamTurn {
  std::unordered_map<std::string, std::string> toolNames;  // tool-call id -> tool name
};

// A failed write of a restarted run's message.
extern const common::Error ErrRunMessageWrite;

// ---- Free functions of the subsystem.
// Whether the newest message the user typed in the session's Claude transcript is `message`.
bool transcriptHoldsMessage(const std::string& sessionID, const std::string& message);
// Whether /proc/<pid>/cmdline names the provider (any letter case); a process whose file is
// gone passes.
bool validateProcess(int pid, const std::string& provider);
// The user's home, then each folder of /home, without repeats.
std::vector<std::string> allClaudeHomeDirs();
std::string newUUID();
std::string attachedDisplayName(int pid, const std::string& name, const std::string& provider,
                                const std::string& workDir);
bool isProcessRunning(int pid, const std::string& provider);
bool isHermesGatewayRunPID(int pid);
// The state of `agent` given its stored resume session id; `running` probes an agent that holds
// neither child nor watcher.
AgentState deriveAgentState(Agent& agent, const std::string& resumeSessionID,
                            const ProcessRunningFunc& running = isProcessRunning);

// Whether a chunk of terminal output shows a CLI's question about one tool call ("Do you want
// to proceed?" with numbered answers), which the prompt answerer may answer. Idle footers that
// merely name the permission mode, and start-up dialogs, are not.
bool isToolPermissionPrompt(std::string_view chunk);

// ---- Session lookups (no manager lock taken; empty text when nothing is found).
std::string findSessionFileForProvider(const std::string& provider, int pid, const std::string& workDir);
std::string findSessionFileForProviderSession(const std::string& provider, int pid, const std::string& workDir,
                                              const std::string& sessionID);
// <H>/.claude/projects/<folder>/<session>.jsonl, the first by home and then folder name; empty
// for an id that is not one path element.
std::string findTranscriptBySession(const std::string& sessionID);
// Print-mode arguments with a `--resume` of a session that has no transcript turned into
// `--session-id`, which creates it.
std::vector<std::string> resumableArgs(std::vector<std::string> args);
common::Result<std::string> getWorkingDirectory(int pid);
// The newest OpenCode session of a working directory in OpenCode's database, a top-level one
// before any sub-agent's; empty when none.
std::string openCodeSessionOfDir(const std::string& dir);
// OpenCode writes its sessions only to its database nowadays: scanned OpenCode CLIs whose
// session no storage file named get their folder's session from there.
void addOpenCodeDBSessions(std::vector<scanner::ProcessInfo>& list);

}  // namespace korvid::agent
