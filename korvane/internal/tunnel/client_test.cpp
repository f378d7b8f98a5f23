#include "korvane/internal/tunnel/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/log_capture.h"
#include "common/loopback_testing.h"
#include "korvane/internal/tunnel/frame.h"
#include "korvane/internal/tunnel/hub_testing.h"

namespace korvane::tunnel {
namespace {

using namespace std::chrono_literals;
using testutil::HubMode;
using testutil::LocalEcho;
using testutil::RequestHeader;
using testutil::StubHub;
namespace json = common::json;

class TrustCA : public ::testing::Environment {
 public:
  void SetUp() override {
    // The forward helper, this program run again and killed by its test, needs no CA, and a CA
    // folder made there would outlive it.
    if (std::getenv("KORV_TUNNEL_HELPER_OUT") != nullptr) return;
    testutil::TrustTestCA();
  }
};
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustCA);

constexpr const char* kGatewayToken = "0123456789abcdef0123456789abcdef";

std::string registerURL(const StubHub& hub) { return hub.URL() + std::string(kRegisterPath); }


// ---------------------------------------------------------------- frames

// A body served in the pieces given, to show that frames cut anywhere decode the same.
class Pieces : public BodyReader {
 public:
  explicit Pieces(std::vector<std::string> p) : p_(std::move(p)) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (i_ < p_.size() && off_ == p_[i_].size()) ++i_, off_ = 0;
    if (i_ == p_.size()) return size_t{0};
    size_t n = std::min(buf.size(), p_[i_].size() - off_);
    std::memcpy(buf.data(), p_[i_].data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::vector<std::string> p_;
  size_t i_ = 0, off_ = 0;
};

std::string head(uint8_t flag, uint32_t len) {
  return std::string{static_cast<char>(flag), static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8), static_cast<char>(len)};
}

TEST(Frames, DecodeEveryEndAndLimit) {
  std::string big(kMaxFramePayload, 'z');
  struct Case {
    const char* name;
    std::vector<std::string> body;
    std::vector<std::string> payloads;  // decoded before the outcome
    std::string outcome;                // "" for the end of the stream
  } cases[] = {
      {"empty body", {}, {}, ""},
      {"two frames, cut byte by byte", {head(0, 2) + "hi", head(1, 0), head(0x81, 3) + "abc"}, {"hi", "", "abc"}, ""},
      {"trailer ends whatever follows", {head(0, 1) + "a" + head(0x80, 0xffffffff) + "junk"}, {"a"}, ""},
      {"cut inside a header", {head(0, 1) + "a", head(0, 9).substr(0, 3)}, {"a"}, "unexpected EOF"},
      {"header then the end", {head(0, 10)}, {}, "unexpected EOF"},
      {"cut inside a payload", {head(0, 10) + "abc"}, {}, "unexpected EOF"},
      {"largest payload", {head(0, kMaxFramePayload), big}, {big}, ""},
      {"one byte over", {head(0, kMaxFramePayload + 1)}, {}, "frame too large: 4194305"},
  };
  for (const auto& c : cases) {
    // Whole pieces, and the same bytes one at a time.
    std::string all;
    for (const auto& p : c.body) all += p;
    std::vector<std::string> bytes;
    if (all.size() < 100) {
      for (char ch : all) bytes.emplace_back(1, ch);
    } else {
      bytes = c.body;
    }
    for (const auto& pieces : {c.body, bytes}) {
      Pieces src(pieces);
      BufferedReader r(src);
      std::vector<std::string> got;
      std::string outcome;
      for (;;) {
        auto f = decodeFrame(r);
        if (!f.ok()) {
          outcome = f.error().Message();
          break;
        }
        if (!f->has_value()) break;
        got.push_back(**f);
      }
      EXPECT_EQ(got, c.payloads) << c.name;
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
  }
  EXPECT_EQ(EncodeFrame("hey"), head(0, 3) + "hey");
  EXPECT_EQ(EncodeFrame(""), head(0, 0));
}

// ---------------------------------------------------------------- pure parts

// An HTTP/1.1 hub's bytes served in the pieces given; what the client writes is dropped.
class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::string> pieces) : body_(std::move(pieces)) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override { return body_.Read(buf); }
  common::Error Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  Pieces body_;
};

