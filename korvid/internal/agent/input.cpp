#include "korvid/internal/agent/input.h"
#include "korvid/internal/provider/provider.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <thread>

#include "common/exec.h"
#include "common/gofmt.h"
#include "common/tmux.h"
#include "common/utf8.h"
#include "korvid/internal/agent/agent.h"

namespace korvid::agent {

using common::Error;

const Error ErrAttachReadOnly = Error::Sentinel("agent attach is read-only");
const Error ErrNoWritableRuntime = Error::Sentinel("agent has no writable runtime");
const Error ErrNoText = Error::Sentinel("the message holds no text to type (control characters are not typed)");

namespace {

// The markers of a bracketed paste, as a terminal sends them.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

constexpr std::array<std::string_view, 6> kShellNames = {"bash", "sh", "zsh", "fish", "dash", "ksh"};

// tmux key name, and the bytes a terminal sends for it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kKeyTable{{
    {"Up", "\x1b[A"},
    {"Down", "\x1b[B"},
    {"Right", "\x1b[C"},
    {"Left", "\x1b[D"},
    {"Escape", "\x1b"},
    {"Tab", "\t"},
    {"BTab", "\x1b[Z"},
    {"Enter", "\r"},
    {"BSpace", "\x7f"},
    {"C-a", "\x01"},
    {"C-c", "\x03"},
    {"C-d", "\x04"},
    {"C-e", "\x05"},
    {"C-z", "\x1a"},
}};

// A failed tmux call's error, in tmux's own words when it printed any.
Error tmuxFailure(std::string_view command, const std::string& out, const Error& err) {
  if (!err) return Error();
  // What a call ended at its bound had written is no reason.
  if (err.Is(common::tmux::ErrNoAnswer)) return Error::Wrap(err, fmt::format("tmux {} failed", command));
  auto trimmed = common::utf8::TrimSpace(out);
  if (!trimmed.empty()) return common::Errorf("tmux {} failed: {}", command, trimmed);
  return Error::Wrap(err, fmt::format("tmux {} failed", command));
}

Error readOnlyError(const std::string& reason, std::string_view noReasonText) {
  if (!reason.empty()) {
    return Error::WithCause(ErrAttachReadOnly,
                            fmt::format("attached agent is read-only: {}: {}", reason, ErrAttachReadOnly.Message()));
  }
  return Error::WithCause(ErrAttachReadOnly, fmt::format("{}: {}", noReasonText, ErrAttachReadOnly.Message()));
}

// send-keys commands typed back to back, run as one tmux invocation ("cmd ; cmd ; ..."): a
// tmux process per key made a long message cost a hundred times one call. tmux runs the
// commands in order and stops at the first that fails, so what was typed before stays typed.
class SendKeysChain {
 public:
  SendKeysChain(const TmuxPane& pane, const TmuxRunner& run)
      : pane_(pane), run_(run), target_(common::tmux::Arg(common::tmux::ExactTarget(pane.target))) {}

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

  // Text as one paste (tmux wraps it in the paste markers only when the program asked for
  // them, as for a paste by hand). What is queued goes first.
  Error Paste(std::string_view text) {
    if (Error e = Flush()) return e;
    static std::atomic<uint64_t> seq{0};
    std::string buffer = fmt::format("korvid-input-{}-{}", getpid(), seq.fetch_add(1));
    // The text goes on standard input: no command-line limit, and nothing in it is parsed.
    // -r keeps the LFs: a CR would read as Enter where the program takes no bracketed paste.
    std::vector<std::string> args = {"load-buffer", "-b", buffer, "-",  ";",  "paste-buffer", "-b",
                                     buffer,        "-d", "-p",   "-r", "-t", target_};
    auto [out, err] = run_(pane_.socket, args, text);
    // A paste that never reached the pane leaves no copy of the user's text with tmux.
    if (err) run_(pane_.socket, {"delete-buffer", "-b", buffer}, "");
    return tmuxFailure("paste-buffer", out, err);
  }

