#pragma once
// The body of `korvane start`: configuration, nodes, the phone server, the HTTP routes, serving.
#include <string>
#include <vector>

#include "korvane/cmd/korvane/cli.h"
#include "korvane/cmd/korvane/restart.h"
#include "korvane/internal/nodecfg/nodecfg.h"

namespace korvane::cmd {

// Never returns: the process ends inside (1 on a fatal error, 0 once the listener was closed).
[[noreturn]] void runServer(const StartOptions& opts, const ProgramImage& image);

// Where a korvid executable for deployment may lie, in search order. `exeDir` empty: only the
// paths relative to the working directory.
std::vector<std::string> korvidBinCandidates(const std::string& exeDir);

// Stored entries, then configured ones; an entry whose non-empty host or SSH alias an earlier
// kept entry already has is dropped (first wins).
std::vector<nodecfg::NodeEntry> dedupeNodes(const std::vector<nodecfg::NodeEntry>& entries);

}  // namespace korvane::cmd
