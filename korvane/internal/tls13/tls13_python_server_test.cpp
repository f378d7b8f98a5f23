// Against our python TLS 1.3 test server (testdata/tls13_server.py), which takes the
// X25519MLKEM768 share and misbehaves on request.
#include <gtest/gtest.h>

#include "korvane/internal/tls13/tcp_stream_testing.h"
#include "korvane/internal/tls13/tls13_client.h"
#include "korvane/internal/tls13/tls_server_testing.h"

namespace korvane::tls13 {
namespace {

using testutil::PyTlsServer;
using testutil::ReadN;
using testutil::TcpStream;
using testutil::WriteText;

struct Dialed {
  common::Result<std::unique_ptr<Tls13Client>> client = common::Error::New("not dialed");
  std::vector<std::vector<uint8_t>> chain;
};

Dialed dial(PyTlsServer& server) {
  Dialed d;
  auto* chain = &d.chain;
  Tls13Options opts{.serverName = "localhost",
                    .certificatePolicy = [chain](const std::vector<std::vector<uint8_t>>& c, const std::string& host) {
                      *chain = c;
                      return host == "localhost" ? common::Error() : common::Error::New("wrong host");
                    }};
  d.client = DialTls13(TcpStream::Connect(server.port()), std::move(opts));
  return d;
}

TEST(Tls13PythonServer, HybridShareAndRecordsOfEverySuiteBothWays) {
  struct Case {
    const char* suite;
    const char* group;
    const char* cert;
    const char* maxRecord;
    uint16_t wantSuite, wantGroup;
  };
  const Case cases[] = {
      {"1301", "11ec", "p256", "16384", 0x1301, 0x11ec},
      {"1302", "11ec", "rsa", "16384", 0x1302, 0x11ec},
      {"1303", "11ec", "ed25519", "16384", 0x1303, 0x11ec},
      {"1302", "11ec", "p256", "700", 0x1302, 0x11ec},  // small records: messages split across them
      {"1303", "001d", "p256", "16384", 0x1303, 0x001d},
  };
  std::string payload;
  for (int i = 0; payload.size() < 200000; i++) payload += std::to_string(i * 31337) + ",";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " " + c.group + " " + c.cert);
    PyTlsServer server({"--suite", c.suite, "--group", c.group, "--cert", c.cert, "--max-record", c.maxRecord});
    Dialed d = dial(server);
    ASSERT_TRUE(d.client.ok()) << d.client.error().Message() << "\n" << server.Output();
    Tls13Client& tls = **d.client;
    EXPECT_EQ(tls.CipherSuiteId(), c.wantSuite);
    EXPECT_EQ(tls.GroupId(), c.wantGroup);
    EXPECT_EQ(tls.NegotiatedProtocol(), "h2");
    ASSERT_EQ(d.chain.size(), 1u);
    ASSERT_TRUE(server.WaitFor("HANDSHAKE DONE"));
    // Writes of several sizes, each echoed record by record.
    for (size_t size : {size_t{1}, size_t{16384}, size_t{16385}, payload.size()}) {
      ASSERT_FALSE(tls.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), size)));
      std::string back = ReadN(tls, size);
      ASSERT_EQ(back.size(), size);
      EXPECT_TRUE(back == payload.substr(0, size));
    }
    // Our close_notify is answered with the server's, read as the end.
    tls.Close();
    EXPECT_TRUE(server.WaitFor("CLOSED")) << server.Output();
  }
}

TEST(Tls13PythonServer, CompressedCertificateInflatesToItsStatedSize) {
  PyTlsServer server({"--compress", "--cert", "rsa"});
  Dialed d = dial(server);
  ASSERT_TRUE(d.client.ok()) << d.client.error().Message() << "\n" << server.Output();
  ASSERT_EQ(d.chain.size(), 1u);
  EXPECT_GT(d.chain[0].size(), 500u);
}

TEST(Tls13PythonServer, EveryAllowedSignatureSchemeVerifies) {
  const std::vector<std::string> cases[] = {
      {"--cert", "p256", "--scheme", "0403"}, {"--cert", "p384", "--scheme", "0503"},
      {"--cert", "rsa", "--scheme", "0804"},  {"--cert", "rsa", "--scheme", "0805"},
      {"--cert", "rsa", "--scheme", "0806"},  {"--cert", "ed25519", "--scheme", "0807"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[3]);
    PyTlsServer server(args);
    Dialed d = dial(server);
    EXPECT_TRUE(d.client.ok()) << d.client.error().Message() << "\n" << server.Output();
  }
}

TEST(Tls13PythonServer, RefusedAnswersFailWithCleanErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--cert", "rsa", "--scheme", "0401"}, "server signed with scheme 0x0401, which is not allowed in TLS 1.3"},
      {{"--cert", "p256", "--claim-scheme", "0503"}, "signature scheme 0x0503 does not fit the certificate's curve"},
      {{"--cert", "rsa", "--claim-scheme", "0807"}, "signature scheme 0x0807 does not fit the certificate's key"},
      {{"--cert", "p256", "--claim-scheme", "0603"}, "server signed with scheme 0x0603, which is not allowed in TLS 1.3"},
      {{"--corrupt-signature"}, "the server's CertificateVerify signature does not verify"},
      {{"--bad-finished"}, "server Finished does not verify"},
      {{"--alps"}, "server negotiated ALPS, which this client does not speak"},
      {{"--bad-echo"}, "server did not echo the session id"},
      {{"--send-suite", "1304"}, "server chose cipher suite 0x1304, which was not offered for TLS 1.3"},
      {{"--send-suite", "c02f"}, "server chose cipher suite 0xc02f, which was not offered for TLS 1.3"},
      {{"--group", "001d", "--send-group", "0017"}, "server chose group 0x0017, for which no key share was offered"},
      {{"--group", "001d", "--send-group", "11ec"}, "key share of 32 bytes for group 0x11ec"},
      // A wrong hybrid share gives other keys: the first protected record fails to open.
      {{"--mangle-share"}, "bad record mac"},
      {{"--compress", "--misstate-length", "1"}, "compressed certificate does not inflate to its stated"},
      {{"--compress", "--misstate-length", "-1"}, "compressed certificate does not inflate to its stated"},
      {{"--compress", "--misstate-length", "1048576"}, "bytes uncompressed is over the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    PyTlsServer server(c.args);
    Dialed d = dial(server);
    ASSERT_FALSE(d.client.ok()) << server.Output();
    EXPECT_NE(d.client.error().Message().find(c.want), std::string::npos) << d.client.error().Message();
    EXPECT_EQ(d.client.error().Message().rfind("tls handshake: ", 0), 0u);
  }
}

}  // namespace
}  // namespace korvane::tls13
