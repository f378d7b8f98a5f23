// Installing a 20 MiB korvid executable on a node with the gateway's deploy (libssh, one
// connection, the installer's whole plan) beside `scp` of the same file to the same node in the
// same run. The node is an sshd on 127.0.0.2 with processes of its own and a fresh home and
// /opt, as the tests start it. Also printed: the time of each step of the plan (and of the
// login before them), and the upload of the executable alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "korvane/internal/deployer/deployer.h"
#include "korvane/internal/deployer/ssh_client.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/tunnel/sshd_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = common::fs;
namespace testutil = korvane::testutil;

constexpr size_t kExecutableBytes = 20u << 20;

testutil::Sshd* gNode = nullptr;
std::string gDir;           // local scratch folder
std::string gExecutable;    // its bytes
double gDeploy = 0, gScp = 0, gUpload = 0;
// What each step of the plan took on average, in plan order; the login first.
std::vector<std::pair<std::string, double>> gSteps;

// A shell script that exits at once, padded with random bytes: it runs as the installer's
// version and start steps expect, and nothing on the way can compress it.
std::string makeExecutable() {
  std::string s = "#!/bin/sh\nexit 0\n";
  std::mt19937_64 rng(42);
  while (s.size() < kExecutableBytes) {
    uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  s.resize(kExecutableBytes);
  return s;
}

std::vector<std::string> scpArgv() {
  // -O: the scp protocol and sink that the installer speaks (the test sshd offers no sftp).
  return {"scp", "-O", "-q", "-i", testutil::UserKey(), "-P", std::to_string(gNode->Port()),
          "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
          gDir + "/korvid", fmt::format("root@{}:/opt/korvid/scp-copy", testutil::Sshd::kAddr)};
}

// Each round a deploy and then an scp of the file, so that a change of the machine's load
// weighs on both alike.
void BM_DeployBesideScp(benchmark::State& state) {
  auto mgr = korvane::node::Manager::NewManager(
      std::make_shared<korvane::nodecfg::Store>(gDir + "/nodes.json"), "",
      [](const korvane::tunnel::Config&) -> common::Result<std::shared_ptr<korvane::tunnel::Tunnel>> {
        return common::Error::New("not used");
      });
  mgr->SetKorvidBinary(gExecutable);
  auto added = mgr->Add({"", "node", testutil::Sshd::kAddr, gNode->Port(), 7373, testutil::UserKey(), "tok", ""});
  fs::WriteFileAtomic(gDir + "/korvid", gExecutable, 0755);
  auto argv = scpArgv();
  double deploy = 0, scp = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (common::Error e = mgr->Deploy(added.id, "/opt/korvid")) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    auto t1 = Clock::now();
    auto r = common::exec::Run(argv, {.timeout = 300s, .mergeStderr = true});
    if (r.error) {
      state.SkipWithError((r.error.Message() + ": " + r.output.out).c_str());
      return;
    }
    deploy += std::chrono::duration<double>(t1 - t0).count();
    scp += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  gDeploy = deploy / static_cast<double>(state.iterations());
  gScp = scp / static_cast<double>(state.iterations());
  state.counters["deploy_s"] = gDeploy;
  state.counters["scp_s"] = gScp;
}
BENCHMARK(BM_DeployBesideScp)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

korvane::deployer::DialConfig nodeDialConfig() {
  korvane::deployer::DialConfig cfg;
  cfg.host = testutil::Sshd::kAddr;
  cfg.port = gNode->Port();
  cfg.user = "root";
  cfg.privateKey = fs::ReadFile(testutil::UserKey()).value_or("");
  cfg.knownHostsPath = fs::Join(fs::HomeDir(), ".ssh/known_hosts");
  return cfg;
}

// The deploy's plan run step by step as the installer runs it, each step timed.
void BM_DeploySteps(benchmark::State& state) {
  auto steps = korvane::deployer::PlanStepsWithToken("/opt/korvid", gExecutable, "tok");
  std::vector<double> total(steps.size() + 1, 0);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto client = korvane::deployer::SSHClient::Dial(nodeDialConfig());
    if (!client.ok()) {
      state.SkipWithError(client.error().Message().c_str());
      return;
    }
    total[0] += std::chrono::duration<double>(Clock::now() - t0).count();
    korvane::deployer::Deployer d(**client);
    for (size_t i = 0; i < steps.size(); ++i) {
      auto t = Clock::now();
      if (common::Error e = d.execStep(steps[i])) {
        state.SkipWithError(e.Message().c_str());
        return;
      }
      total[i + 1] += std::chrono::duration<double>(Clock::now() - t).count();
    }
    (*client)->Close();
  }
  auto n = static_cast<double>(state.iterations());
  gSteps.clear();
  gSteps.emplace_back("login", total[0] / n);
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string what = steps[i].Kind == "upload" || steps[i].Kind == "config" ? steps[i].Path : steps[i].Command;
    if (what.size() > 60) what = what.substr(0, 57) + "...";
    gSteps.emplace_back(steps[i].Kind + " " + what, total[i + 1] / n);
  }
}
BENCHMARK(BM_DeploySteps)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The installer's upload of the executable over an open connection.
void BM_UploadStep(benchmark::State& state) {
  auto client = korvane::deployer::SSHClient::Dial(nodeDialConfig());
  if (!client.ok()) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  korvane::deployer::Deployer d(**client);
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (common::Error e = d.scpUpload("/opt/korvid/upload-copy", gExecutable, 0755)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  (*client)->Close();
  gUpload = total / static_cast<double>(state.iterations());
  state.counters["s"] = gUpload;
}
BENCHMARK(BM_UploadStep)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the system ssh client must find the private ~/.ssh.
  testutil::SetUpPrivateSSHHomeOrExit();
  ::unsetenv("USER");  // the deploy logs in as root
  char tmpl[] = "/tmp/korvane-deploy-bench-XXXXXX";
  gDir = ::mkdtemp(tmpl);
  gExecutable = makeExecutable();
  testutil::Sshd node(testutil::Isolation::Processes);
  gNode = &node;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto ratio = [](double a) { return gScp > 0 ? a / gScp : 0; };
  std::printf("deploy of a 20 MiB executable: %.3f s, scp of it %.3f s, %.2fx scp\n", gDeploy, gScp, ratio(gDeploy));
  std::printf("its upload of the executable alone %.3f s, %.2fx scp\n", gUpload, ratio(gUpload));
  for (const auto& [what, secs] : gSteps) std::printf("  step %-75s %8.1f ms\n", what.c_str(), secs * 1000);
  benchmark::Shutdown();
  std::system(("rm -rf '" + gDir + "' '" + testutil::SSHHome() + "'").c_str());
}
