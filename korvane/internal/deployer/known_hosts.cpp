/*
 * Searches known_hosts text for "@revoked" lines that cover a given host name. KnownHostsRevokes
 * cuts the text into lines and blank-separated fields, hands the host field to
 * KnownHostsPatternMatches, and asks the caller's isKey about the key only once the host has
 * matched. The pattern matcher sends a hashed field to hashedMatches and a comma list, piece by
 * piece, to wildcardMatches. Nothing is kept between calls. The name passed in must already have
 * the form KnownHostsName gives, since a port other than the default is part of the matched text.
 */
#include "korvane/internal/deployer/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "korvane/internal/deployer/ssh_client.h"

namespace korvane::deployer {

namespace {

constexpr std::string_view kHashMagic = "|1|";
constexpr size_t kHashSaltBytes = 20;  // SHA-1's size: ssh refuses any other salt

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The next blank-separated word of `line` from `at` on; `at` moves past it and the blanks after.
std::string_view word(std::string_view line, size_t& at) {
  // At the end of the line this yields an empty word, which is how KnownHostsRevokes notices a
  // missing field.
  size_t end = at;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view w = line.substr(at, end - at);
  at = end;
  while (at < line.size() && isBlank(line[at])) ++at;
  return w;
}

// "*" any run of characters, "?" any one.
bool wildcardMatches(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si, ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      // A star first stands for nothing; on a later mismatch it takes one more character and
      // matching resumes after it. With "*.lan" and "a.b.lan" it grows to "a.b" before ".lan"
      // fits. Only the latest star needs remembering.
      starP = pi++;
      starS = si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Leftover pattern means no match: "box?" against "box" still has its "?" here.
  return pi == p.size();
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Four characters make three bytes: a 20-byte salt is 28 characters with one "=", decoded as 21
  // bytes and trimmed to 20 below.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // The block decoder counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string encodeBase64(const unsigned char* data, size_t len) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 20 bytes need 28 characters plus
  // one, and the resize drops it.
  std::string out((len + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)), as ssh writes with HashKnownHosts.
bool hashedMatches(std::string_view entry, const std::string& name) {
  // The caller has checked the magic, so this substr cannot start beyond the end.
  std::string_view rest = entry.substr(kHashMagic.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decodeBase64(rest.substr(0, bar));
  if (!salt || salt->size() != kHashSaltBytes) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
            name.size(), md, &mdLen)) {
    return false;
  }
  // The computed hash is encoded rather than the listed one decoded, so anything trailing the hash
  // in the field makes it differ.
  return rest.substr(bar + 1) == encodeBase64(md, mdLen);
}

}  // namespace

std::string KnownHostsName(std::string_view host, int port) {
  if (port == kDefaultSSHPort) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool KnownHostsPatternMatches(std::string_view patterns, std::string_view name) {
  // Folding must come before hashing, because a hash cannot be compared without regard to case.
  const std::string host = lower(name);
  if (patterns.substr(0, kHashMagic.size()) == kHashMagic) return hashedMatches(patterns, host);
  bool positive = false;
  size_t at = 0;
  while (at <= patterns.size()) {
    size_t comma = patterns.find(',', at);
    std::string_view p = patterns.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    bool negated = !p.empty() && p.front() == '!';
    if (negated) p.remove_prefix(1);
    if (wildcardMatches(host, lower(p))) {
      // A negated pattern that matches rules the line out, whatever else matches.
      if (negated) return false;
      // No early return: a negated pattern further on can still rule the line out.
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return positive;
}

bool KnownHostsRevokes(std::string_view knownHosts, std::string_view name,
                       const std::function<bool(std::string_view type, std::string_view base64)>& isKey) {
  size_t start = 0;
  while (start < knownHosts.size()) {
    size_t nl = knownHosts.find('\n', start);
    std::string_view line = knownHosts.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Advanced before any of the checks below, so that each "continue" goes on to the next line.
    start = nl == std::string_view::npos ? knownHosts.size() : nl + 1;
    // Without this, a CRLF file would leave the "\r" attached to the key when no comment follows
    // it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size() || line[at] != '@') continue;  // plain lines are libssh's to read
    if (word(line, at) != "@revoked") continue;
    std::string_view hosts = word(line, at);
    std::string_view type = word(line, at);
    std::string_view base64 = word(line, at);
    if (hosts.empty() || type.empty() || base64.empty()) continue;
    if (KnownHostsPatternMatches(hosts, name) && isKey(type, base64)) return true;
  }
  return false;
}

}  // namespace korvane::deployer