// The response head, chunk sizes, chunk ends and frames cut at every offset read the same, and
// chunks that hold several frames or part of one are undone before the frames are. A length
// beside the chunked coding, before or after it, is ignored.
TEST(HubLinkHTTP1, ChunkedResponseCutAnywhere) {
  const std::string frames = head(0, 3) + "one" + head(1, 0) + head(0, 5) + "three";
  // The frames in chunks that do not follow them: 4, then 9 with an extension, then the rest.
  const std::string body = fmt::format("4\r\n{}\r\n9;x=y\r\n{}\r\n{:x}\r\n{}\r\n", frames.substr(0, 4),
                                       frames.substr(4, 9), frames.size() - 13, frames.substr(13)) +
                           "0\r\nTrailer: t\r\n\r\n";
  for (const std::string framing : {"Transfer-Encoding: chunked", "Content-Length: 7\r\nTransfer-Encoding: chunked",
                                    "Transfer-Encoding: chunked\r\ncontent-length: 7"}) {
    const std::string response = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + framing + "\r\n\r\n" + body;
    for (size_t cut = 1; cut < response.size(); ++cut) {
      SCOPED_TRACE(framing + fmt::format(" cut at {}", cut));
      std::vector<std::string> pieces = {response.substr(0, cut), response.substr(cut)};
      TransportOptions opts;
      opts.tcpDialer = [&](const std::string&, uint16_t,
                           std::stop_token) -> common::Result<std::unique_ptr<ByteStream>> {
        return std::unique_ptr<ByteStream>(std::make_unique<ScriptedStream>(pieces));
      };
      HubTransport t(opts);
      auto ex = t.Post("http://127.0.0.1:1/r", {}, {});
      ASSERT_TRUE(ex.ok()) << ex.error().Message();
      EXPECT_EQ((*ex)->Status(), 200);
      BufferedReader r(**ex);
      std::vector<std::string> got;
      for (;;) {
        auto f = decodeFrame(r);
        ASSERT_TRUE(f.ok()) << f.error().Message();
        if (!f->has_value()) break;
        got.push_back(**f);
      }
      EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
    }
  }
}

TEST(Headers, OriginAndAuthorization) {
  struct Case {
    const char* hub;
    const char* origin;
  } cases[] = {
      {"https://hub.example:8443/x?y", "https://hub.example:8443"},
      {"http://hub.example", "https://hub.example"},
      {"https://hub.example?x=1", "https://hub.example"},
      {"hub.example", "https://hub.example"},
      {"https://[::1]:9/p", "https://[::1]:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginFor(c.hub, std::nullopt), c.origin) << c.hub;
  EXPECT_EQ(OriginFor("https://hub.example:8443", RealityConfig{"k", "s", "a.example"}), "https://a.example");

  Client withToken("https://hub.example:8443/x?y", "tok", "localhost:1", kGatewayToken, {});
  withToken.SetReality({"k", "s", "a.example"});
  HeaderList want = {{"Authorization", "Bearer tok"},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Accept-Language", "en-US,en;q=0.9"},
                     {"Origin", "https://a.example"}};
  EXPECT_EQ(withToken.setHeaders(), want);
  Client noToken("https://hub.example", "", "localhost:1", kGatewayToken, {});
  EXPECT_EQ(noToken.setHeaders().front().first, "User-Agent");
}

TEST(Backoff, DoublesToTheCapWithJitterBelowAThirdAndResets) {
  Backoff b(42);
  std::vector<int> bases;
  for (int i = 0; i < 7; ++i) {
    auto pause = b.Fail();
    bases.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(b.Base()).count()));
    EXPECT_GE(pause, b.Base());
    EXPECT_LT(pause, b.Base() + b.Base() / 3);
  }
  EXPECT_EQ(bases, (std::vector<int>{3, 6, 12, 24, 48, 60, 60}));
  b.Reset();
  b.Fail();
  EXPECT_EQ(b.Base(), 3s);

  // Over many draws the jitter stays below a third and does not sit at one value.
  Backoff one(7);
  std::chrono::nanoseconds lo = 1h, hi{0};
  for (int i = 0; i < 1000; ++i) {
    one.Reset();
    auto j = one.Fail() - 3s;
    lo = std::min(lo, j);
    hi = std::max(hi, j);
    ASSERT_GE(j.count(), 0);
    ASSERT_LT(j, 1s);
  }
  EXPECT_LT(lo, 100ms);
  EXPECT_GT(hi, 900ms);

  EXPECT_EQ(PauseText(3412345678ns), "3.412s");
  EXPECT_EQ(PauseText(64800400000ns), "1m4.8s");
  EXPECT_EQ(PauseText(3000500000ns), "3.001s");
}

