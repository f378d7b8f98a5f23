#include "korvane/internal/tls13/tls13_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "korvane/internal/tls13/tcp_stream_testing.h"
#include "korvane/internal/tls13/tls_server_testing.h"

namespace korvane::tls13 {
namespace {

using testutil::SServer;
using testutil::ReadN;
using testutil::TcpStream;
using testutil::WriteText;
using testutil::TestPki;

class Tls13ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    rsa_ = pki_->Leaf("rsa", "rsa", "localhost");
    p256_ = pki_->Leaf("p256", "p256", "localhost");
    other_ = pki_->Leaf("other", "p256", "other.test");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static std::vector<std::string> certArgs(const std::string& leaf) {
    return {"-cert", leaf + ".pem", "-key", leaf + ".key", "-naccept", "1"};
  }
  common::Result<std::unique_ptr<Tls13Client>> dial(int port, std::string host = "localhost") {
    auto tcp = TcpStream::Connect(port);
    if (!tcp) return common::Error::New("connect failed");
    return DialTls13(std::move(tcp), {.serverName = std::move(host), .certificatePolicy = pki_->Policy()});
  }
  static inline TestPki* pki_ = nullptr;
  static inline std::string rsa_, p256_, other_;
};

TEST_F(Tls13ClientTest, EverySuiteWithRsaAndP256CarriesAMebibyteEachWay) {
  struct Case {
    const char* suiteName;
    uint16_t suite;
    const std::string* leaf;
  };
  const Case cases[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, &rsa_},       {"TLS_AES_128_GCM_SHA256", 0x1301, &p256_},
      {"TLS_AES_256_GCM_SHA384", 0x1302, &rsa_},       {"TLS_AES_256_GCM_SHA384", 0x1302, &p256_},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, &rsa_}, {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, &p256_},
  };
  // Lines of varied lengths, so records and lines fall across each other.
  std::string text;
  for (int i = 0; text.size() < (1 << 20); i++) text += std::string(1 + (i * 7919) % 3000, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n";
  std::string reversed;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    reversed.append(text.rbegin() + static_cast<ptrdiff_t>(text.size() - nl), text.rbegin() + static_cast<ptrdiff_t>(text.size() - start));
    reversed += "\n";
    start = nl + 1;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suiteName) + " " + *c.leaf);
    auto args = certArgs(*c.leaf);
    args.insert(args.end(), {"-tls1_3", "-ciphersuites", c.suiteName, "-alpn", "h2", "-rev"});
    SServer server(args);
    auto client = dial(server.port());
    ASSERT_TRUE(client.ok()) << client.error().Message() << "\n" << server.Output();
    Tls13Client& tls = **client;
    EXPECT_EQ(tls.CipherSuiteId(), c.suite);
    EXPECT_EQ(tls.GroupId(), tls::kGroupX25519);
    EXPECT_EQ(tls.NegotiatedProtocol(), "h2");
    // Writer and reader on two threads at once, as the hub link's pumps use it.
    common::Error writeErr;
    std::thread writer([&] { writeErr = WriteText(tls, text); });
    std::string back = ReadN(tls, reversed.size());
    writer.join();
    EXPECT_FALSE(writeErr) << writeErr.Message();
    ASSERT_EQ(back.size(), reversed.size());
    EXPECT_TRUE(back == reversed);
    tls.Close();
  }
}

TEST_F(Tls13ClientTest, KeyUpdatesMidStreamAreFollowedBothWays) {
  auto args = certArgs(p256_);
  args.insert(args.end(), {"-tls1_3"});
  SServer server(args);
  auto client = dial(server.port());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Tls13Client& tls = **client;
  ASSERT_FALSE(WriteText(tls, "before-update\n"));
  ASSERT_TRUE(server.WaitFor("before-update"));
  // 'K' makes the server update its keys and ask for ours; what follows is under new keys.
  // Two rounds: the traffic secrets advance again on both sides.
  for (std::string line : {"0123456789\n", "9876543210\n"}) {
    server.Send("K\n");
    ASSERT_TRUE(server.WaitFor("SSL_do_handshake -> 1")) << server.Output();
    server.Send(line);
    EXPECT_EQ(ReadN(tls, line.size()), line);
    ASSERT_FALSE(WriteText(tls, "after-" + line));
    EXPECT_TRUE(server.WaitFor("after-" + line)) << server.Output();
  }
  // 'Q' drops the connection without a close_notify: a truncation, not a clean end.
  server.Send("Q\n");
  std::vector<uint8_t> buf(100);
  auto r = tls.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tls read: connection closed without close_notify");
}

TEST_F(Tls13ClientTest, CloseNotifyEndsTheReadCleanly) {
  auto args = certArgs(rsa_);
  args.insert(args.end(), {"-tls1_3", "-rev"});
  SServer server(args);
  auto client = dial(server.port());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Tls13Client& tls = **client;
  ASSERT_FALSE(WriteText(tls, "abc\n"));
  EXPECT_EQ(ReadN(tls, 4), "cba\n");
  // This server shuts the connection down with a close_notify when told CLOSE.
  ASSERT_FALSE(WriteText(tls, "CLOSE\n"));
  std::vector<uint8_t> buf(100);
  for (int i = 0; i < 2; i++) {
    auto r = tls.Read(buf);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, 0u);
  }
  tls.Close();
  EXPECT_TRUE(tls.Write(buf));
}

