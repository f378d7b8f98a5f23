#pragma once
// The gateway's plain HTTP endpoints: the token check that guards them, /status, and the
// static web front-end.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/net/http.h"
#include "korvane/cmd/korvane/tunnel_auth.h"

namespace korvane::node {
class Registry;
}
namespace korvane::ws {
class Server;
}

namespace korvane::cmd {

// Whether the request presents the gateway token (header, with or without "Bearer ", else the
// `token` query parameter).
bool checkToken(const common::net::Request& req, std::string_view token);

// The gate of a token-guarded route: a request without the token gets `handler`'s own answer
// (its refusal) from the head alone, before any of its body is read.
common::net::RouteGate tokenGate(std::string token, common::net::PlainHandler handler);

// An error answer: the message and a line feed as plain text, with "nosniff".
common::net::Response httpError(int status, std::string_view message);
// One compact JSON text (keys sorted) and a line feed, as application/json.
common::net::Response jsonAnswer(const common::json::Value& v);

struct StatusSources {
  std::shared_ptr<ws::Server> server;
  node::Registry* registry = nullptr;
  int port = 0;
  std::string token;
  std::shared_ptr<TunnelState> tunnel;
};
common::net::Response statusHandler(const StatusSources& s, const common::net::Request& req);

// Paths beside the program (`exeDir` joined with each of `besideProgram`), then `relative` ones
// as they stand; `exeDir` empty: only the latter.
std::vector<std::string> candidatePaths(const std::string& exeDir, std::initializer_list<const char*> besideProgram,
                                        std::initializer_list<const char*> relative);

// The front-end folder candidates, in search order: beside the program, then relative to the
// working directory. `exeDir` empty: only the latter.
std::vector<std::string> staticDirCandidates(const std::string& exeDir);
// The first candidate that is a folder holding an entry named index.html, or "".
std::string findStaticDir(const std::string& exeDir);
// The front-end's gate: it serves GET and HEAD without a body, so any other request is refused
// from its head instead of having a body of up to the server's bound read for nothing.
std::optional<common::net::Response> staticGate(const common::net::Request& req);
// Serves the front-end from `dir`; paths that name no file get index.html.
common::net::Response staticHandler(const std::string& dir, const common::net::Request& req);

// The folder of the running program, or "" when it cannot be found.
std::string executableDir();

}  // namespace korvane::cmd
