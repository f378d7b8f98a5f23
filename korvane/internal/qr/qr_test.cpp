/*
 * Checks the URL rules by table, then the codes by reading them back with a scanner, both from the
 * PNG and from the printed half blocks redrawn as an image. That way a wrong offset, colour or
 * half block shows up as a payload that no longer matches. The signal test raises real SIGUSR1s in
 * its own process and holds the first print open to see how later signals merge.
 */
#include "korvane/internal/qr/qr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "korvane/internal/qr/qr_testing.h"

namespace korvane::qr {
namespace {

TEST(NormalizePublicHubURL, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"  wss://user:pw@hub.example.com:8443/path/x?q=1#frag  ", "https://hub.example.com", ""},
      {"ws://hub.example.com", "http://hub.example.com", ""},
      {"WSS://Hub.example.com/", "https://Hub.example.com", ""},
      {"https://hub.example.com/", "https://hub.example.com", ""},
      {"http://127.0.0.1:9/x", "http://127.0.0.1", ""},
      {"//hub.example.com:8443/x", "https://hub.example.com", ""},
      {"ftp://hub.example.com", "ftp://hub.example.com", ""},
      {"https://[::1]:8443/", "https://::1", ""},
      {"hub.example.com", "", "missing host"},
      {"hub.example.com:8443", "", "missing host"},
      {"https://:8443/", "", "missing hostname"},
      {"", "", "empty url"},
      {" \t ", "", "empty url"},
      {"http://a b/", "", "parse url: "},
  };
  for (const auto& c : cases) {
    auto r = normalizePublicHubURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      // rfind from position 0 is a prefix match, so the "parse url: " row leaves the library's own
      // wording open.
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << c.in << ": " << r.error().Message();
    }
  }
}

// The rows fix which input wins: an app URL beats the tunnel, an empty tunnel gives "" whatever
// the app URL is, and an app URL that does not parse gives "" too, with no fall back to the
// tunnel. An http source still yields wss.
TEST(BuildRemoteQRURL, Table) {
  struct Case {
    std::string tunnel, app, user, want;
  } cases[] = {
      {"https://hub.example.com", "", "", "wss://hub.example.com/ws/default"},
      {"https://hub.example.com", "ws://app.example.com:9000", "u-7", "ws://app.example.com/ws/u-7"},
      {"", "https://app.example.com", "u", ""},
      {"http://hub.example.com:80/x", "", "u", "wss://hub.example.com/ws/u"},
      {"wss://hub.example.com", "", "a b", "wss://hub.example.com/ws/a b"},
      {"ws://hub.example.com:81", "", "", "ws://hub.example.com/ws/default"},
      {"https://hub.example.com", "http://a b", "", ""},
      {"hub.example.com", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildRemoteQRURL(c.tunnel, c.app, c.user), c.want) << c.tunnel << " | " << c.app;
  }
}

TEST(Payloads, Formats) {
  EXPECT_EQ(localPayload("192.168.1.5", 7374, "tok"), "ws://192.168.1.5:7374/ws|tok");
  // An empty token keeps the bar, so the payload has the same two-part shape.
  EXPECT_EQ(remotePayload("wss://h/ws/default", ""), "wss://h/ws/default|");
}

// The PNG's width and height from its header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // Width and height sit at offsets 16 and 20, after the signature and the header chunk's length
  // and type, so 24 bytes are needed. The first byte is not a letter, hence the compare from 1.
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  uint32_t w, h;
  std::memcpy(&w, png.data() + 16, 4);
  std::memcpy(&h, png.data() + 20, 4);
  // PNG stores integers big-endian, which is network order.
  return {ntohl(w), ntohl(h)};
}

TEST(Encode, PNGAndTextReadBack) {
  // The lengths differ on purpose to the drawing: the second payload is 233 bytes and needs a
  // larger symbol, so it gets fewer pixels per module in the same 256.
  const std::string payloads[] = {
      "ws://192.168.1.5:7374/ws|0123456789abcdef0123456789abcdef",
      "wss://hub.example.com/ws/default|" + std::string(200, 'x'),
      "ws://10.0.0.1:1/ws|",
  };
  for (const auto& p : payloads) {
    auto code = Encode(p);
    ASSERT_TRUE(code.ok()) << code.error().Message();
    // The quiet zone is light on every side.
    for (int i = 0; i < code->size; ++i) {
      for (int q = 0; q < kQuietZone; ++q) {
        ASSERT_FALSE(code->at(i, q) || code->at(q, i) || code->at(i, code->size - 1 - q) || code->at(code->size - 1 - q, i));
      }
    }
    auto png = RenderPNG(*code);
    ASSERT_TRUE(png.ok()) << png.error().Message();
    EXPECT_EQ(pngSize(*png), std::make_pair(256u, 256u));
    EXPECT_EQ(testutil::ScanPNG(*png), std::vector<std::string>{p});

    std::string text = RenderText(*code);
    std::vector<std::string> lines;
    // Each line is cut at its newline, so the final newline adds no empty entry to the count
    // below.
    for (size_t s = 0, nl; (nl = text.find('\n', s)) != std::string::npos; s = nl + 1) lines.push_back(text.substr(s, nl - s));
    EXPECT_EQ(lines.size(), static_cast<size_t>((code->size + 1) / 2));
    // Symbols have an odd side, so the last line holds the last quiet-zone row alone.
    std::string lastRow;
    for (int i = 0; i < code->size; ++i) lastRow += "\u2580";
    EXPECT_EQ(lines.back(), lastRow);
    // Redrawing the text as pixels tests the choice of half block: with upper and lower swapped,
    // the scan would not give the payload back.
    std::string path = testutil::TempFile(".pgm", testutil::TextToPGM(lines));
    EXPECT_EQ(testutil::ScanImageFile(path), std::vector<std::string>{p});
    ::unlink(path.c_str());
  }
}

