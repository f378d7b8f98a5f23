/*
 * Logs in to SSH hosts and asks a port on each one's own loopback whether something HTTP-like
 * answers. A single probe runs in fixed order: transport (TCP or a proxy command), SSH login over
 * it, a channel to the daemon port, one write, one read; the first step that fails fills Error and
 * ends the probe. Discover gives each host a detached thread, with a mutex and condition variable
 * sharing out the slots. The threads and the call share one state block, which lives until the
 * last of them lets go.
 */
#include "korvane/internal/discover/discover.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "korvane/internal/deployer/ssh_client.h"
#include "korvane/internal/discover/proxy_conn.h"
#include "korvane/internal/tunnel/dialers.h"

namespace korvane::discover {

namespace fs = common::fs;
using std::chrono::milliseconds;

namespace {

// Looked for anywhere in the bytes read, case-sensitively; one match is enough, so "HTTP/1.1 401
// Unauthorized" counts as found.
constexpr std::string_view kFoundMarkers[] = {"HTTP/1.1", "HTTP/1.0", "WebSocket", "websocket", "Upgrade"};

// An unset variable and an empty one both give "", which spares callers a null check.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A host block without User logs in as ssh would: as the local account.
std::string localLoginName() {
  struct passwd pw{};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr) return out->pw_name;
  return envOr("USER");
}

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Whole milliseconds, rounded down, and 0 rather than a negative wait once the deadline has
// passed.
milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
}

}  // namespace

// Substitution comes before splitting, so a value with white space in it would turn into several
// words.
common::Result<std::vector<std::string>> proxyCommandArgv(const nodecfg::SSHHost& host) {
  std::string cmd = replaceAll(host.ProxyCommand, "%h", host.HostName);
  cmd = replaceAll(std::move(cmd), "%p", std::to_string(host.Port));
  cmd = replaceAll(std::move(cmd), "%r", host.User);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < cmd.size()) {
    size_t start = i;
    char32_t cp = common::utf8::Next(cmd, i);
    if (common::utf8::IsSpace(cp)) continue;
    // `end` trails `i` by one code point at most, so a word is cut in front of the space that ends
    // it and multi-byte characters stay whole.
    size_t end = i;
    while (i < cmd.size()) {
      size_t at = i;
      if (common::utf8::IsSpace(common::utf8::Next(cmd, i))) {
        i = at;
        break;
      }
      end = i;
    }
    words.push_back(cmd.substr(start, end - start));
  }
  if (words.empty()) return common::Error::New("empty proxy command");
  return words;
}

// Parsing only decides whether the file is usable; the caller gets the text, which Dial takes.
common::Result<std::string> loadPrivateKey(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text.ok()) return text.error();
  if (common::Error e = deployer::SSHClient::ParseKey(*text)) return e;
  return text;
}

