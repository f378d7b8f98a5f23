#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fsutil.h"
#include "korvane/internal/upgrade/download.h"
#include "korvane/internal/upgrade/manifest.h"
#include "korvane/internal/upgrade/service.h"

extern char** environ;

namespace korvane::upgrade {
namespace {

// python3's http.server over a folder on 127.0.0.1; every request path is logged before the
// answer is sent, so the log is complete once the client has its response.
constexpr const char* kServer = R"PY(
import http.server, os, sys
root, log = sys.argv[1], sys.argv[2]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        super().do_GET()
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

class FileServer {
 public:
  explicit FileServer(std::string dir) : dir(std::move(dir)), log(this->dir + ".log") {
    EXPECT_FALSE(common::fs::MkdirAll(this->dir, 0700));
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/usr/bin/python3", "-c", kServer, this->dir, log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(p[0]);
    port = line.empty() ? 0 : std::stoi(line);
    EXPECT_GT(port, 0) << "http.server did not start";
  }
  ~FileServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url(std::string_view path = "") const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    auto text = common::fs::ReadFile(log);
    if (!text.ok()) return out;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text->substr(start, nl - start));
    return out;
  }
  void put(const std::string& name, std::string_view data) const {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) ASSERT_FALSE(common::fs::MkdirAll(dir + "/" + name.substr(0, slash), 0700));
    ASSERT_FALSE(common::fs::WriteFileAtomic(dir + "/" + name, data, 0644));
  }

  std::string dir;
  std::string log;
  pid_t pid = -1;
  int port = 0;
};

std::string tempDir(std::string_view name) {
  std::string dir = ::testing::TempDir() + "/upgrade-" + std::to_string(::getpid()) + "-" + std::string(name);
  EXPECT_FALSE(common::fs::MkdirAll(dir, 0700));
  return dir;
}

// sha256 of "new program\n"
constexpr const char* kBody = "new program\n";
constexpr const char* kBodySHA = "49966562dc315090af4359c4abeba5aba782f9d1e03168fd36c697870bba2105";

TEST(Manifest, DecodeRecords) {
  auto m = DecodeManifest(R"({"Package":"korv","VERSION":"v1.0.13","buildDate":"2026-12-01","extra":1,
    "components":{"korvane":[{"OS":"linux","arch":"amd64","path":"/bin/korvane","sha256":"ab","size":5000000000},null],
                  "Korvid":[{"os":"darwin","arch":"arm64","path":"d"}],
                  "korvimo":{"apk":{},"ipa":null}}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Package, "korv");
  EXPECT_EQ(m->Version, "v1.0.13");
  ASSERT_EQ(m->Components.Korvane.size(), 2u);
  EXPECT_EQ(m->Components.Korvane[0].OS, "linux");
  EXPECT_EQ(m->Components.Korvane[0].Size, 5000000000LL);
  ASSERT_EQ(m->Components.Korvid.size(), 1u);
  EXPECT_TRUE(m->Components.Korvimo.APK.has_value());
  EXPECT_FALSE(m->Components.Korvimo.IPA.has_value());

  // The exact key wins over one that matches only without case.
  auto exact = DecodeManifest(R"({"Version":"a","version":"b"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Version, "b");

  for (const char* bad : {R"({"version":1})", R"({"components":[]})", R"({"components":{"korvane":{}}})",
                          R"({"components":{"korvid":[{"size":"12"}]}})", R"({"components":{"korvid":[{"size":1.5}]}})",
                          R"({"components":{"korvimo":{"apk":"x"}}})", R"([])", R"({"version":)"}) {
    EXPECT_FALSE(DecodeManifest(bad).ok()) << bad;
  }
}

TEST(Manifest, BaseURLAssetURLAndFindAsset) {
  struct {
    const char* url;
    const char* base;
  } bases[] = {
      {"https://rel.example/stable/manifest.json", "https://rel.example/stable"},
      {"https://rel.example/manifest.json", "https://rel.example"},
      {"/manifest.json", "/manifest.json"},
      {"manifest.json", "manifest.json"},
  };
  for (const auto& c : bases) EXPECT_EQ(manifestBaseURL(c.url), c.base) << c.url;
  EXPECT_EQ(assetURL(manifestBaseURL("https://rel.example/a/manifest.json"), "/bin/x"), "https://rel.example/a/bin/x");
  EXPECT_EQ(assetURL("https://rel.example/a//", "//bin/x"), "https://rel.example/a/bin/x");

  std::vector<Asset> list = {{"Linux", "amd64", "upper", "", 0}, {"linux", "arm64", "arm", "", 0},
                             {"linux", "amd64", "first", "", 0}, {"linux", "amd64", "second", "", 0}};
  auto found = FindAsset(list);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Path, "first");
  EXPECT_FALSE(FindAsset({list[0], list[1]}).has_value());
}

