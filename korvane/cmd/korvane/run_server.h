#pragma once
// The body of `korvane start`: configuration, nodes, the phone server, the HTTP routes, serving.
#include <string>
#include <vector>

#include "korvane/cmd/korvane/cli.h"
#include "korvane/cmd/korvane/restart.h"
#include "korvane/internal/nodecfg/nodecfg.h"

namespace korvane::config {
struct Config;
}
namespace korvane::node {
class Registry;
}

namespace korvane::cmd {

// Never returns: the process ends inside (1 on a fatal error, 0 once the listener was closed).
[[noreturn]] void runServer(const StartOptions& opts, const ProgramImage& image);

// Where a korvid executable for deployment may lie, in search order. `exeDir` empty: only the
// paths relative to the working directory.
std::vector<std::string> korvidBinCandidates(const std::string& exeDir);

struct DedupedNodes {
  std::vector<nodecfg::NodeEntry> kept;
  // Dropped entries of the first `stored` (the store's own), which its saves keep.
  std::vector<nodecfg::NodeEntry> heldBack;
};
// Stored entries (the first `stored`), then configured ones; an entry is dropped (and logged)
// when an earlier kept entry has its non-empty host, or its non-empty SSH alias, with the same
// daemon port: that daemon is a node already. First wins.
DedupedNodes dedupeNodes(const std::vector<nodecfg::NodeEntry>& entries, size_t stored);

// Start-up's nodes into `registry`: the store's, then the configuration's own unless the store
// is the configuration file (the same entries again), less the repeated ones.
void loadStartupNodes(node::Registry& registry, nodecfg::Store& store, const config::Config& cfg);

}  // namespace korvane::cmd