// Gives one output byte per code point and does not merge runs, so "a__b" becomes "a--b".
// Different names can share an id: "a.b" and "a_b" both give "a-b".
std::string sanitizeNodeID(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = common::utf8::Next(text, i);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-';
    out.push_back(!keep ? '-' : (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
  }
  return out;
}

Prober::Prober(milliseconds timeout, int korvidPort)
    : timeout(timeout), korvidPort(korvidPort), agentSocket(envOr("SSH_AUTH_SOCK")) {}

Result Prober::probe(const nodecfg::SSHHost& host, Clock::time_point deadline, std::stop_token stop) const {
  Result r;
  r.Host = host;
  // Must stay ahead of any dialling: a port outside 1-65535 is reported here, and the 16-bit cast
  // below would turn 65558 into 22.
  if (!host.Error.empty()) {
    r.Error = host.Error;
    return r;
  }
  deployer::DialConfig cfg;
  cfg.host = host.HostName;
  cfg.port = host.Port;
  cfg.user = host.User.empty() ? localLoginName() : host.User;
  if (!host.IdentityFile.empty()) {
    // A key that cannot be read or needs a pass phrase is left out; the agent may still do.
    if (auto key = loadPrivateKey(host.IdentityFile); key.ok()) cfg.privateKey = std::move(*key);
  }
  cfg.agentSocket = agentSocket;
  cfg.knownHostsPath = fs::Join(fs::HomeDir(), ".ssh/known_hosts");
  cfg.timeout = timeout;
  cfg.deadline = deadline;

  // The transport: a TCP connection, or the proxy command's socket. A stop shuts it down, which
  // ends whatever SSH step is waiting on it.
  proxyConn proxy;
  fs::UniqueFd tcp;
  if (host.ProxyCommand.empty()) {
    auto fd = tunnel::ConnectTCP(host.HostName, static_cast<uint16_t>(host.Port), std::min(timeout, leftUntil(deadline)),
                                 stop);
    if (!fd.ok()) {
      r.Error = "ssh dial: " + fd.error().Message();
      return r;
    }
    tcp = std::move(*fd);
    cfg.fd = tcp.get();
  } else {
    auto argv = proxyCommandArgv(host);
    if (!argv.ok()) {
      r.Error = "ssh dial: " + argv.error().Message();
      return r;
    }
    auto started = proxyConn::Start(*argv, spawner);
    if (!started.ok()) {
      r.Error = "ssh dial: " + started.error().Message();
      return r;
    }
    proxy = std::move(*started);
    cfg.fd = proxy.Fd();
  }
  const int transport = cfg.fd;
  // If the stop has already been requested, this constructor runs the callback itself, and the
  // login below starts on a socket that is shut down.
  std::stop_callback onStop(stop, [transport] { ::shutdown(transport, SHUT_RDWR); });

  auto client = deployer::SSHClient::Dial(cfg);
  if (!client.ok()) {
    r.Error = "ssh dial: " + client.error().Message();
    return r;
  }
  // `conn` is declared after `client` and so is destroyed first, as the client requires of its
  // connections.
  auto conn = (*client)->OpenDirectTCPIP("localhost", korvidPort, kForwardDialTimeout);
  if (!conn.ok()) {
    r.Error = conn.error().Is(deployer::ErrOpenTimeout) ? "korvid not reachable: korvid dial timeout"
                                                        : "korvid not reachable: " + conn.error().Message();
    return r;
  }
  // Write and read share this one limit: with 3 s allowed but 2 s left of the whole discovery,
  // both must fit in 2 s.
  auto ioDeadline = std::min(Clock::now() + timeout, deadline);
  if (common::Error e = (*conn)->Write(kProbeRequest, ioDeadline)) {
    r.Error = "write probe: " + e.Message();
    return r;
  }
  auto got = (*conn)->ReadSome(kMaxResponseBytes, ioDeadline);
  if (!got.ok()) {
    r.Error = "read response: " + got.error().Message();
    return r;
  }
  // Without a match Error stays empty too: something answered, but not like an HTTP server.
  for (auto marker : kFoundMarkers) {
    if (got->find(marker) != std::string::npos) {
      r.Found = true;
      r.NodeID = sanitizeNodeID(host.Name);
      break;
    }
  }
  return r;
}

std::vector<Result> Prober::Discover(const std::vector<nodecfg::SSHHost>& hosts) {
  const size_t n = std::min(hosts.size(), kMaxHosts);
  // Shared with the probe tasks, which may outlive the call: a probe blocked where no stop
  // reaches it is abandoned at the deadline and ends on its own, its result dropped.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result> results;
    int probing = 0;
    size_t finished = 0;
    bool over = false;  // returned: nothing is stored any more
    std::stop_source stop;
  };
  auto st = std::make_shared<State>();
  // Each entry names its host from the start, so one whose probe is not done at the deadline still
  // tells which host it was.
  for (size_t i = 0; i < n; ++i) {
    st->results.emplace_back();
    st->results.back().Host = hosts[i];
  }
  const auto deadline = Clock::now() + overall;
  // The threads use a copy, since the caller may destroy or change this prober once Discover has
  // returned.
  auto self = std::make_shared<const Prober>(*this);
  for (size_t i = 0; i < n; ++i) {
    std::thread([st, self, host = hosts[i], i, deadline] {
      common::SetThreadName("discover-probe");
      {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->probing < kMaxParallel || st->over; });
        // A slot freed at the deadline leaves no time to probe in.
        if (st->over || Clock::now() >= deadline) {
          ++st->finished;
          st->cv.notify_all();
          return;
        }
        // Taken under the same lock that saw a free slot, so no more than kMaxParallel probes run
        // at once. The probe itself runs unlocked.
        ++st->probing;
      }
      Result r = self->probe(host, deadline, st->stop.get_token());
      std::lock_guard lock(st->mu);
      --st->probing;
      ++st->finished;
      if (!st->over) st->results[i] = std::move(r);
      st->cv.notify_all();
    }).detach();
  }
  std::vector<Result> out;
  {
    std::unique_lock lock(st->mu);
    // With no hosts the condition holds at once and the empty list is returned.
    st->cv.wait_until(lock, deadline, [&] { return st->finished == n; });
    out = st->results;
    // Set under the lock that covers the copy: a later result is dropped, and a thread still
    // waiting for a slot leaves without probing.
    st->over = true;
  }
  st->cv.notify_all();
  // Probes still running are cut short: their connections are shut down and their proxy
  // commands killed as they unwind.
  st->stop.request_stop();
  return out;
}

// Keeps the order of `hosts`, so entry i belongs to host i; hosts past kMaxHosts get no entry.
std::vector<ws::ProbeResult> Prober::Probe(const std::vector<nodecfg::SSHHost>& hosts) {
  std::vector<ws::ProbeResult> out;
  for (auto& r : Discover(hosts)) out.push_back({r.Found, r.NodeID});
  return out;
}

}  // namespace korvane::discover