TEST(Manifest, FetchAndCheck) {
  std::string dir = tempDir("fetch");
  FileServer srv(dir);
  srv.put("bad.json", "{not json");
  srv.put("big.json", R"({"version":")" + std::string(kMaxManifestBytes, 'x') + R"("})");

  struct {
    const char* version;
    const char* extra;
    bool hasUpdate;
    bool includesApp;
  } checks[] = {
      {"v1.0.12", "", false, false},
      {"1.0.12", "", true, false},
      {"", "", false, false},
      {"v1.0.11", R"(,"korvimo":{"apk":{"path":"a.apk"}})", true, true},
      {"v1.0.12", R"(,"korvimo":{"ipa":{}})", false, true},
      {"v1.0.12", R"(,"korvimo":{"apk":null})", false, false},
  };
  for (const auto& c : checks) {
    srv.put("manifest.json", std::string(R"({"version":")") + c.version + R"(","components":{"korvane":[])" + c.extra + "}}");
    Service svc{srv.url("/manifest.json"), [] { return std::string("v1.0.12"); }};
    auto r = svc.Check();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->hasUpdate, c.hasUpdate) << c.version << c.extra;
    EXPECT_EQ(r->includesApp, c.includesApp) << c.version << c.extra;
    EXPECT_EQ(r->currentVersion, "v1.0.12");
    EXPECT_EQ(r->targetVersion, c.version);
    EXPECT_EQ(r->manifestUrl, srv.url("/manifest.json"));
  }
  EXPECT_EQ(EncodeCheckResult({"v1.0.12", "1.0.12", true, "https://r/m.json", false}),
            R"({"currentVersion":"v1.0.12","targetVersion":"1.0.12","hasUpdate":true,"manifestUrl":"https://r/m.json","includesApp":false})");

  struct {
    std::string url;
    std::string error;  // prefix
  } failures[] = {
      {"", "manifest URL is empty"},
      {"http://release.invalid/m.json", "manifest URL must use https"},
      {"ftp://127.0.0.1/m.json", "manifest URL must use https"},
      {srv.url("/missing.json"), "fetch manifest: http 404"},
      {srv.url("/bad.json"), "decode manifest: "},
      {srv.url("/big.json"), "fetch manifest: "},
  };
  for (const auto& f : failures) {
    auto r = Service{f.url, nullptr}.Check();
    ASSERT_FALSE(r.ok()) << f.url;
    EXPECT_EQ(r.error().Message().rfind(f.error, 0), 0u) << f.url << ": " << r.error().Message();
  }
  // The refused URLs never reached anything, and the local ones were asked once each.
  EXPECT_EQ(srv.requests().size(), std::size(checks) + 3);
}

TEST(Download, VerifyBeforeUse) {
  std::string dir = tempDir("verify");
  FileServer srv(dir);
  srv.put("bin/korvid", kBody);
  const std::string base = srv.url("/");
  const int64_t size = static_cast<int64_t>(std::string_view(kBody).size());
  std::string upper = kBodySHA;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto ok = DownloadBytesAndVerify(base, {"linux", "amd64", "/bin/korvid", kBodySHA, size});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, kBody);
  auto unsized = DownloadBytesAndVerify(base, {"linux", "amd64", "bin/korvid", kBodySHA, 0});
  EXPECT_TRUE(unsized.ok()) << unsized.error().Message();

  struct {
    Asset asset;
    std::string error;
    bool fetched;
  } failures[] = {
      {{"linux", "amd64", "bin/korvid", upper, size}, "sha256 mismatch: got " + std::string(kBodySHA) + " want " + upper, true},
      {{"linux", "amd64", "bin/korvid", kBodySHA, size + 1}, "size mismatch: got 12 want 13", true},
      {{"linux", "amd64", "bin/missing", kBodySHA, 0}, "download asset: http 404", true},
      {{"linux", "amd64", "bin/korvid", "", size}, "asset has no sha256", false},
      {{"linux", "amd64", "", kBodySHA, size}, "empty asset path", false},
  };
  for (const auto& f : failures) {
    size_t before = srv.requests().size();
    auto r = DownloadBytesAndVerify(base, f.asset);
    ASSERT_FALSE(r.ok()) << f.error;
    EXPECT_EQ(r.error().Message(), f.error);
    EXPECT_EQ(srv.requests().size(), before + (f.fetched ? 1 : 0)) << f.error;
  }
  auto capped = DownloadBytesAndVerify(base, {"linux", "amd64", "bin/korvid", kBodySHA, 0}, 4);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().Message().rfind("download asset: ", 0), 0u) << capped.error().Message();
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Download, ReplaceFileInOneStep) {
  std::string dir = tempDir("replace");
  FileServer srv(dir + "-srv");
  srv.put("korvane", kBody);
  const Asset good{"linux", "amd64", "korvane", kBodySHA, 0};
  const Asset wrong{"linux", "amd64", "korvane", std::string(64, '0'), 0};

  // A new file, in a folder made for it.
  const std::string fresh = dir + "/sub/dir/korvane";
  ASSERT_FALSE(DownloadAndVerify(srv.url(), fresh, good));
  EXPECT_EQ(common::fs::ReadFile(fresh).value_or(""), kBody);
  EXPECT_EQ(modeOf(fresh), 0755u);
  EXPECT_FALSE(common::fs::Exists(fresh + ".tmp"));

  // A failed check leaves the old file as it was.
  const std::string p = dir + "/korvane";
  ASSERT_FALSE(common::fs::WriteFileAtomic(p, "old", 0700));
  EXPECT_TRUE(DownloadAndVerify(srv.url(), p, wrong));
  EXPECT_EQ(common::fs::ReadFile(p).value_or(""), "old");
  EXPECT_FALSE(common::fs::Exists(p + ".tmp"));
  ASSERT_FALSE(DownloadAndVerify(srv.url(), p, good));
  EXPECT_EQ(common::fs::ReadFile(p).value_or(""), kBody);
  EXPECT_FALSE(common::fs::Exists(p + ".tmp"));

  // A rename that fails removes the temporary file.
  const std::string busy = dir + "/busy";
  ASSERT_FALSE(common::fs::MkdirAll(busy + "/inside", 0700));
  auto e = DownloadAndVerify(srv.url(), busy, good);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("replace binary: ", 0), 0u) << e.Message();
  EXPECT_FALSE(common::fs::Exists(busy + ".tmp"));

  // A destination under a file cannot get its folder.
  auto m = DownloadAndVerify(srv.url(), p + "/x", good);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.Message().rfind("mkdir destination: ", 0), 0u) << m.Message();
}

TEST(Download, CopyFile) {
  std::string dir = tempDir("copy");
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir + "/src", "program", 0700));
  ASSERT_FALSE(copyFile(dir + "/src", dir + "/b/src.bak"));
  EXPECT_EQ(common::fs::ReadFile(dir + "/b/src.bak").value_or(""), "program");
  EXPECT_EQ(modeOf(dir + "/b/src.bak"), 0755u);
  // An older, longer backup is cut to the new content.
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir + "/old.bak", "a much longer older program", 0755));
  ASSERT_FALSE(copyFile(dir + "/src", dir + "/old.bak"));
  EXPECT_EQ(common::fs::ReadFile(dir + "/old.bak").value_or(""), "program");
  EXPECT_TRUE(copyFile(dir + "/missing", dir + "/x"));
}

}  // namespace
}  // namespace korvane::upgrade
