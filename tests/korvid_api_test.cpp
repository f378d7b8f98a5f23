// Every method of the daemon's API over /ws from an independent client against a real korvid,
// with fake CLIs on PATH: each answers with a result or an error with a text, and the daemon
// keeps serving. One large message through the daemon and through the gateway drops nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/exec.h"

namespace {

using namespace std::chrono_literals;

const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
const std::string kKorvane = KORV_BINARY_DIR "/korvane/cmd/korvane/korvane";

// Runs a scenario script of tests/ with the executables it names; it prints PASS at the end.
void runScenario(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", KORV_SOURCE_DIR "/tests/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(KORV_SOURCE_DIR);
  // A PID namespace of its own, when there is one, keeps other people's CLIs out of the scans.
  auto probe = common::exec::Run({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {.timeout = 30s});
  if (!probe.error) argv.insert(argv.begin(), {"unshare", "--pid", "--fork", "--mount-proc"});
  auto r = common::exec::Run(argv, {.timeout = 600s});
  EXPECT_FALSE(r.error) << r.output.out << r.output.err;
  EXPECT_NE(r.output.out.find("\nPASS\n"), std::string::npos) << r.output.out << r.output.err;
}

TEST(KorvidAPI, EveryMethodAnswersWithAResultOrAnErrorWithAText) { runScenario("api_e2e.py", {kKorvid}); }

TEST(KorvidAPI, OneLargeMessageReachesEveryListenerAndDropsNobody) {
  runScenario("large_message_e2e.py", {kKorvid, kKorvane});
}

}  // namespace
