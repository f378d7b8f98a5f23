#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/log.h"
#include "korvane/cmd/korvane/cli.h"
#include "korvane/cmd/korvane/rotate_token.h"
#include "korvane/cmd/korvane/run_server.h"

namespace {

[[noreturn]] void notBuilt(std::string_view command) {
  common::Fatalf("{}: not available in this build yet", command);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  using namespace korvane::cmd;
  Commands c;
  c.start = [](const StartOptions& o) -> int { runServer(o); };
  c.login = [](const std::string&) -> int { notBuilt("login"); };
  c.logout = [](const std::string&) -> int { notBuilt("logout"); };
  c.qr = [](const std::string&, const std::string&, const std::string&) -> int { notBuilt("qr"); };
  c.status = []() -> int { notBuilt("status"); };
  c.rotateToken = [](const std::string& token) -> int { return rotateToken(token, std::cout); };
  IO io;
  int rc = Dispatch(std::vector<std::string>(argv + 1, argv + argc), c, ProcessGetenv,
                    kDefaultHubDomain, io);
  std::fputs(io.out.c_str(), stdout);
  std::fputs(io.err.c_str(), stderr);
  return rc;
}
