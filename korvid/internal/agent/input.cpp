#include "korvid/internal/agent/input.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "common/exec.h"
#include "common/gofmt.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/agent/agent.h"

namespace korvid::agent {

using common::Error;

const Error ErrAttachReadOnly = Error::Sentinel("agent attach is read-only");
const Error ErrNoWritableRuntime = Error::Sentinel("agent has no writable runtime");

namespace {

// The markers of a bracketed paste, as a terminal sends them.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

constexpr std::array<std::string_view, 6> kShellNames = {"bash", "sh", "zsh", "fish", "dash", "ksh"};

std::atomic<int64_t> tmuxTimeoutMs{std::chrono::milliseconds(kTmuxCallTimeout).count()};

common::exec::Options tmuxOptions(bool mergeStderr) {
  common::exec::Options opts;
  opts.timeout = common::tmux::CallTimeout(TmuxCallTimeout());
  opts.mergeStderr = mergeStderr;
  return opts;
}

std::mutex hooksMu;
SendKeysRunner& sendKeysHook() {
  static SendKeysRunner r = runTmuxSendKeys;
  return r;
}
DisplayMessageRunner& displayMessageHook() {
  static DisplayMessageRunner r = runTmuxDisplayMessage;
  return r;
}
TmuxRunner& tmuxHook() {
  static TmuxRunner r = runTmux;
  return r;
}

// A failed tmux call's error, in tmux's own words when it printed any.
Error tmuxFailure(std::string_view command, const std::string& out, const Error& err) {
  if (!err) return Error();
  auto trimmed = common::utf8::TrimSpace(out);
  if (!trimmed.empty()) return common::Errorf("tmux {} failed: {}", command, trimmed);
  return Error::Wrap(err, fmt::format("tmux {} failed", command));
}

Error runSendKeys(const TmuxPane& pane, const std::vector<std::string>& args) {
  SendKeysRunner run;
  {
    std::lock_guard l(hooksMu);
    run = sendKeysHook();
  }
  auto [out, err] = run(pane.socket, args);
  return tmuxFailure("send-keys", out, err);
}

// tmux names for control bytes that have no entry of their own.
std::string controlKeyName(unsigned char b) {
  switch (b) {
    case 0x00: return "C-Space";
    case 0x1C: return "C-\\";
    case 0x1D: return "C-]";
    case 0x1E: return "C-^";
    case 0x1F: return "C-_";
    default: return std::string("C-") + static_cast<char>('a' + b - 1);
  }
}

bool printable(unsigned char b) { return b >= 0x20 && b != 0x7F; }
// Bytes a typed message is made of: text, line breaks and tabs.
bool inTextRun(unsigned char b) { return printable(b) || b == '\t' || b == '\n' || b == '\r'; }

Error readOnlyError(const std::string& reason, std::string_view noReasonText) {
  if (!reason.empty()) {
    return Error::WithCause(ErrAttachReadOnly,
                            fmt::format("attached agent is read-only: {}: {}", reason, ErrAttachReadOnly.Message()));
  }
  return Error::WithCause(ErrAttachReadOnly, fmt::format("{}: {}", noReasonText, ErrAttachReadOnly.Message()));
}

}  // namespace

std::pair<std::string, Error> runTmuxSendKeys(const std::string& socket, const std::vector<std::string>& args) {
  auto argv = common::tmux::Argv(socket);
  argv.push_back("send-keys");
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = common::exec::Run(argv, tmuxOptions(true));
  return {res.output.out, common::tmux::RunError(res.error, TmuxCallTimeout())};
}

std::pair<std::string, Error> runTmux(const std::string& socket, const std::vector<std::string>& args,
                                      const std::string& input) {
  auto argv = common::tmux::Argv(socket);
  argv.insert(argv.end(), args.begin(), args.end());
  auto opts = tmuxOptions(true);
  opts.stdinData = input;
  auto res = common::exec::Run(argv, opts);
  return {res.output.out, common::tmux::RunError(res.error, TmuxCallTimeout())};
}

std::pair<std::string, Error> runTmuxDisplayMessage(const std::string& socket, const std::string& target,
                                                    const std::string& format) {
  auto argv = common::tmux::Argv(socket);
  for (const char* a : {"display-message", "-p", "-t"}) argv.emplace_back(a);
  argv.push_back(common::tmux::Arg(target));
  argv.push_back(common::tmux::Arg(format));
  auto res = common::exec::Run(argv, tmuxOptions(false));
  return {std::string(common::utf8::TrimSpace(res.output.out)), common::tmux::RunError(res.error, TmuxCallTimeout())};
}

std::chrono::milliseconds SetTmuxCallTimeout(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(tmuxTimeoutMs.exchange(d.count()));
}

std::chrono::milliseconds TmuxCallTimeout() { return std::chrono::milliseconds(tmuxTimeoutMs.load()); }

SendKeysRunner SetSendKeysRunner(SendKeysRunner r) {
  std::lock_guard l(hooksMu);
  std::swap(sendKeysHook(), r);
  return r;
}

DisplayMessageRunner SetDisplayMessageRunner(DisplayMessageRunner r) {
  std::lock_guard l(hooksMu);
  std::swap(displayMessageHook(), r);
  return r;
}

TmuxRunner SetTmuxRunner(TmuxRunner r) {
  std::lock_guard l(hooksMu);
  std::swap(tmuxHook(), r);
  return r;
}

namespace {

// send-keys commands typed back to back, run as one tmux invocation ("cmd ; cmd ; ..."): a
// tmux process per key made a 100-line message cost a hundred times one call. tmux runs the
// commands in order and stops at the first that fails, so what was typed before stays typed.
class SendKeysChain {
 public:
  explicit SendKeysChain(const TmuxPane& pane)
      : pane_(pane), target_(common::tmux::Arg(common::tmux::ExactTarget(pane.target))) {}

