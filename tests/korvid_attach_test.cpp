// A real korvid attaches to a fake interactive Claude in a tmux pane, restores it after a
// kill -9 and lets it go once it ends. The scenario runs in a PID namespace of its own, so the
// daemon's scan of /proc sees only the processes the scenario starts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/exec.h"

namespace {

using namespace std::chrono_literals;

const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
const std::string kScript = KORV_SOURCE_DIR "/tests/attach_e2e.py";

TEST(KorvidAttach, CLIInAPaneIsAttachedRestoredAndRemovedWhenItEnds) {
  auto probe = common::exec::Run({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {.timeout = 30s});
  if (probe.error) GTEST_SKIP() << "no PID namespace here: " << probe.output.err;
  // The scan runs every 15 s: a pass to remove the ended CLI, on a loaded machine more.
  auto r = common::exec::Run({"unshare", "--pid", "--fork", "--mount-proc", "python3", kScript, kKorvid,
                              KORV_SOURCE_DIR},
                             {.timeout = 600s});
  EXPECT_FALSE(r.error) << r.output.out << r.output.err;
  EXPECT_NE(r.output.out.find("\nPASS\n"), std::string::npos) << r.output.out << r.output.err;
}

}  // namespace