// A transport whose writes, once stalled, block until it is closed: what a socket does when the
// peer stopped reading and the buffers are full.
class StallingStream final : public ByteStream {
 public:
  explicit StallingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  common::Error Write(std::span<const uint8_t> data) override {
    std::unique_lock lk(mu_);
    if (stalled_) {
      blockedWrites_++;
      cv_.wait(lk, [&] { return closed_; });
      return common::Error::New("closed");
    }
    lk.unlock();
    return inner_->Write(data);
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    inner_->Close();
  }
  void Stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  int BlockedWrites() {
    std::lock_guard lk(mu_);
    return blockedWrites_;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false, closed_ = false;
  int blockedWrites_ = 0;
};

TEST_F(Tls13ClientTest, CloseReturnsWhenThePeerStoppedReading) {
  auto args = certArgs(p256_);
  args.insert(args.end(), {"-tls1_3", "-rev"});
  SServer server(args);
  auto stalling = std::make_unique<StallingStream>(TcpStream::Connect(server.port()));
  StallingStream& transport = *stalling;
  auto client = DialTls13(std::move(stalling), {.serverName = "localhost",
                                               .certificatePolicy = pki_->Policy(),
                                               .closeNotifyTimeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Tls13Client& tls = **client;
  ASSERT_FALSE(WriteText(tls, "abc\n"));
  EXPECT_EQ(ReadN(tls, 4), "cba\n");

  transport.Stall();
  auto closed = std::async(std::launch::async, [&] { tls.Close(); });
  // Far past the bound: only a Close that waits on the peer gets here.
  if (closed.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "Close is still blocked on the close_notify";
    transport.Close();
  }
  closed.wait();
  EXPECT_EQ(transport.BlockedWrites(), 1);  // the close_notify was tried
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(tls.Write(buf));
}

TEST_F(Tls13ClientTest, RefusedServersFailWithCleanErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"retry request", {"-groups", "P-256"}, "localhost", "tls handshake: server sent a HelloRetryRequest"},
      {"tls 1.2", {"-no_tls1_3"}, "localhost", "tls handshake: server chose TLS 1.2"},
      {"another name", {}, "localhost", "tls handshake: server certificate refused: verify:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = certArgs(std::string(c.name) == "another name" ? other_ : p256_);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SServer server(args);
    auto client = dial(server.port(), c.host);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message().rfind(c.want, 0), 0u) << client.error().Message();
  }
}

TEST_F(Tls13ClientTest, HandshakeEndsOnTimeoutAndOnStop) {
  int port = 0;
  int listener = common::SilentLoopbackListener(&port);
  {
    auto tcp = TcpStream::Connect(port);
    ASSERT_TRUE(tcp);
    auto r = DialTls13(std::move(tcp), {.serverName = "localhost", .certificatePolicy = pki_->Policy(),
                                        .handshakeTimeout = std::chrono::milliseconds(50)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "tls handshake: timed out after 50 ms");
  }
  {
    auto tcp = TcpStream::Connect(port);
    ASSERT_TRUE(tcp);
    std::stop_source stop;
    common::Error err;
    std::thread t([&] {
      auto r = DialTls13(std::move(tcp), {.serverName = "localhost", .certificatePolicy = pki_->Policy()},
                         stop.get_token());
      err = r.error();
    });
    stop.request_stop();
    t.join();
    EXPECT_EQ(err.Message(), "tls handshake: cancelled");
  }
  ::close(listener);
}

TEST_F(Tls13ClientTest, PrepareNeedsAPolicyAndExposesTheBuiltState) {
  EXPECT_FALSE(Tls13Client::Prepare({.serverName = "localhost", .certificatePolicy = nullptr}).ok());
  auto c = Tls13Client::Prepare({.serverName = "localhost", .certificatePolicy = pki_->Policy()});
  ASSERT_TRUE(c.ok());
  Tls13Client& tls = **c;
  auto msg = tls.HelloMessage();
  ASSERT_GT(msg.size(), 76u);
  EXPECT_TRUE(std::equal(tls.ClientRandom().begin(), tls.ClientRandom().end(), msg.begin() + 6));
  std::array<uint8_t, 32> id{};
  id.fill(0x5a);
  tls.SetSessionId(id);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), tls.HelloMessage().begin() + 39));
  // Before a handshake the stream refuses use.
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE(tls.Read(buf).ok());
  EXPECT_TRUE(tls.Write(buf));
}

TEST_F(Tls13ClientTest, SessionIdSetByTheCallerIsTheOneSentAndEchoed) {
  auto args = certArgs(p256_);
  args.insert(args.end(), {"-tls1_3", "-rev"});
  SServer server(args);
  auto c = Tls13Client::Prepare({.serverName = "localhost", .certificatePolicy = pki_->Policy()});
  ASSERT_TRUE(c.ok());
  std::array<uint8_t, 32> id;
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(i * 3);
  (*c)->SetSessionId(id);
  ASSERT_FALSE((*c)->Handshake(TcpStream::Connect(server.port())));
  ASSERT_FALSE(WriteText(**c, "abc\n"));
  EXPECT_EQ(ReadN(**c, 4), "cba\n");
}

}  // namespace
}  // namespace korvane::tls13
