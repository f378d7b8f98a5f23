/*
 * Reads an SSH client config line by line and turns its named host blocks into SSHHost records.
 * ParseSSHConfig finds the home directory and hands over to parseSSHConfigFile, which splits a
 * line into words, lower-cases the first as the keyword and joins the rest with single blanks as
 * the value. One optional record, cur, holds the open block: a host line closes it through flush
 * and may open a new one, and the end of the file closes the last.
 */
#include "korvane/internal/nodecfg/sshconfig.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/lines.h"

namespace korvane::nodecfg {

namespace fs = common::fs;
using common::Error;

namespace {

constexpr int kMaxPort = 65535;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The views point into line, so they are good only as long as its storage; what is kept longer
// must be copied, as the parser does with its values.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isBlank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer, optionally signed, of any length: one beyond a long long comes back as
// its sign's extreme, which is no port either.
std::optional<long long> decimal(std::string_view v) {
  // from_chars takes no plus sign, so one is removed first: "+23" gives 23. In "+-1" it stays, and
  // the digit check below refuses the text instead of reading -1.
  if (v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
  std::string_view digits = v.size() > 1 && v.front() == '-' ? v.substr(1) : v;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long n = 0;
  if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) {
    return v.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  return n;
}

}  // namespace

common::Result<std::vector<SSHHost>> parseSSHConfigFile(const std::string& home, const std::string& path) {
  auto f = fs::OpenForeignFile(path);
  if (!f.ok()) {
    if (f.error().Is(fs::ErrNotExist)) return std::vector<SSHHost>{};
    return common::Wrapf(f.error(), "open ssh config");
  }
  std::vector<SSHHost> hosts;
  std::optional<SSHHost> cur;
  auto flush = [&] {
    // A block without a host name is dropped; one with Error set is still listed.
    if (cur && !cur->Name.empty() && !cur->HostName.empty()) hosts.push_back(*cur);
  };
  // Room for a whole line of the limit and its line feed.
  common::LineReader reader(f->fd.get(), 0, true, 4096, kSSHConfigMaxLine + 1);
  std::string_view raw;
  while (true) {
    auto st = reader.Next(raw);
    if (st == common::LineReader::Status::End) break;
    if (st == common::LineReader::Status::TooLong) {
      return Error::New("scan ssh config: bufio.Scanner: token too long");
    }
    if (st == common::LineReader::Status::Error) {
      return common::Errorf("scan ssh config: read {}: {}", path, fs::ErrnoMessage(reader.errnoValue()));
    }
    auto w = words(raw);
    if (w.empty() || w[0].front() == '#' || w.size() < 2) continue;
    std::string key = lower(w[0]);
    std::string value(w[1]);
    for (size_t i = 2; i < w.size(); ++i) {
      value.push_back(' ');
      value.append(w[i]);
    }
    if (key == "host") {
      flush();
      cur.reset();
      // Only the first pattern is looked at. With a wildcard there cur stays empty, so the block's
      // lines go to no host, not even the one before.
      if (w[1].find_first_of("*?") == std::string_view::npos) {
        cur.emplace();
        cur->Name = std::string(w[1]);
      }
      continue;
    }
    if (!cur) continue;
    if (key == "hostname") {
      cur->HostName = value;
    } else if (key == "user") {
      cur->User = value;
    } else if (key == "port") {
      // Text that is no number, such as "abc", leaves Port as it was. An out-of-range number sets
      // Error, which a later good port does not clear: 65536 and then 22 gives Port 22 with Error
      // still set.
      if (auto n = decimal(value); n && (*n < 1 || *n > kMaxPort)) {
        // ssh refuses such a port: the host is not dialled, least of all on the port cut to 16 bits.
        cur->Error = fmt::format("ssh config: bad port {}: outside 1-{}", common::gofmt::Quote(value), kMaxPort);
      } else if (n) {
        cur->Port = static_cast<int>(*n);
      }
    } else if (key == "identityfile") {
      // The value holds at least one word, so front() is valid here. Whatever follows the tilde is
      // taken as a path below home: "~keys/a" becomes <home>/keys/a.
      cur->IdentityFile = value.front() == '~' ? fs::CleanJoin(home, value.substr(1)) : value;
    } else if (key == "proxycommand") {
      cur->ProxyCommand = value;
    }
  }
  flush();
  return hosts;
}

common::Result<std::vector<SSHHost>> ParseSSHConfig() {
  std::string home = fs::HomeDir();
  if (home.empty()) return Error::New("get home dir: $HOME is not defined");
  return parseSSHConfigFile(home, fs::Join(home, ".ssh/config"));
}

}  // namespace korvane::nodecfg