// ---------------------------------------------------------------- one attempt against the stub

class HubLink : public ::testing::TestWithParam<HubMode> {};

INSTANTIATE_TEST_SUITE_P(Transports, HubLink, ::testing::Values(HubMode::h2, HubMode::h1tls, HubMode::plain),
                         [](const auto& info) { return testutil::ModeName(info.param); });

// A ping frame goes to the phone endpoint and its answer comes back as a frame of ours; the hub
// answered 200 before it read any of the body.
TEST_P(HubLink, FrameRoundTripAndRequestHead) {
  LocalEcho local(kGatewayToken);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})";
  json::Array script{json::Array{json::Array{"ok"}, json::Array{"frame", 0, ping}, json::Array{"expect", 1},
                                 json::Array{"end"}}};
  StubHub hub(GetParam(), json::Marshal(script));
  common::LogCapture log;
  auto c = NewClient(hub.URL(), "hubtok", local.Addr(), kGatewayToken);
  common::Error err = c->runOnce();
  EXPECT_FALSE(err) << err.Message();

  auto req = hub.Next("request");
  EXPECT_EQ(RequestHeader(req, "authorization"), "Bearer hubtok");
  EXPECT_EQ(RequestHeader(req, "user-agent"), kUserAgent);
  EXPECT_EQ(RequestHeader(req, "accept-language"), "en-US,en;q=0.9");
  EXPECT_EQ(RequestHeader(req, "origin"), fmt::format("https://127.0.0.1:{}", hub.port()));
  EXPECT_EQ(RequestHeader(req, "content-type"), "application/grpc-web+proto");
  std::vector<std::string> order;
  for (const auto& h : *json::GetArray(req, "headers")) {
    std::string k(h.as_array()[0].as_string());
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (k == "authorization" || k == "user-agent" || k == "accept-language" || k == "origin" || k == "content-type") {
      order.push_back(k);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"authorization", "user-agent", "accept-language", "origin", "content-type"}));
  if (GetParam() == HubMode::h2) {
    EXPECT_EQ(RequestHeader(req, ":path"), kRegisterPath);
    EXPECT_EQ(RequestHeader(req, ":method"), "POST");
  } else {
    EXPECT_EQ(json::GetString(req, "path"), kRegisterPath);
    EXPECT_EQ(RequestHeader(req, "transfer-encoding"), "chunked");
  }

  auto f = hub.Next("frame");
  EXPECT_EQ(json::GetString(f, "payload"), ping);
  EXPECT_EQ(json::GetInt(f, "flag"), 0);
  auto names = hub.events().Names();
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("head_sent"), at("frame"));

  EXPECT_EQ(log.Count(fmt::format("[Tunnel] gRPC-Web stream connected to hub {}", hub.URL())), 1u);
  EXPECT_EQ(log.Count(fmt::format("[Tunnel] bridged to local {}", local.Addr())), 1u);
  // Counts, not a line per frame.
  EXPECT_EQ(log.Count("len="), 0u);
  EXPECT_EQ(log.Count(fmt::format("[Tunnel] relayed hub→local 1 frames ({0} bytes), local→hub 1 frames ({0} bytes)",
                                  ping.size())),
            1u);
  EXPECT_EQ(log.Count("[Tunnel] disconnected from hub"), 1u);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(kGatewayToken), std::string::npos) << l;
  auto st = c->Status();
  EXPECT_FALSE(st.connected);
  EXPECT_TRUE(st.connectedAt && st.lastDisconnectedAt && st.lastCommunicationAt);
  EXPECT_EQ(st.lastError, "");
}

struct ScriptCase {
  const char* name;
  std::string script;  // actions of the one request
  std::string outcome;
  std::vector<std::pair<int, std::string>> framesAtHub;  // (len, payload prefix) the hub read
  bool h2only = false;
};