  // Runs what is queued.
  Error Flush() {
    if (args_.empty()) return Error();
    std::vector<std::string> args = std::move(args_);
    args_.clear();
    bytes_ = 0;
    args.insert(args.begin(), "send-keys");
    auto [out, err] = run_(pane_.socket, args, "");
    return tmuxFailure("send-keys", out, err);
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
  const TmuxRunner& run_;
  std::string target_;
  std::vector<std::string> args_;  // after the first "send-keys"
  size_t bytes_ = 0;               // as tmux packs them: each argument and its NUL
};

std::pair<std::string, Error> runTmuxWithin(std::chrono::milliseconds bound, const std::string& socket,
                                            const std::vector<std::string>& args, std::string_view input) {
  auto argv = common::tmux::Argv(socket);
  argv.insert(argv.end(), args.begin(), args.end());
  common::exec::Options opts;
  opts.timeout = common::tmux::CallTimeout(bound);
  opts.mergeStderr = true;
  opts.stdinData = input;
  auto res = common::exec::Run(argv, opts);
  return {res.output.out, common::tmux::RunError(res.error, bound)};
}

}  // namespace

std::pair<std::string, Error> runTmux(const std::string& socket, const std::vector<std::string>& args,
                                      std::string_view input) {
  return runTmuxWithin(kTmuxCallTimeout, socket, args, input);
}

TmuxRunner TmuxRunnerWithin(std::chrono::milliseconds bound) {
  return [bound](const std::string& socket, const std::vector<std::string>& args, std::string_view input) {
    return runTmuxWithin(bound, socket, args, input);
  };
}

std::pair<std::string, Error> runTmuxDisplayMessage(const std::string& socket, const std::string& target,
                                                    const std::string& format, const TmuxRunner& run) {
  auto [out, err] = run(socket, {"display-message", "-p", "-t", common::tmux::Arg(target), common::tmux::Arg(format)}, "");
  if (err) return {std::string(common::utf8::TrimSpace(out)), err};
  return {std::string(common::utf8::TrimSpace(out)), Error()};
}

std::optional<std::string_view> KeyBytes(std::string_view key) {
  for (const auto& [name, bytes] : kKeyTable) {
    if (name == key) return bytes;
  }
  return std::nullopt;
}

namespace {

// Bytes a message keeps as they stand: LF, Tab and everything from the space up but DEL (bytes
// of UTF-8 included). ESC starts a paste marker or is dropped; CR is a line break.
constexpr std::array<bool, 256> kKeptByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x100; ++b) t[b] = b != 0x7F;
  t['\n'] = t['\t'] = true;
  return t;
}();

size_t keptRun(std::string_view text, size_t from) {
  while (from < text.size() && kKeptByte[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

// Whether Claude leaves out any character of the text; bytes that are not UTF-8 stay.
bool holdsLeftOutByClaude(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (LeftOutByClaude(common::utf8::Next(text, i))) return true;
  }
  return false;
}

std::string withoutLeftOutByClaude(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    kept.append(text, i, run - i);
    if (run == text.size()) break;
    i = run;
    if (!LeftOutByClaude(common::utf8::Next(text, i))) kept.append(text, run, i - run);
  }
  return kept;
}

}  // namespace

