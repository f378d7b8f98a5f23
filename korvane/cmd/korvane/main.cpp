/*
 * Sets up process-wide state, binds each command to its function and hands the arguments to a
 * dispatcher. Text the dispatcher collects in `io` is printed after it returns, and its result
 * becomes the exit code.
 */
#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/log.h"
#include "common/fsutil.h"
#include "korvane/cmd/korvane/cli.h"
#include "korvane/cmd/korvane/login_command.h"
#include "korvane/cmd/korvane/qr_command.h"
#include "korvane/cmd/korvane/rotate_token.h"
#include "korvane/cmd/korvane/status.h"
#include "korvane/internal/config/config.h"
#include "korvane/cmd/korvane/run_server.h"

namespace {

int runStatus() {
  std::string home = common::fs::HomeDir();
  // With an empty home the path below would become /.korvane/config.json, at the root of the
  // filesystem.
  if (home.empty()) common::Fatalf("get home dir: $HOME is not defined");
  auto cfg = korvane::config::Load(home + "/.korvane/config.json");
  if (!cfg.ok()) common::Fatalf("config: {}", cfg.error());
  auto o = korvane::cmd::showStatus(cfg->Port, cfg->Token);
  // A fatal message takes the place of the ordinary output, as neither `out` nor `err` has been
  // printed yet.
  if (!o.fatal.empty()) common::FatalLine(o.fatal);
  std::fputs(o.out.c_str(), stdout);
  std::fputs(o.err.c_str(), stderr);
  return o.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane::cmd;
  TakeInheritedListener();
  TakeInheritedTunnel();
  ::signal(SIGPIPE, SIG_IGN);
  // Taken now: after an upgrade replaced the program file, /proc/self/exe no longer names it.
  static const ProgramImage image = ProgramImage::Current(argc, argv);
  Commands c;
  c.start = [](const StartOptions& o) -> int { runServer(o, image); };
  c.login = login;
  c.logout = logout;
  c.qr = printQRFromConfig;
  c.status = runStatus;
  c.rotateToken = [](const std::string& token) -> int { return rotateToken(token, std::cout); };
  IO io;
  // argv[0] is left out: for `korvane status` the vector holds just "status".
  int rc = Dispatch(std::vector<std::string>(argv + 1, argv + argc), c, ProcessGetenv,
                    kDefaultHubDomain, io);
  std::fputs(io.out.c_str(), stdout);
  std::fputs(io.err.c_str(), stderr);
  return rc;
}