TEST_P(HubLink, ScriptedHubAnswers) {
  const std::string big = std::to_string(kMaxFramePayload);
  std::vector<ScriptCase> cases = {
      {"trailer with junk length", R"([["ok"],["raw","80ffffffff0102"],["hold"]])", "", {}},
      {"flag 0x01 is data", R"([["ok"],["frame",1,"one"],["expect",1],["end"]])", "", {{3, "one"}}},
      {"length 0", R"([["ok"],["frame",0,""],["expect",1],["end"]])", "", {{0, ""}}},
      {"binary from the phone side", R"([["ok"],["frame",0,"binary please"],["expect",1],["end"]])", "",
       {{4, std::string("\0bin", 4)}}},
      {"largest frame both ways", R"([["ok"],["big",0,)" + big + R"(],["expect",1],["end"]])", "",
       {{static_cast<int>(kMaxFramePayload), std::string(64, 'x')}}},
      {"one byte too large", R"([["ok"],["header",0,4194305],["hold"]])", "hub→local read: frame too large: 4194305", {}},
      {"cut mid-frame", R"([["ok"],["header",0,10],["raw","4142"],["cut"]])", "hub→local read: unexpected EOF", {}},
      {"end after a header", R"([["ok"],["header",0,10],["end"],["hold"]])", "hub→local read: unexpected EOF", {}},
      {"reset stream", R"([["ok"],["rst"],["hold"]])",
       "hub→local read: stream error: stream ID 1; CANCEL; received from peer", {}, true},
      {"goaway below our stream", R"([["ok"],["goaway","below"],["hold"]])",
       "hub→local read: http2: server sent GOAWAY and closed the connection; LastStreamID=0, ErrCode=NO_ERROR, "
       "debug=\"\"",
       {}, true},
      {"goaway covering our stream", R"([["ok"],["goaway","cover"],["frame",0,"after"],["expect",1],["end"]])", "",
       {{5, "after"}}, true},
  };
  for (const auto& c : cases) {
    if (c.h2only && GetParam() != HubMode::h2) continue;
    SCOPED_TRACE(c.name);
    LocalEcho local(kGatewayToken);
    StubHub hub(GetParam(), "[" + c.script + "]");
    auto client = NewClient(hub.URL(), "", local.Addr(), kGatewayToken);
    common::Error err = client->runOnce();
    EXPECT_EQ(err ? err.Message() : "", c.outcome);
    for (const auto& [len, prefix] : c.framesAtHub) {
      auto f = hub.Next("frame");
      EXPECT_EQ(json::GetInt(f, "len"), len);
      EXPECT_EQ(json::GetInt(f, "flag"), 0);
      EXPECT_EQ(json::GetString(f, "payload").substr(0, prefix.size()), prefix);
    }
    auto st = client->Status();
    EXPECT_FALSE(st.connected);
    EXPECT_TRUE(st.connectedAt.has_value());
    EXPECT_TRUE(st.lastDisconnectedAt.has_value());
    EXPECT_EQ(st.lastError, c.outcome);
  }
}

