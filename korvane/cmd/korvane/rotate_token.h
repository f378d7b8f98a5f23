#pragma once
// `korvane rotate-token`: one token for the gateway, its nodes and their daemons, written into
// the gateway's configuration, the local daemon's and, over ssh, each remote node's.
#include <ostream>
#include <string>

#include "common/error.h"

namespace korvane::cmd {

// Progress goes to `out`; fatal errors end the process with status 1.
int rotateToken(const std::string& given, std::ostream& out);

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string generateToken();
// Sets `token` in the daemon configuration at `path`, keeping its other members.
common::Error updateKorvidToken(const std::string& path, const std::string& token);
// The same on a node over ssh, for the remote user's ~/.korvid/config.json.
common::Error sshUpdateKorvidToken(const std::string& target, int port, const std::string& keyPath,
                                   const std::string& token);

}  // namespace korvane::cmd
