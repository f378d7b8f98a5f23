/*
 * Exercises the self-upgrade from the inside out: manifest parsing and URL joining, then single
 * downloads, then whole upgrades through Service. A local file server stands in for the release
 * server, and its request log lets the tests check what was asked for, in which order, and what
 * was refused before any request. The upgrade tests share a fixture: release() puts the programs
 * and a matching manifest on the server, service() points a Service at them, and the old program's
 * text shows whether the swap happened. Cases that change the manifest start from the assets
 * release() stored, so it has to run first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/json.h"
#include "common/temp_dir_testing.h"
#include "common/wait_testing.h"
#include "korvane/internal/node/manager.h"
#include "korvane/internal/tunnel/sshd_testing.h"
#include "korvane/internal/tunnel/tunnel.h"
#include "korvane/internal/upgrade/download.h"
#include "korvane/internal/upgrade/manifest.h"
#include "korvane/internal/upgrade/service.h"
#include "tests/stubs/file_server.h"


namespace korvane::upgrade {
namespace {

// Registered during static initialisation, before any test runs; the variable exists just to make
// that call happen. GoogleTest owns the environment and deletes it.
[[maybe_unused]] auto* const kSSHHome = ::testing::AddGlobalTestEnvironment(new testutil::PrivateSSHHome);

using ::testutil::FileServer;
using namespace std::chrono_literals;

// Makes a folder of that name under the process's temporary folder. An Error converts to true when
// something failed, so EXPECT_FALSE around a call means it succeeded, here and in the tests below.
// EXPECT is needed because ASSERT cannot be used in a function that returns a value.
std::string tempDir(std::string_view name) {
  std::string dir = common::testing::ProcessTempDir().file(name);
  EXPECT_FALSE(common::fs::MkdirAll(dir, 0700));
  return dir;
}

// sha256 of "new program\n"
constexpr const char* kBody = "new program\n";
// Lower-case hex over all twelve bytes, the newline included; the size messages below count the
// same twelve.
constexpr const char* kBodySHA = "49966562dc315090af4359c4abeba5aba782f9d1e03168fd36c697870bba2105";

// Covers what the decoder accepts: keys in any letter case, unknown keys, null entries and sizes
// beyond 32 bits. The list at the end holds what it must refuse.
TEST(Manifest, DecodeRecords) {
  auto m = DecodeManifest(R"({"Package":"korv","VERSION":"v1.0.13","buildDate":"2026-12-01","extra":1,
    "components":{"korvane":[{"OS":"linux","arch":"amd64","path":"/bin/korvane","sha256":"ab","size":5000000000},null],
                  "Korvid":[{"os":"darwin","arch":"arm64","path":"d"}],
                  "korvimo":{"apk":{},"ipa":null}}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Package, "korv");
  EXPECT_EQ(m->Version, "v1.0.13");
  // The null entry still takes a place in the list, so one object and one null give two assets.
  ASSERT_EQ(m->Components.Korvane.size(), 2u);
  EXPECT_EQ(m->Components.Korvane[0].OS, "linux");
  // 5000000000 is above 4294967295, the largest unsigned 32-bit number, so a narrower size field
  // would fail here.
  EXPECT_EQ(m->Components.Korvane[0].Size, 5000000000LL);
  ASSERT_EQ(m->Components.Korvid.size(), 1u);
  // An empty object counts as a present package and null as an absent one; includesApp in the
  // check result follows the same distinction.
  EXPECT_TRUE(m->Components.Korvimo.APK.has_value());
  EXPECT_FALSE(m->Components.Korvimo.IPA.has_value());

  // The exact key wins over one that matches only without case.
  auto exact = DecodeManifest(R"({"Version":"a","version":"b"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Version, "b");

  // Wrong types are refused, not converted: a number as version, an object where a list belongs, a
  // size given as text or with a fraction. The last two are a top level that is no object and text
  // that ends too early.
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
  // The base is the URL without its last path segment. The two entries without a scheme and host
  // come back unchanged.
  for (const auto& c : bases) EXPECT_EQ(manifestBaseURL(c.url), c.base) << c.url;
  EXPECT_EQ(assetURL(manifestBaseURL("https://rel.example/a/manifest.json"), "/bin/x"), "https://rel.example/a/bin/x");
  // However many slashes meet at the join, one is left: two at the end of the base and two at the
  // start of the path still give /a/bin/x.
  EXPECT_EQ(assetURL("https://rel.example/a//", "//bin/x"), "https://rel.example/a/bin/x");

  std::vector<Asset> list = {{"Linux", "amd64", "upper", "", 0}, {"linux", "arm64", "arm", "", 0},
                             {"linux", "amd64", "first", "", 0}, {"linux", "amd64", "second", "", 0}};
  // Called without a platform, the search looks for linux/amd64. "Linux" does not match because
  // case counts, and of the two entries that do match the earlier one wins.
  auto found = FindAsset(list);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Path, "first");
  // What is left has the wrong letter case or the wrong architecture, so there is no near match to
  // fall back on.
  EXPECT_FALSE(FindAsset({list[0], list[1]}).has_value());
}

TEST(Manifest, FetchAndCheck) {
  std::string dir = tempDir("fetch");
  FileServer srv(dir);
  srv.put("bad.json", "{not json");
  // The version text alone fills the limit, so the JSON around it pushes the body past
  // kMaxManifestBytes.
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
  // An update is any non-empty version whose text differs from the running one. "1.0.12" without
  // the v therefore counts, and so does the older v1.0.11, while an empty version does not.
  // includesApp is independent of that: the fourth and fifth rows both have it, with and without
  // an update.
  for (const auto& c : checks) {
    srv.put("manifest.json", std::string(R"({"version":")") + c.version + R"(","components":{"korvane":[])" + c.extra + "}}");
    // Manager, RestartFn and Executable stay empty here: a check needs just the URL and the
    // current version.
    Service svc{srv.url("/manifest.json"), [] { return std::string("v1.0.12"); }};
    auto r = svc.Check();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->hasUpdate, c.hasUpdate) << c.version << c.extra;
    EXPECT_EQ(r->includesApp, c.includesApp) << c.version << c.extra;
    EXPECT_EQ(r->currentVersion, "v1.0.12");
    EXPECT_EQ(r->targetVersion, c.version);
    EXPECT_EQ(r->manifestUrl, srv.url("/manifest.json"));
  }
  // Marshalled in insertion order, so this pins the order of the keys as well as their names and
  // values.
  EXPECT_EQ(common::json::Marshal(ToJSON(CheckResult{"v1.0.12", "1.0.12", true, "https://r/m.json", false}),
                                  common::json::KeyOrder::AsInserted),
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
    // NowVersion is empty and calling an empty std::function throws, so these failures have to be
    // returned before the version is asked for.
    auto r = Service{f.url, nullptr}.Check();
    ASSERT_FALSE(r.ok()) << f.url;
    // rfind from position 0 can match at the start alone, which makes this a prefix test. The rest
    // of a message may hold parser or transport details.
    EXPECT_EQ(r.error().Message().rfind(f.error, 0), 0u) << f.url << ": " << r.error().Message();
  }
  // The refused URLs never reached anything, and the local ones were asked once each.
  EXPECT_EQ(srv.requests().size(), std::size(checks) + 3);
}

// Runs downloads into memory. The rows tell apart failures found in the asset record, which must
// cost no request, from those found in the answer, which cost exactly one.
TEST(Download, VerifyBeforeUse) {
  std::string dir = tempDir("verify");
  FileServer srv(dir);
  srv.put("bin/korvid", kBody);
  const std::string base = srv.url("/");
  const int64_t size = static_cast<int64_t>(std::string_view(kBody).size());
  std::string upper = kBodySHA;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto ok = DownloadBytesAndVerify(base, {"linux", "amd64", "/bin/korvid", kBodySHA, size});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, kBody);
  // A size of 0 means that none was stated: the length check is skipped and the digest alone
  // decides.
  auto unsized = DownloadBytesAndVerify(base, {"linux", "amd64", "bin/korvid", kBodySHA, 0});
  EXPECT_TRUE(unsized.ok()) << unsized.error().Message();

  // In the first row the digest is right apart from its letter case and is still refused, so
  // digests are compared as text. In the second, a stated 13 against 12 received bytes fails
  // although the digest fits.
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
    // The log keeps growing over the rows, so each row is judged by the difference it makes.
    size_t before = srv.requests().size();
    auto r = DownloadBytesAndVerify(base, f.asset);
    ASSERT_FALSE(r.ok()) << f.error;
    EXPECT_EQ(r.error().Message(), f.error);
    EXPECT_EQ(srv.requests().size(), before + (f.fetched ? 1 : 0)) << f.error;
  }
  // The last argument caps the body at 4 bytes. As the asset states no size, the 12-byte body runs
  // into the cap and is reported as a failed download, not as a size mismatch.
  auto capped = DownloadBytesAndVerify(base, {"linux", "amd64", "bin/korvid", kBodySHA, 0}, 4);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().Message().rfind("download asset: ", 0), 0u) << capped.error().Message();
}

// Permission bits with setuid, setgid and sticky, without the file type: a regular file's 0100755
// gives 0755. A path that cannot be read gives 0, so a missing file fails a comparison with 0755.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Checks that a destination holds either its old content or the whole verified new one, and that
// the .tmp file beside it is gone after success and failure alike.
TEST(Download, ReplaceFileInOneStep) {
  std::string dir = tempDir("replace");
  FileServer srv(dir + "-srv");
  srv.put("korvane", kBody);
  const Asset good{"linux", "amd64", "korvane", kBodySHA, 0};
  // The right length for a SHA-256 digest but not this body's, so the download completes and it is
  // the comparison that fails.
  const Asset wrong{"linux", "amd64", "korvane", std::string(64, '0'), 0};

  // A new file, in a folder made for it.
  const std::string fresh = dir + "/sub/dir/korvane";
  ASSERT_FALSE(DownloadAndVerify(srv.url(), fresh, good));
  EXPECT_EQ(common::fs::ReadFile(fresh).value_or(""), kBody);
  // The published program must be executable whatever mode the temporary file was created with.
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
  // A file cannot be renamed onto a directory. Making the destination one lets the download and
  // its checks pass, so that the final rename is the step that fails.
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

// Covers bodies written to disk while they arrive: too long a body, an error page and a redirect's
// own answer must not end up in the program.
TEST(Download, StreamedBodyReachesOnlyTheRightFile) {
  std::string dir = tempDir("stream");
  FileServer srv(dir + "-srv");
  srv.put("korvane", kBody);
  // 4194304 bytes, large enough that a download cut off early is clearly shorter than the whole
  // body.
  const std::string big(4 << 20, 'x');
  srv.put("big", big);
  const std::string p = dir + "/korvane";
  ASSERT_FALSE(common::fs::WriteFileAtomic(p, "old", 0700));

  struct {
    std::string path;
    int64_t size;
    std::string error;  // prefix
  } failures[] = {
      {"big", 5, "size mismatch: got "},
      {"missing", 0, "download asset: http 404"},
  };
  // The digest is wrong for "big" too, yet the size is what gets reported: the length is judged
  // while the body streams in, before there is a digest to compare.
  for (const auto& f : failures) {
    auto e = DownloadAndVerify(srv.url(), p, {"linux", "amd64", f.path, kBodySHA, f.size});
    ASSERT_TRUE(e) << f.path;
    EXPECT_EQ(e.Message().rfind(f.error, 0), 0u) << f.path << ": " << e.Message();
    EXPECT_EQ(common::fs::ReadFile(p).value_or(""), "old") << f.path;
    EXPECT_FALSE(common::fs::Exists(p + ".tmp")) << f.path;
  }
  // The longer body is refused once it passes the stated size, not after all of it came.
  auto cut = DownloadAndVerify(srv.url(), p, {"linux", "amd64", "big", kBodySHA, 5});
  ASSERT_TRUE(cut);
  // The message reads "size mismatch: got N want 5". Cutting off the prefix leaves N in front, and
  // stoull stops at the space after it.
  EXPECT_LT(std::stoull(cut.Message().substr(std::string_view("size mismatch: got ").size())), big.size())
      << cut.Message();

  // Through a redirect, only the final answer's body lands in the file.
  ASSERT_FALSE(DownloadAndVerify(srv.url(), p, {"linux", "amd64", "redirect?code=302&to=/korvane", kBodySHA, 12}));
  // The stated size and digest are those of the final body. Bytes of the 302 answer, if written or
  // counted, would break both checks.
  EXPECT_EQ(common::fs::ReadFile(p).value_or(""), kBody);
  // The file replaced here had mode 0700, so the old mode is not carried over to the new program.
  EXPECT_EQ(modeOf(p), 0755u);
}

TEST(Download, CopyFile) {
  std::string dir = tempDir("copy");
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir + "/src", "program", 0700));
  // The folder b does not exist yet; the copy has to make it.
  ASSERT_FALSE(copyFile(dir + "/src", dir + "/b/src.bak"));
  EXPECT_EQ(common::fs::ReadFile(dir + "/b/src.bak").value_or(""), "program");
  // The source is 0700, so the copy's mode is set by copyFile and not taken from the source.
  EXPECT_EQ(modeOf(dir + "/b/src.bak"), 0755u);
  // An older, longer backup is cut to the new content.
  ASSERT_FALSE(common::fs::WriteFileAtomic(dir + "/old.bak", "a much longer older program", 0755));
  ASSERT_FALSE(copyFile(dir + "/src", dir + "/old.bak"));
  // Seven bytes went over twenty-seven; without the cut, twenty bytes of the older program would
  // still follow them.
  EXPECT_EQ(common::fs::ReadFile(dir + "/old.bak").value_or(""), "program");
  EXPECT_TRUE(copyFile(dir + "/missing", dir + "/x"));
}

// Lower-case hex, the form the downloader compares with. Two digits are written per byte, zero
// included (0x0a gives "0a"), so 32 bytes give 64 characters.
std::string sha256Of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Doubled braces are fmt's way to write a literal one. Values go in without escaping, so they must
// hold no quotes or backslashes.
std::string assetJSON(const Asset& a) {
  return fmt::format(R"({{"os":"{}","arch":"{}","path":"{}","sha256":"{}","size":{}}})", a.OS, a.Arch, a.Path, a.SHA256,
                     a.Size);
}

// A manifest for the given programs that also lists a phone package, app.apk. With that entry
// present, the request logs can show that an upgrade does not fetch it.
std::string manifestJSON(const std::string& version, const std::vector<Asset>& gateway, const std::vector<Asset>& daemon) {
  auto list = [](const std::vector<Asset>& l) {
    std::string out;
    // The comma goes before an entry once something is already there, so an empty list gives []
    // and the last entry has no trailing comma.
    for (const auto& a : l) out += (out.empty() ? "" : ",") + assetJSON(a);
    return "[" + out + "]";
  };
  return fmt::format(R"({{"version":"{}","components":{{"korvane":{},"korvid":{},"korvimo":{{"apk":{{"path":"app.apk"}}}}}}}})",
                     version, list(gateway), list(daemon));
}

// A gateway program at P, a release server with a manifest, and the node manager an upgrade
// hands the new daemon to.
class ApplyTest : public ::testing::Test {
 protected:
  // The folder is named after the running test, so tests do not see each other's files. "old
  // program\n" is the text later checks look for to tell that the swap has not happened.
  void SetUp() override {
    dir_ = tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    program_ = dir_ + "/bin/korvane";
    ASSERT_FALSE(common::fs::MkdirAll(dir_ + "/bin", 0755));
    ASSERT_FALSE(common::fs::WriteFileAtomic(program_, "old program\n", 0755));
    mgr_ = node::Manager::NewManager(std::make_shared<nodecfg::Store>(dir_ + "/nodes.json"), "",
                                     [](const tunnel::Config& c) { return tunnel::New(c); });
  }
  // The manager goes first because its node store lies in the folder that is removed next.
  // Services made in a test body are already gone by now, and with them their shares of the
  // manager.
  void TearDown() override {
    mgr_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The release's two programs under the server's folder, listed with their digests.
  void release(const FileServer& srv, const std::string& gateway, const std::string& daemon,
               const std::string& version = "v1.0.13") {
    // Paths in the manifest are relative to the manifest's own folder, so "/korvane" and "korvid"
    // both resolve under /rel.
    srv.put("rel/korvane", gateway);
    srv.put("rel/korvid", daemon);
    // The gateway's asset states its size and starts with a slash, the daemon's does neither, so
    // an ordinary upgrade covers both forms.
    gatewayAsset_ = {"linux", "amd64", "/korvane", sha256Of(gateway), static_cast<int64_t>(gateway.size())};
    daemonAsset_ = {"linux", "amd64", "korvid", sha256Of(daemon), 0};
    // The darwin entry comes first on purpose: taking the head of the list instead of searching it
    // would pick a file that does not exist.
    srv.put("rel/m.json", manifestJSON(version, {{"darwin", "arm64", "x", "y", 0}, gatewayAsset_}, {daemonAsset_}));
  }
  // RestartFn is left empty, so apply(true) is refused unless a test sets it. The path is copied
  // into the Executable callback, which then does not depend on the fixture.
  Service service(const FileServer& srv) const {
    Service svc;
    svc.ManifestURL = srv.url("/rel/m.json");
    svc.NowVersion = [] { return std::string("v1.0.12"); };
    svc.Manager = mgr_;
    svc.Executable = [p = program_]() -> common::Result<std::string> { return p; };
    return svc;
  }
  // The marker keeps a missing file apart from an empty one.
  std::string read(const std::string& path) const { return common::fs::ReadFile(path).value_or("<missing>"); }

  std::string dir_, program_;
  std::shared_ptr<node::Manager> mgr_;
  // Filled by release() and reused by the tests to build manifests that differ in one respect.
  Asset gatewayAsset_, daemonAsset_;
};

// The full path of a successful upgrade over TLS, then a second upgrade in the same process, then
// one whose server certificate cannot be verified.
TEST_F(ApplyTest, ReplacesTheProgramAndHandsOverTheDaemon) {
  ::testutil::TestCA ca(dir_ + "/ca");
  ASSERT_EQ(ca.problem(), "");
  // The CA is declared before the server that is given its address, so it is destroyed after it.
  FileServer srv(dir_ + "/srv", {.tls = &ca});
  ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
  release(srv, "new program\n", "new daemon\n");
  mgr_->GetRegistry().LoadAll({{"local-1", "here", "127.0.0.1", 22, 7373, "", "", ""}});
  auto r = service(srv).ApplyWithoutRestart();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // upgradedNodes stays empty although a node is registered, because that node is a local one.
  EXPECT_EQ(common::json::Marshal(ToJSON(*r), common::json::KeyOrder::AsInserted),
            R"({"previousVersion":"v1.0.12","targetVersion":"v1.0.13","upgradedGateway":true,"upgradedNodes":[],"skippedApk":true})");
  EXPECT_EQ(read(program_), "new program\n");
  EXPECT_EQ(read(program_ + ".bak"), "old program\n");
  EXPECT_EQ(modeOf(program_), 0755u);
  EXPECT_EQ(modeOf(program_ + ".bak"), 0755u);
  EXPECT_FALSE(common::fs::Exists(program_ + ".tmp"));
  // The manager receives the daemon's bytes, not a path to them.
  EXPECT_EQ(mgr_->KorvidBinary(), "new daemon\n");
  // The phone app is listed, never fetched.
  EXPECT_EQ(srv.requests(), (std::vector<std::string>{"/rel/m.json", "/rel/korvane", "/rel/korvid"}));

  // The local node is left alone: nothing is installed there.
  EXPECT_EQ(mgr_->GetRegistry().Get("local-1")->GetStatus(), node::Status::Disconnected);

  // The same version again is installed all the same, over the first upgrade; the backup stays
  // the program that runs.
  release(srv, "newer program\n", "newer daemon\n", "v1.0.13");
  auto again = service(srv).ApplyWithoutRestart();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(read(program_), "newer program\n");
  // By now the program path holds the first upgrade's file. Copying that over the backup would
  // lose the last copy of the program that was there at the start.
  EXPECT_EQ(read(program_ + ".bak"), "old program\n");
  EXPECT_EQ(mgr_->KorvidBinary(), "newer daemon\n");

  // Without the test CA the release server is not trusted.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = service(srv).ApplyWithoutRestart();
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().Message().rfind("fetch manifest: ", 0), 0u) << untrusted.error().Message();
  // This is OpenSSL's wording, so the failure comes from the certificate and not from, say, a
  // refused connection.
  EXPECT_NE(untrusted.error().Message().find("certificate verify failed"), std::string::npos) << untrusted.error().Message();
  EXPECT_EQ(read(program_), "newer program\n");
}

// The rows follow the order of an upgrade: both assets are looked up, the gateway is fetched and
// checked, then the daemon, and the swap comes after that. The row without a daemon asset
// therefore fetches nothing even though its gateway asset is good.
TEST_F(ApplyTest, FailuresBeforeTheSwapLeaveTheProgram) {
  FileServer srv(dir_ + "/srv");
  release(srv, "new program\n", "new daemon\n");
  std::string upper = gatewayAsset_.SHA256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Asset other{"linux", "arm64", "korvane", gatewayAsset_.SHA256, 0};
  const Asset upperDigest{"linux", "amd64", "korvane", upper, 0};
  // Wrong in size and digest: the size is checked first.
  const Asset wrongSize{"linux", "amd64", "korvane", std::string(64, '0'), 13};
  const Asset noDigest{"linux", "amd64", "korvane", "", 12};
  // The gateway file passes all its checks in the row that uses this, so an upgrade that swapped
  // before checking the daemon would be caught by it.
  const Asset wrongDaemon{"linux", "amd64", "korvid", std::string(64, 'f'), 0};
  struct Case {
    std::string name;
    std::vector<Asset> gateway, daemon;
    std::string error;
    std::vector<std::string> fetched;  // after the manifest
  } cases[] = {
      {"no gateway asset", {other}, {daemonAsset_}, "korvane asset not found for linux/amd64", {}},
      {"no daemon asset", {gatewayAsset_}, {{"Linux", "amd64", "korvid", daemonAsset_.SHA256, 0}},
       "korvid asset not found for linux/amd64", {}},
      {"upper-case digest", {upperDigest}, {daemonAsset_},
       "upgrade gateway binary: sha256 mismatch: got " + gatewayAsset_.SHA256 + " want " + upper, {"/rel/korvane"}},
      {"wrong size", {wrongSize}, {daemonAsset_}, "upgrade gateway binary: size mismatch: got 12 want 13", {"/rel/korvane"}},
      {"no digest", {noDigest}, {daemonAsset_}, "upgrade gateway binary: asset has no sha256", {}},
      {"wrong daemon digest", {gatewayAsset_}, {wrongDaemon},
       "download korvid binary: sha256 mismatch: got " + daemonAsset_.SHA256 + " want " + wrongDaemon.SHA256,
       {"/rel/korvane", "/rel/korvid"}},
  };
  for (const auto& c : cases) {
    ::unlink((program_ + ".bak").c_str());
    // Just the manifest changes from row to row; the two program files stay as release() wrote
    // them.
    srv.put("rel/m.json", manifestJSON("v1.0.13", c.gateway, c.daemon));
    const size_t before = srv.requests().size();
    auto r = service(srv).ApplyWithoutRestart();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(read(program_), "old program\n") << c.name;
    EXPECT_FALSE(common::fs::Exists(program_ + ".tmp")) << c.name;
    // The backup belongs to the swap, so an upgrade that stops earlier must not create one.
    EXPECT_FALSE(common::fs::Exists(program_ + ".bak")) << c.name;
    EXPECT_EQ(mgr_->KorvidBinary(), "") << c.name;
    // Nothing but the manifest and the files with a digest is ever asked for.
    auto asked = srv.requests();
    std::vector<std::string> want{"/rel/m.json"};
    want.insert(want.end(), c.fetched.begin(), c.fetched.end());
    // Skips the requests of earlier rows and compares the rest in order, which also catches an
    // additional request.
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()), want) << c.name;
  }

  // Each entry breaks one member of an otherwise working Service, so the error can be traced to
  // that member.
  struct Setup {
    std::string name;
    std::function<void(Service&)> change;
    std::string error;
  } setups[] = {
      {"no manager", [](Service& s) { s.Manager = nullptr; }, "node manager is required"},
      {"plain http to the network", [](Service& s) { s.ManifestURL = "http://release.invalid/m.json"; },
       "manifest URL must use https"},
      {"no program path",
       [](Service& s) { s.Executable = []() -> common::Result<std::string> { return common::Error::New("gone"); }; },
       "resolve executable path: gone"},
  };
  // The last row above left a manifest with a wrong daemon digest. A good one is put back so that
  // the setups cannot fail for that reason.
  srv.put("rel/m.json", manifestJSON("v1.0.13", {gatewayAsset_}, {daemonAsset_}));
  for (const auto& c : setups) {
    Service svc = service(srv);
    c.change(svc);
    auto r = svc.ApplyWithoutRestart();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(read(program_), "old program\n") << c.name;
  }
  // The restart-now form needs its hook before it fetches anything.
  const size_t before = srv.requests().size();
  // service() sets no RestartFn. Finding that out after the swap would leave a new program on disk
  // and no way to start it.
  auto now = service(srv).apply(true);
  ASSERT_FALSE(now.ok());
  EXPECT_EQ(now.error().Message(), "gateway restart is not configured");
  EXPECT_EQ(srv.requests().size(), before);
}

// A good gateway file and a daemon that fails: nothing of the gateway's changes, however often
// it is tried, and the backup an earlier upgrade left stays.
TEST_F(ApplyTest, ADaemonFailureLeavesTheProgramAndItsBackup) {
  FileServer srv(dir_ + "/srv");
  release(srv, "new program\n", "new daemon\n");
  // Written by hand in place of an earlier upgrade's backup, so the test can tell whether a
  // failing upgrade touches it.
  ASSERT_FALSE(common::fs::WriteFileAtomic(program_ + ".bak", "old program\n", 0755));
  const Service svc = service(srv);
  // Each text is both the expected start of the message and the choice of failure: the one ending
  // in 404 removes the daemon file, the other puts back a file with different content.
  for (const std::string& want : {"download korvid binary: download asset: http 404", "download korvid binary: sha256 mismatch"}) {
    if (want.ends_with("404")) {
      ::unlink((srv.dir() + "/rel/korvid").c_str());
    } else {
      // The manifest still carries the digest of "new daemon\n", so this content downloads well
      // and then fails the check.
      srv.put("rel/korvid", "another daemon\n");
    }
    // The second try would show anything the first one left behind, such as a temporary file or a
    // replaced program.
    for (int i = 0; i < 2; ++i) {
      auto r = svc.ApplyWithoutRestart();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().rfind(want, 0), 0u) << r.error().Message();
      EXPECT_EQ(read(program_), "old program\n");
      EXPECT_EQ(read(program_ + ".bak"), "old program\n");
      EXPECT_FALSE(common::fs::Exists(program_ + ".tmp"));
      EXPECT_EQ(mgr_->KorvidBinary(), "");
    }
  }
}

// The hook records the program's content at the moment it is called. One entry with the new text
// proves that it ran once, after the swap.
TEST_F(ApplyTest, RestartNowRunsTheHookLast) {
  FileServer srv(dir_ + "/srv");
  release(srv, "new program\n", "new daemon\n");
  Service svc = service(srv);
  std::vector<std::string> seen;
  svc.RestartFn = [&] {
    seen.push_back(read(program_));
    // A failing restart turns the whole call into an error although the new program is already in
    // place.
    return common::Error::New("no successor");
  };
  auto r = svc.apply(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "restart gateway: no successor");
  EXPECT_EQ(seen, (std::vector<std::string>{"new program\n"}));
}

TEST_F(ApplyTest, TwoUpgradesAtOnceRunInTurn) {
  // Each answer waits a little, so that upgrades running side by side would overlap in the log.
  FileServer srv(dir_ + "/srv", {.delaySeconds = 0.2});
  release(srv, "new program\n", "new daemon\n");
  const Service svc = service(srv);
  std::vector<std::string> errors;
  std::mutex mu;
  // Both threads use the same const Service, so it is apply() itself that has to keep them apart.
  auto run = [&] {
    auto r = svc.ApplyWithoutRestart();
    // Taken after the upgrade has returned: it guards the list and does not itself make the
    // upgrades run in turn.
    std::lock_guard lock(mu);
    errors.push_back(r.ok() ? "" : r.error().Message());
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  // Either thread may finish first; two equal entries make the order irrelevant.
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  // Each upgrade asks for all of its files before the other asks for any.
  std::vector<std::string> one{"/rel/m.json", "/rel/korvane", "/rel/korvid"};
  std::vector<std::string> want = one;
  want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(srv.requests(), want);
  EXPECT_EQ(read(program_), "new program\n");
  // The second upgrade ran over the first one's file, and the backup still holds the original
  // program.
  EXPECT_EQ(read(program_ + ".bak"), "old program\n");
}

// A release server that stops sending in the middle of a file fails the upgrade at the idle
// bound, leaving the program as it was; the next upgrade runs.
TEST_F(ApplyTest, AStalledDownloadFailsAndTheNextUpgradeRuns) {
  // Held by pointer so that the callback given to CallWithin can destroy the server during the
  // test.
  auto srv = std::make_unique<FileServer>(dir_ + "/srv");
  release(*srv, "new program\n", "new daemon\n");
  srv->put("rel/stalled.json",
           manifestJSON("v1.0.13", {{"linux", "amd64", "stall", std::string(64, '0'), 1000}}, {daemonAsset_}));
  Service svc = service(*srv);
  svc.ManifestURL = srv->url("/rel/stalled.json");
  // Shortened from the default so that the stall is noticed quickly; the same 200ms shows up in
  // the error text below.
  svc.IdleTimeout = 200ms;
  const std::string stalled = srv->url("/rel/stall");
  bool inTime = false;
  auto r = common::testutil::CallWithin([&] { return svc.ApplyWithoutRestart(); }, [&] { srv.reset(); }, inTime);
  // Has to stop the test here: the second callback empties srv, which is used again further down.
  ASSERT_TRUE(inTime) << "the upgrade waited on the release server past the bound";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            fmt::format("upgrade gateway binary: download asset: Get \"{}\": no data received for 200ms", stalled));
  EXPECT_EQ(read(program_), "old program\n");
  // The same Service runs again in the same process. If the failed upgrade still held its turn,
  // this call would wait for ever.
  svc.ManifestURL = srv->url("/rel/m.json");
  auto next = svc.ApplyWithoutRestart();
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(read(program_), "new program\n");
}

// The sshd node gets the release's daemon; the local one is skipped.
class ApplyRemoteTest : public ApplyTest {};

// A complete upgrade against a real ssh server: the daemon is installed over ssh, restarted and
// then called through the manager.
TEST_F(ApplyRemoteTest, RemoteNodesGetTheNewDaemon) {
  KORV_SKIP_WITHOUT_SSH_HOME();
  // The release's daemon starts the build tree's korvid: the sanitizer build's own file takes a
  // minute and more to copy through ssh.
  static const std::string kKorvid = KORV_BINARY_DIR "/korvid/cmd/korvid/korvid";
  ASSERT_TRUE(common::fs::Exists(kKorvid));
  // exec replaces the shell with korvid instead of leaving a shell as its parent, and "$@" hands
  // on the arguments unchanged. The quotes keep a build path with spaces in one piece.
  const std::string daemon = "#!/bin/sh\nexec '" + kKorvid + "' \"$@\"\n";
  testutil::Sshd sshd(testutil::Isolation::Processes);
  FileServer srv(dir_ + "/srv");
  release(srv, "new program\n", daemon);
  testutil::ReservedPort daemonPort("127.0.0.1");
  const int port = daemonPort.Port();
  auto local = mgr_->Add({"", "here", "127.0.0.1", 22, testutil::FreePortOn("127.0.0.1"), "", "", ""});
  // The id is left empty and comes back from Add, which is why the result is compared with
  // remote.id.
  auto remote = mgr_->Add({"", "remote", testutil::Sshd::kAddr, sshd.Port(), port, testutil::UserKey(), "node-token", ""});
  ASSERT_FALSE(local.err);
  ASSERT_FALSE(remote.err);
  ::unsetenv("USER");  // logs in as the account running the test
  auto r = service(srv).ApplyWithoutRestart();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->upgradedNodes, (std::vector<std::string>{remote.id}));
  // Inside gives the test's path to a file as the ssh server sees it, so this reads what was
  // really installed.
  EXPECT_EQ(read(sshd.Inside(std::string(kRemoteInstallDir) + "/korvid")), daemon);
  // The copied file alone would not show a restart. An answer to the ping shows that the daemon is
  // running and can be reached through the manager.
  auto pong = mgr_->ForwardCall(remote.id, "rpc.ping", nullptr, std::chrono::seconds(30));
  EXPECT_TRUE(pong.ok()) << pong.error().Message();
  // Dropped while the ssh server still runs. TearDown would be too late, as it runs after the
  // locals of this test are gone.
  mgr_.reset();
}

}  // namespace
}  // namespace korvane::upgrade