// Failures before the stream is bridged leave the status as it was.
TEST_P(HubLink, FailuresBeforeBridging) {
  int closed = common::FreeLoopbackPort();
  // Only a 200 opens the stream: no local dial (the local address is a closed port, which would
  // have been the error), whatever else the answer is.
  for (int status : {401, 204, 201, 307}) {
    SCOPED_TRACE(status);
    StubHub hub(GetParam(), fmt::format(R"([[["status",{}]]])", status));
    auto c = NewClient(hub.URL(), "t", fmt::format("127.0.0.1:{}", closed), kGatewayToken);
    EXPECT_EQ(c->runOnce().Message(), fmt::format("register status: {}", status));
    auto st = c->Status();
    EXPECT_FALSE(st.connected);
    EXPECT_FALSE(st.connectedAt || st.lastCommunicationAt || st.lastDisconnectedAt || st.lastHandshakeAt);
    EXPECT_EQ(st.lastError, "");
  }
  {
    // The phone endpoint refuses our token after the hub's 200; the hub sees its stream closed.
    LocalEcho local(kGatewayToken);
    StubHub hub(GetParam(), R"([[["ok"],["hold"]]])");
    auto c = NewClient(hub.URL(), "t", local.Addr(), "ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(c->runOnce().Message(), "dial local: websocket: bad handshake");
    EXPECT_FALSE(hub.Next("closed").empty());
    EXPECT_FALSE(c->Status().lastDisconnectedAt.has_value());
  }
  {
    auto c = NewClient(fmt::format("{}://127.0.0.1:{}", GetParam() == HubMode::plain ? "http" : "https", closed), "t",
                       "localhost:1", kGatewayToken);
    EXPECT_EQ(c->runOnce().Message(),
              fmt::format("register stream: Post \"{}://127.0.0.1:{}{}\": dial tcp 127.0.0.1:{}: connect: connection "
                          "refused",
                          GetParam() == HubMode::plain ? "http" : "https", closed, kRegisterPath, closed));
  }
}

TEST(HubLinkTLS, CertificateForAnotherNameIsRefused) {
  StubHub hub(HubMode::h2, R"([[["ok"],["hold"]]])", /*otherName=*/true);
  auto c = NewClient(hub.URL(), "t", "localhost:1", kGatewayToken);
  std::string err = c->runOnce().Message();
  EXPECT_THAT(err, ::testing::StartsWith(fmt::format("register stream: Post \"{}\": tls: ", registerURL(hub))));
  EXPECT_THAT(err, ::testing::HasSubstr("certificate"));
}

TEST(HubLinkURL, BadAndForeignURLs) {
  struct Case {
    const char* url;
    const char* err;
  } cases[] = {
      {"hub.example.com", "register stream: Post \"hub.example.com/api.v1.TunnelService/Register\": unsupported "
                          "protocol scheme \"\""},
      {"ftp://127.0.0.1:1", "register stream: Post \"ftp://127.0.0.1:1/api.v1.TunnelService/Register\": unsupported "
                            "protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto cl = NewClient(c.url, "", "localhost:1", kGatewayToken);
    EXPECT_EQ(cl->runOnce().Message(), c.err);
  }
  auto bad = NewClient("http://[::1", "", "localhost:1", kGatewayToken);
  EXPECT_THAT(bad->runOnce().Message(), ::testing::StartsWith("build register request: parse "));
}

// With REALITY settings http:// never makes a TLS connection and goes on as plain TCP; for
// https the REALITY dialer refuses settings that do not decode before dialling anything.
TEST(HubLinkReality, HttpGoesAsPlainTcpAndBadSettingsDialNothing) {
  LocalEcho local(kGatewayToken);
  StubHub plain(HubMode::plain, R"([[["ok"],["frame",0,"x"],["expect",1],["end"]]])");
  auto c = NewClient(plain.URL(), "", local.Addr(), kGatewayToken);
  c->SetReality({"k", "s", "a.example"});
  EXPECT_FALSE(c->runOnce());
  EXPECT_EQ(RequestHeader(plain.Next("request"), "origin"), "https://a.example");

  StubHub tls(HubMode::h2, R"([[["ok"],["hold"]]])");
  auto r = NewClient(tls.URL(), "", local.Addr(), kGatewayToken);
  r->SetReality({"k", "s", "a.example"});
  EXPECT_THAT(r->runOnce().Message(), ::testing::EndsWith(": decode public key: illegal base64 data at input byte 0"));
  EXPECT_THAT(tls.events().Names(), ::testing::Not(::testing::Contains("conn")));
}

// ---------------------------------------------------------------- the loop

// A sleeper that records each pause and ends the loop after `limit` of them.
struct Sleeps {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pauses;
  size_t limit;
  explicit Sleeps(size_t n) : limit(n) {}
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> fn() {
    return [this](std::chrono::nanoseconds d, std::stop_token) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      return pauses.size() < limit;
    };
  }
};

// Each pause is its base plus jitter in [0, base/3): 48 s with jitter reaches past 60 s, so the
// base cannot be read back from the pause alone.
void expectBases(const std::vector<std::chrono::nanoseconds>& pauses, const std::vector<int>& bases) {
  ASSERT_EQ(pauses.size(), bases.size());
  for (size_t i = 0; i < bases.size(); ++i) {
    const auto base = std::chrono::seconds(bases[i]);
    EXPECT_GE(pauses[i], base) << i;
    EXPECT_LT(pauses[i], base + base / 3) << i;
  }
}

TEST(ClientLoop, FailuresBackOffAndLogThePause) {
  int closed = common::FreeLoopbackPort();
  common::LogCapture log;
  Sleeps sleeps(7);
  ClientOptions o;
  o.sleep = sleeps.fn();
  auto c = NewClient(fmt::format("http://127.0.0.1:{}", closed), "", "localhost:1", kGatewayToken, o);
  c->Start();
  expectBases(sleeps.pauses, {3, 6, 12, 24, 48, 60, 60});
  auto lines = log.Matching("[Tunnel] error: ");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(fmt::format(
                            "[Tunnel] error: register stream: Post \"http://127.0.0.1:{}{}\": dial tcp 127.0.0.1:{}: "
                            "connect: connection refused, reconnecting in {}...",
                            closed, kRegisterPath, closed, PauseText(sleeps.pauses[0]))));
  EXPECT_FALSE(c->Status().lastDisconnectedAt.has_value());
}