  Error Key(const std::string& key) { return add({"-t", target_, key}); }

  Error Literal(std::string_view text) {
    for (size_t off = 0; off < text.size(); off += kTmuxLiteralChunkBytes) {
      // "--": a chunk beginning with "-" (a list item, "-R") is text, not flags.
      if (Error e = add({"-t", target_, "-l", "--", common::tmux::Arg(text.substr(off, kTmuxLiteralChunkBytes))})) {
        return e;
      }
    }
    return Error();
  }

  // Text as one bracketed paste (tmux wraps it in the paste markers only when the program
  // asked for them, as for a paste by hand). What is queued goes first.
  Error Paste(std::string_view text) {
    if (Error e = Flush()) return e;
    static std::atomic<uint64_t> seq{0};
    std::string buffer = fmt::format("korvid-input-{}-{}", getpid(), seq.fetch_add(1));
    // The text goes on standard input: no command-line limit, and nothing in it is parsed.
    // -r keeps the LFs: a CR would read as Enter where the program takes no bracketed paste.
    std::vector<std::string> args = {"load-buffer", "-b", buffer, "-",  ";",  "paste-buffer", "-b",
                                     buffer,        "-d", "-p",   "-r", "-t", target_};
    TmuxRunner run;
    {
      std::lock_guard l(hooksMu);
      run = tmuxHook();
    }
    auto [out, err] = run(pane_.socket, args, std::string(text));
    // A paste that never reached the pane leaves no copy of the user's text with tmux.
    if (err) run(pane_.socket, {"delete-buffer", "-b", buffer}, "");
    return tmuxFailure("paste-buffer", out, err);
  }

  // Runs what is queued.
  Error Flush() {
    if (args_.empty()) return Error();
    std::vector<std::string> args = std::move(args_);
    args_.clear();
    bytes_ = 0;
    return runSendKeys(pane_, args);
  }

 private:
  Error add(std::vector<std::string> cmd) {
    size_t bytes = std::string_view("send-keys").size() + 1;
    for (const auto& a : cmd) bytes += a.size() + 1;
    if (!args_.empty() && bytes_ + bytes + 2 > kTmuxChainBytes) {
      if (Error e = Flush()) return e;
    }
    if (!args_.empty()) {
      args_.emplace_back(";");
      args_.emplace_back("send-keys");
      bytes_ += 2;
    }
    bytes_ += bytes;
    for (auto& a : cmd) args_.push_back(std::move(a));
    return Error();
  }