std::string MessageText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Runs of kept bytes, most of a text, go across whole.
    const size_t run = keptRun(text, i);
    out.append(text, i, run - i);
    if (run == text.size()) break;
    i = run;
    std::string_view rest = text.substr(i);
    if (rest.starts_with(kPasteStart) || rest.starts_with(kPasteEnd)) {
      i += kPasteStart.size();
    } else if (text[i] == '\r') {
      out.push_back('\n');
      i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool LeftOutByClaude(char32_t c) {
  // Default_Ignorable_Code_Point (Unicode 15), then the other format characters it drops.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xFFF9, 0xFFFB},   {0x13430, 0x1343F},
  };
  if (c < 0xAD) return false;
  for (const auto& [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

std::string_view TerminalInput::typed(std::string_view text, bool submit, std::string& store) const {
  std::string_view body = text;
  if (keptRun(body, 0) != body.size()) {
    store = MessageText(body);
    body = store;
  }
  if (leaveOutClaudeMarks_ && holdsLeftOutByClaude(body)) {
    store = withoutLeftOutByClaude(body);
    body = store;
  }
  if (submit) {
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  }
  return body;
}

common::Result<std::string_view> TerminalInput::checked(std::string_view text, bool submit, std::string& store) const {
  std::string_view body = typed(text, submit, store);
  if (body.empty()) return ErrNoText;
  if (maxChars_ > 0) {
    // Past its limit a CLI leaves the text in its input box, and the send would be taken for done.
    if (const size_t n = common::utf8::RuneCount(body); n > maxChars_) {
      return common::Errorf("message too long for {}: {} characters, the CLI takes at most {}", provider_, n,
                            maxChars_);
    }
  }
  return body;
}

Error TerminalInput::CheckText(std::string_view text, bool submit) const {
  std::string store;
  return checked(text, submit, store).error();
}

// Below this the parts of a write are joined: a write of more never reached a program in one
// read anyway, a terminal's buffer being a few KiB.
constexpr size_t kJoinedWriteBytes = 64 * 1024;

Error TerminalInput::writeOwnTerminal(std::initializer_list<std::string_view> parts) const {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  if (total <= kJoinedWriteBytes) {
    std::string joined;
    joined.reserve(total);
    for (auto p : parts) joined.append(p);
    return process_->Write(joined).error();
  }
  for (auto p : parts) {
    if (Error e = process_->Write(p).error()) return e;
  }
  return Error();
}

Error TerminalInput::Text(std::string_view text, bool submit) const {
  std::string store;
  auto checkedBody = checked(text, submit, store);
  if (!checkedBody.ok()) return checkedBody.error();
  const std::string_view body = *checkedBody;
  const bool paste = body.find_first_of("\n\t") != std::string_view::npos || (submit && pasteBeforeEnter_);
  auto gap = [&] {
    if (enterGap_.count() > 0) std::this_thread::sleep_for(enterGap_);
  };
  switch (route_) {
    case Route::OwnTerminal: {
      if (paste && pasteBeforeEnter_) {
        if (Error e = writeOwnTerminal({kPasteStart, body, kPasteEnd})) return e;
        if (!submit) return Error();
        gap();
        return process_->Write("\r").error();
      }
      // A program that takes no bracketed paste reads lines: its Enter is the line feed.
      return writeOwnTerminal({body, submit ? std::string_view("\n") : std::string_view()});
    }
    case Route::Tmux: {
      SendKeysChain chain(pane_, run_);
      Error e = paste ? chain.Paste(body) : chain.Literal(body);
      if (!e) e = chain.Flush();
      if (e || !submit) return e;
      // The Enter goes in a call of its own: a terminal UI that reads text and key in one
      // burst can take the key as part of a paste and drop it.
      gap();
      if (Error k = chain.Key("Enter")) return k;
      return chain.Flush();
    }
    case Route::None: break;
  }
  return refusal_;
}

Error TerminalInput::Keys(const std::vector<std::string>& keys) const {
  std::string bytes;
  for (const auto& k : keys) {
    auto b = KeyBytes(k);
    if (!b) return common::Errorf("unknown key {}", common::gofmt::Quote(k));
    bytes += *b;
  }
  switch (route_) {
    case Route::OwnTerminal: return bytes.empty() ? Error() : process_->Write(bytes).error();
    case Route::Tmux: {
      SendKeysChain chain(pane_, run_);
      for (const auto& k : keys) {
        if (Error e = chain.Key(k)) return e;
      }
      return chain.Flush();
    }
    case Route::None: break;
  }
  return refusal_;
}

Error TerminalInput::Key(const std::string& key, int count) const {
  return Keys(std::vector<std::string>(static_cast<size_t>(std::max(count, 1)), key));
}

common::Result<std::string> TerminalInput::Screen() const {
  if (route_ != Route::Tmux) return Error::New("no tmux pane to look at");
  return CapturePane(pane_, run_);
}

common::Result<std::pair<std::string, int>> TerminalInput::PaneTerminal() const {
  if (route_ != Route::Tmux) return Error::New("no tmux pane to look at");
  auto [out, err] =
      runTmuxDisplayMessage(pane_.socket, common::tmux::ExactTarget(pane_.target), "#{pane_tty} #{pane_pid}", run_);
  if (err) return Error::Wrap(err, "tmux display-message");
  const size_t sp = out.rfind(' ');
  int pid = 0;
  if (sp != std::string::npos) {
    auto [end, ec] = std::from_chars(out.data() + sp + 1, out.data() + out.size(), pid);
    if (ec != std::errc() || end != out.data() + out.size()) pid = 0;
  }
  if (sp == std::string::npos || !out.starts_with("/dev/") || pid <= 0) {
    return common::Errorf("pane has no terminal: {}", common::gofmt::Quote(out));
  }
  return std::pair<std::string, int>{out.substr(0, sp), pid};
}

common::Result<std::string> CapturePane(const TmuxPane& pane, const TmuxRunner& run) {
  auto [out, err] =
      run(pane.socket, {"capture-pane", "-p", "-t", common::tmux::Arg(common::tmux::ExactTarget(pane.target))}, "");
  if (err) return tmuxFailure("capture-pane", out, err);
  return out;
}

Error ValidateNonShellPane(const TmuxPane& pane, const TmuxRunner& run) {
  if (pane.target.empty()) return Error::New("validateNonShellPane: empty target");
  auto [out, err] =
      runTmuxDisplayMessage(pane.socket, common::tmux::ExactTarget(pane.target), "#{pane_current_command}", run);
  if (err) return Error::Wrap(err, "tmux display-message");
  std::string cmd(common::utf8::TrimSpace(out));
  if (cmd.empty()) {
    return common::Errorf("tmux pane {} reports empty current_command; cannot verify CLI is running",
                          common::gofmt::Quote(pane.target));
  }
  std::string lower = common::utf8::ToLower(cmd);
  for (auto shell : kShellNames) {
    if (lower == shell) {
      return common::Errorf("tmux pane {} fell back to shell {}; original CLI is no longer running",
                            common::gofmt::Quote(pane.target), common::gofmt::Quote(cmd));
    }
  }
  return Error();
}

TerminalInput Agent::Input() const {
  TerminalInput in;
  agent::AttachMode mode = agent::AttachMode::None;
  std::string reason;
  bool readOnly = false, hasWatcher = false;
  {
    std::shared_lock l(mu_);
    in.process_ = process_;
    mode = attachMode_;
    readOnly = attachReadOnly_;
    reason = attachReadOnlyReason_;
    in.pane_ = {tmuxTarget_, tmuxSocket_};
    in.run_ = tmuxRunner_;
    hasWatcher = w_ != nullptr;
    const provider::Profile& prof = provider::GetProfile(provider_);
    in.leaveOutClaudeMarks_ = prof.LeavesOutMarks;
    in.provider_ = provider_;
    in.maxChars_ = prof.MaxMessageChars;
    if (prof.PasteBeforeEnter) {
      in.pasteBeforeEnter_ = true;
      in.enterGap_ = kCodexEnterGap;
    }
  }
  if (in.process_) {
    in.route_ = TerminalInput::Route::OwnTerminal;
  } else if (mode == AttachMode::Tmux && !in.pane_.target.empty()) {
    if (!readOnly) {
      in.route_ = TerminalInput::Route::Tmux;
    } else {
      in.refusal_ = readOnlyError(reason, "attached agent is read-only");
    }
  } else if (!hasWatcher) {
    in.refusal_ = ErrNoWritableRuntime;
  } else {
    in.refusal_ = readOnlyError(reason, "attached agents are read-only; use the original terminal to interact");
  }
  return in;
}

void Agent::SetTmuxRunner(TmuxRunner run) {
  std::unique_lock l(mu_);
  tmuxRunner_ = run ? std::move(run) : TmuxRunner(runTmux);
}

TmuxRunner Agent::TmuxRunnerFn() const { return readLocked(tmuxRunner_); }

}  // namespace korvid::agent