TEST(ClientLoop, CleanEndResetsAndReopensAtOnce) {
  LocalEcho local(kGatewayToken);
  StubHub hub(HubMode::plain, R"([[["status",500]],[["status",500]],[["ok"],["end"]],[["status",500]]])");
  Sleeps sleeps(4);
  ClientOptions o;
  o.sleep = sleeps.fn();
  auto c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
  c->Start();
  expectBases(sleeps.pauses, {3, 6, 3, 6});
}

// A hub that ends every stream at once: the fourth end within 10 s counts as a failure; ends
// spread wider never do.
TEST(ClientLoop, HotLoopRule) {
  LocalEcho local(kGatewayToken);
  {
    StubHub hub(HubMode::plain, R"([[["ok"],["end"]]])");
    common::LogCapture log;
    Sleeps sleeps(1);
    ClientOptions o;
    o.sleep = sleeps.fn();
    auto t0 = std::chrono::steady_clock::now();
    o.monotonic = [t0] { return t0; };
    auto c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
    c->Start();
    ASSERT_EQ(sleeps.pauses.size(), 1u);
    EXPECT_EQ(log.Count("[Tunnel] error: hub ended 4 streams within 10s, reconnecting in "), 1u);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), n);
    EXPECT_EQ(log.Count("[Tunnel] bridged to local"), 4u);
  }
  {
    StubHub hub(HubMode::plain, R"([[["ok"],["end"]]])");
    common::LogCapture log;
    ClientOptions o;
    std::atomic<int64_t> ticks{0};
    auto t0 = std::chrono::steady_clock::now();
    // Each reading is 4 s after the last, so stream ends lie 12 s apart.
    o.monotonic = [t0, &ticks] { return t0 + std::chrono::seconds(4 * ticks++); };
    auto c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
    std::thread loop([&] { c->Start(); });
    while (json::GetInt(hub.Next("request"), "n").value_or(99) < 8) {
    }
    c->Stop();
    loop.join();
    EXPECT_EQ(log.Count("[Tunnel] error:"), 0u);
  }
}

// After a connection error nghttp2 only sends GOAWAY and ignores the hub: the attempt fails with
// the cause, the status shows it, and the loop dials again, whatever the hub does with the socket.
TEST(ClientLoop, EndedHttp2SessionFailsTheAttemptAndRedials) {
  LocalEcho local(kGatewayToken);
  StubHub hub(HubMode::h2, R"([[["ok"],["oversize"],["stall"]],[["ok"],["hold"]]])");
  const std::string cause = "hub→local read: http2: connection error: FRAME_SIZE_ERROR: too large frame size";
  common::LogCapture log;
  std::promise<ClientStatus> atPause;
  ClientOptions o;
  std::shared_ptr<Client> c;
  o.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
    atPause.set_value(c->Status());
    return true;
  };
  c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
  std::thread loop([&] { c->Start(); });
  EXPECT_EQ(json::GetInt(hub.Next("peer_goaway"), "code"), 6);  // FRAME_SIZE_ERROR
  auto paused = atPause.get_future();
  if (paused.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the attempt never ended";
    c->Stop();
    loop.join();
    return;
  }
  ClientStatus st = paused.get();
  EXPECT_FALSE(st.connected);
  EXPECT_TRUE(st.lastDisconnectedAt.has_value());
  EXPECT_EQ(st.lastError, cause);
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 1);
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 2);
  EXPECT_EQ(log.Count("[Tunnel] error: " + cause + ", reconnecting in "), 1u);
  c->Stop();
  loop.join();
}