  const TmuxPane& pane_;
  std::string target_;
  std::vector<std::string> args_;  // after the first "send-keys"
  size_t bytes_ = 0;               // as tmux packs them: each argument and its NUL
};

std::string keyName(unsigned char b) {
  switch (b) {
    case '\r':
    case '\n': return "Enter";
    case '\t': return "Tab";
    case 0x7F: return "BSpace";
    case 0x1B: return "Escape";
    default: return controlKeyName(b);
  }
}

}  // namespace

Error sendTmuxKey(const TmuxPane& pane, const std::string& key) {
  SendKeysChain chain(pane);
  if (Error e = chain.Key(key)) return e;
  return chain.Flush();
}

Error sendTmuxPaste(const TmuxPane& pane, std::string_view text) {
  SendKeysChain chain(pane);
  return chain.Paste(text);
}

Error sendTmuxLiteral(const TmuxPane& pane, std::string_view text) {
  SendKeysChain chain(pane);
  if (Error e = chain.Literal(text)) return e;
  return chain.Flush();
}

Error sendTmuxInput(const TmuxPane& pane, std::string_view text) {
  struct Command {
    std::string_view literal;  // a run of text, or empty for a key
    std::string key;
    bool paste = false;  // literal holds line breaks or tabs
  };
  static constexpr const char* kArrows[] = {"Up", "Down", "Right", "Left"};
  auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
  std::vector<Command> cmds;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1B && i + 2 < text.size() && text[i + 1] == '[' && text[i + 2] >= 'A' && text[i + 2] <= 'D') {
      cmds.push_back({{}, kArrows[text[i + 2] - 'A']});
      i += 3;
      continue;
    }
    if (!inTextRun(b)) {
      cmds.push_back({{}, keyName(b)});
      ++i;
      continue;
    }
    size_t j = i;
    bool hasText = false;
    for (; j < text.size() && inTextRun(static_cast<unsigned char>(text[j])); ++j) {
      hasText = hasText || printable(static_cast<unsigned char>(text[j]));
    }
    if (!hasText) {  // Enter, Tab: keys pressed, not text typed
      for (; i < j; ++i) cmds.push_back({{}, keyName(static_cast<unsigned char>(text[i]))});
      continue;
    }
    // One message is one turn: its line breaks and tabs stay inside it (an Enter between its
    // lines would submit the first of them, a Tab would complete), and the line ends that end
    // it are one Enter.
    size_t end = j;
    while (end > i && lineEnd(text[end - 1])) --end;
    std::string_view body = text.substr(i, end - i);
    cmds.push_back({body, {}, body.find_first_of("\t\n\r") != std::string_view::npos});
    if (end < j) cmds.push_back({{}, "Enter"});
    i = j;
  }
  // The keys after the last text (the Enter that submits a message) go in a call of their
  // own: a terminal UI that reads text and key in one burst can take the key as part of a
  // paste and drop it.
  size_t split = cmds.size();
  for (size_t k = cmds.size(); k > 0; --k) {
    if (!cmds[k - 1].literal.empty()) {
      split = k;
      break;
    }
  }
  SendKeysChain chain(pane);
  for (size_t k = 0; k < cmds.size(); ++k) {
    if (k == split) {
      if (Error e = chain.Flush()) return e;
    }
    Error e = cmds[k].paste             ? chain.Paste(cmds[k].literal)
              : cmds[k].literal.empty() ? chain.Key(cmds[k].key)
                                        : chain.Literal(cmds[k].literal);
    if (e) return e;
  }
  return chain.Flush();
}

common::Result<std::string> CapturePane(const TmuxPane& pane) {
  TmuxRunner run;
  {
    std::lock_guard l(hooksMu);
    run = tmuxHook();
  }
  auto [out, err] = run(pane.socket, {"capture-pane", "-p", "-t", common::tmux::Arg(common::tmux::ExactTarget(pane.target))}, "");
  if (err) return tmuxFailure("capture-pane", out, err);
  return out;
}

Error ValidateNonShellPane(const std::string& target, const std::string& socket) {
  if (target.empty()) return Error::New("validateNonShellPane: empty target");
  DisplayMessageRunner run;
  {
    std::lock_guard l(hooksMu);
    run = displayMessageHook();
  }
  auto [out, err] = run(socket, common::tmux::ExactTarget(target), "#{pane_current_command}");
  if (err) return Error::Wrap(err, "tmux display-message");
  std::string cmd(common::utf8::TrimSpace(out));
  if (cmd.empty()) {
    return common::Errorf("tmux pane {} reports empty current_command; cannot verify CLI is running",
                          common::gofmt::Quote(target));
  }
  std::string lower = common::utf8::ToLower(cmd);
  for (auto shell : kShellNames) {
    if (lower == shell) {
      return common::Errorf("tmux pane {} fell back to shell {}; original CLI is no longer running",
                            common::gofmt::Quote(target), common::gofmt::Quote(cmd));
    }
  }
  return Error();
}

Error Agent::WriteInput(std::string_view text) { return writeInput(text, false); }

Error Agent::PasteInput(std::string_view text) { return writeInput(text, true); }

Error Agent::writeInput(std::string_view text, bool paste) {
  std::shared_ptr<pty::Process> p;
  std::string mode, reason;
  TmuxPane pane;
  bool readOnly = false, hasWatcher = false;
  {
    std::shared_lock l(mu_);
    p = process_;
    mode = attachMode_;
    readOnly = attachReadOnly_;
    reason = attachReadOnlyReason_;
    pane = {tmuxTarget_, tmuxSocket_};
    hasWatcher = w_ != nullptr;
  }
  if (p) return p->Write(paste ? fmt::format("{}{}{}", kPasteStart, text, kPasteEnd) : std::string(text)).error();
  if (mode == AttachModeTmux && !pane.target.empty()) {
    if (!readOnly) return paste ? sendTmuxPaste(pane, text) : sendTmuxInput(pane, text);
    return readOnlyError(reason, "attached agent is read-only");
  }
  if (!hasWatcher) return ErrNoWritableRuntime;
  return readOnlyError(reason, "attached agents are read-only; use the original terminal to interact");
}

}  // namespace korvid::agent
