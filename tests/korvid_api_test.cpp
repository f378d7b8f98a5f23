// Every method of the daemon's API over /ws from an independent client against a real korvid,
// with fake CLIs on PATH: each answers with a result or an error with a text, and the daemon
// keeps serving.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/exec.h"

namespace {

using namespace std::chrono_literals;

const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
const std::string kScript = KORV_SOURCE_DIR "/tests/api_e2e.py";

TEST(KorvidAPI, EveryMethodAnswersWithAResultOrAnErrorWithAText) {
  // A PID namespace of its own, when there is one, keeps other people's CLIs out of the scans.
  std::vector<std::string> argv = {"/usr/bin/python3", kScript, kKorvid, KORV_SOURCE_DIR};
  auto probe = common::exec::Run({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {.timeout = 30s});
  if (!probe.error) argv.insert(argv.begin(), {"unshare", "--pid", "--fork", "--mount-proc"});
  auto r = common::exec::Run(argv, {.timeout = 600s});
  EXPECT_FALSE(r.error) << r.output.out << r.output.err;
  EXPECT_NE(r.output.out.find("\nPASS\n"), std::string::npos) << r.output.out << r.output.err;
}

}  // namespace