// A hub that answers 200 and then stops reading: the write that the full window holds makes no
// progress, the attempt ends at the bound with that error, the connection is dropped (an HTTP/2
// one is not taken again from the pool) and the loop dials again. No line per frame is logged.
TEST_P(HubLink, AHubThatStopsReadingEndsTheAttemptAtTheBound) {
  LocalEcho local(kGatewayToken);
  // 24 MiB echoed back is more than the socket buffers and any window hold.
  json::Array first{json::Array{"ok"}};
  for (int i = 0; i < 6; ++i) first.push_back(json::Array{"big", 0, static_cast<int64_t>(kMaxFramePayload)});
  first.push_back(json::Array{"deaf"});
  StubHub hub(GetParam(), json::Marshal(json::Array{first, json::Array{json::Array{"ok"}, json::Array{"hold"}}}));
  common::LogCapture log;
  std::promise<ClientStatus> atPause;
  ClientOptions o;
  o.stallTimeout = 5s;
  std::shared_ptr<Client> c;
  std::atomic<bool> paused{false};
  o.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
    if (!paused.exchange(true)) atPause.set_value(c->Status());
    return true;
  };
  c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
  std::thread loop([&] { c->Start(); });
  auto ended = atPause.get_future();
  if (ended.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the attempt never ended";
    c->Stop();
    loop.join();
    return;
  }
  ClientStatus st = ended.get();
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.lastError, "hub write: no progress for 5s");
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 1);
  EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 2);
  c->Stop();
  loop.join();
  EXPECT_EQ(log.Count("[Tunnel] error: hub write: no progress for 5s, reconnecting in "), 1u);
  EXPECT_EQ(log.Count("len="), 0u);
  // One line of counts per bridged stream, at its end (the second may have been bridged too
  // before the stop).
  EXPECT_GE(log.Count("[Tunnel] relayed hub→local "), 1u);
  EXPECT_EQ(log.Count("[Tunnel] relayed hub→local "), log.Count("[Tunnel] disconnected from hub"));
}

TEST(ClientLoop, StopEndsPauseStreamAndDials) {
  LocalEcho local(kGatewayToken);
  {
    // Mid-pause: the sleeper waits for the stop alone, so only Stop can end it.
    StubHub hub(HubMode::plain, R"([[["status",500]]])");
    std::promise<void> pausing;
    ClientOptions o;
    o.sleep = [&](std::chrono::nanoseconds, std::stop_token st) {
      pausing.set_value();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, st, [] { return false; });
      return false;
    };
    auto c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
    std::thread loop([&] { c->Start(); });
    pausing.get_future().wait();
    c->Stop();
    loop.join();
    c->Stop();  // a second one only waits
    EXPECT_EQ(json::GetInt(hub.Next("request"), "n"), 1);
  }
  {
    // Mid-stream: the status shows the end at the stop's time.
    StubHub hub(HubMode::h2, R"([[["ok"],["frame",0,"up"],["expect",1],["hold"]]])");
    std::atomic<int64_t> at{1000};
    ClientOptions o;
    o.now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(at.load())); };
    auto c = NewClient(hub.URL(), "", local.Addr(), kGatewayToken, o);
    std::thread loop([&] { c->Start(); });
    EXPECT_EQ(json::GetString(hub.Next("frame"), "payload"), "up");
    at = 2000;
    c->Stop();
    loop.join();
    auto st = c->Status();
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.connectedAt, std::chrono::system_clock::time_point(1000s));
    EXPECT_EQ(st.lastDisconnectedAt, std::chrono::system_clock::time_point(2000s));
    EXPECT_EQ(st.lastError, "");
    EXPECT_FALSE(hub.Next("closed").empty());
  }
  int port = 0;
  int silent = common::SilentLoopbackListener(&port);
  {
    // Mid-dial of the hub: it accepted (the backlog) and never answers; only the stop ends it.
    ClientOptions o;
    o.transport.headTimeout = std::chrono::hours(1);
    auto c = NewClient(fmt::format("http://127.0.0.1:{}", port), "", local.Addr(), kGatewayToken, o);
    std::thread loop([&] { c->Start(); });
    std::this_thread::yield();
    c->Stop();
    loop.join();
  }
  {
    // Mid-dial of the local side, after the hub's 200.
    StubHub hub(HubMode::plain, R"([[["ok"],["hold"]]])");
    ClientOptions o;
    o.localHandshakeTimeout = std::chrono::hours(1);
    auto c = NewClient(hub.URL(), "", fmt::format("127.0.0.1:{}", port), kGatewayToken, o);
    std::thread loop([&] { c->Start(); });
    hub.Next("head_sent");
    c->Stop();
    loop.join();
    EXPECT_FALSE(c->Status().connectedAt.has_value());
    EXPECT_FALSE(hub.Next("closed").empty());
  }
  ::close(silent);
}

}  // namespace
}  // namespace korvane::tunnel