TEST(Encode, SmallestVersionAtLevelM) {
  // Version 1 at level M holds 14 bytes; 15 need version 2.
  EXPECT_EQ(Encode(std::string(14, 'a'))->size, 21 + 2 * kQuietZone);
  EXPECT_EQ(Encode(std::string(15, 'a'))->size, 25 + 2 * kQuietZone);
  // 5000 bytes are more than the largest QR version holds at level M, so this takes the error
  // path.
  auto tooLong = Encode(std::string(5000, 'a'));
  EXPECT_FALSE(tooLong.ok());
}

TEST(QRText, LocalAndRemote) {
  ConnectionValues v{7374, "gwtoken", "https://hub.example.com", "hubtok", "", "u1"};
  std::string text = QRText(v, "10.1.2.3");
  EXPECT_EQ(text.rfind("\n[Local] Scan QR code to connect:\n", 0), 0u);
  // The blank line between the blocks comes from two newlines, one ending the URL line and one
  // opening the next label.
  EXPECT_NE(text.find("\nURL: ws://10.1.2.3:7374/ws|gwtoken\n\n[Remote] Scan QR code to connect:\n"), std::string::npos);
  const std::string tail = "\nURL: wss://hub.example.com/ws/u1|hubtok\n\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(testutil::ScanPrintedText(text),
            (std::vector<std::string>{"ws://10.1.2.3:7374/ws|gwtoken", "wss://hub.example.com/ws/u1|hubtok"}));

  // No remote code without a hub token, or without a host to reach.
  for (auto [tunnel, hubToken] : {std::pair{"https://hub.example.com", ""}, std::pair{"", "hubtok"},
                                  std::pair{"hub.example.com", "hubtok"}}) {
    ConnectionValues w{7374, "gwtoken", tunnel, hubToken, "", ""};
    EXPECT_EQ(QRText(w, "10.1.2.3").find("[Remote]"), std::string::npos) << tunnel;
  }
  // These values do have a tunnel and a hub token, yet the message is the whole text.
  EXPECT_EQ(QRText(v, ""), "Unable to determine local IP address\n");
}

TEST(QRText, UnencodablePayloadLogsAndGoesOn) {
  common::LogCapture log;
  // Only the hub token is oversized, so the remote payload fails while the local one still
  // encodes.
  ConnectionValues v{7374, "gwtoken", "https://hub.example.com", std::string(5000, 't'), "", ""};
  std::string text = QRText(v, "10.1.2.3");
  EXPECT_NE(text.find("[Local]"), std::string::npos);
  EXPECT_EQ(text.find("[Remote]"), std::string::npos);
  EXPECT_EQ(log.Count("failed to generate QR for Remote: "), 1u);
}

TEST(GetLocalIP, NonLoopbackIPv4OrNothing) {
  std::string ip = getLocalIP();
  // A machine with loopback alone has nothing to check, and "" is then the right answer.
  if (ip.empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
  in_addr a{};
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ntohl(a.s_addr) >> 24, 127u);
}

TEST(HandleQRSignals, SignalsDuringAPrintGiveOneMore) {
  std::mutex mu;
  std::condition_variable cv;
  int prints = 0;
  bool release = false;
  handleQRSignals(ConnectionValues{1, "t", "", "", "", ""}, [&](const ConnectionValues& v) {
    EXPECT_EQ(v.port, 1);
    std::unique_lock lock(mu);
    ++prints;
    cv.notify_all();
    // The first print waits here for release; later ones find prints above 1 and pass straight
    // through. Waiting gives up the mutex, so waitPrints can read the count meanwhile.
    cv.wait(lock, [&] { return release || prints > 1; });
  });
  auto waitPrints = [&](int n) {
    std::unique_lock lock(mu);
    // The time limit turns a lost signal into a failure instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return prints >= n; });
  };
  ::raise(SIGUSR1);
  // The pair below must come after the first print has begun; sooner, all three signals could be
  // drained together as one print.
  ASSERT_TRUE(waitPrints(1));
  // The first print is still running: these two make one pending print.
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  {
    // raise returns only after the handler has run, so both bytes are in the pipe before the first
    // print is let go.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitPrints(2));
  // A later signal is a print of its own; had the pair given two, this would make four.
  ::raise(SIGUSR1);
  ASSERT_TRUE(waitPrints(3));
  std::lock_guard lock(mu);
  // waitPrints is content with n or more, so the exact count needs its own check.
  EXPECT_EQ(prints, 3);
}

}  // namespace
}  // namespace korvane::qr
