#pragma once
// The marker lines of OpenSSH's known_hosts ("@revoked", "@cert-authority"), read as ssh reads
// them. libssh takes a marker for a host pattern that never matches, so a revoked key would pass
// as a host not listed yet, and be recorded as trusted.
#include <functional>
#include <string>
#include <string_view>

namespace korvane::deployer {

// The name known_hosts lists a server under: the host for port 22, else "[host]:port".
std::string KnownHostsName(std::string_view host, int port);

// Whether the host pattern field of a known_hosts line (a comma list of patterns with "*", "?"
// and "!" negation, or one hashed "|1|salt|hash" entry) names `name`. Letter case is ignored.
bool KnownHostsPatternMatches(std::string_view patterns, std::string_view name);

// Whether an "@revoked" line of `knownHosts` that names `name` lists the key for which
// `isKey(type, base64)` holds. "@cert-authority" lines name signing keys, never a host's own key,
// and count for nothing here.
bool KnownHostsRevokes(std::string_view knownHosts, std::string_view name,
                       const std::function<bool(std::string_view type, std::string_view base64)>& isKey);

}  // namespace korvane::deployer
