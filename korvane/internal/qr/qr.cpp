/*
 * Turns connection settings into QR codes for the terminal or a PNG image. QRText joins each
 * address and its token into a payload, Encode makes a grid of modules from it and RenderText
 * draws the grid; RenderPNG draws the same grid as pixels. SIGUSR1 asks for a reprint: the handler
 * only puts a byte in a pipe, and a detached thread reads it and prints outside signal context.
 */
#include "korvane/internal/qr/qr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <png.h>
#include <qrencode.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/log.h"
#include "common/thread.h"

namespace korvane::qr {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string getLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in the last four bytes, already in
      // network order.
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

common::Result<std::string> normalizePublicHubURL(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) return common::Error::New("empty url");
  // A reference may lack a scheme, so "//host" parses, and so does a bare name, as a path; the
  // authority check below turns the bare name away.
  auto u = boost::urls::parse_uri_reference(s);
  if (!u) return common::Errorf("parse url: {}", u.error().message());
  if (!u->has_authority() || u->encoded_host_and_port().empty()) return common::Error::New("missing host");
  std::string scheme = lower(std::string(u->scheme()));
  if (scheme.empty() || scheme == "wss") {
    scheme = "https";
  } else if (scheme == "ws") {
    scheme = "http";
  }
  std::string host = u->host_address();
  if (host.empty()) return common::Error::New("missing hostname");
  std::string out = scheme + "://" + host;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string buildRemoteQRURL(std::string_view tunnelURL, std::string_view appURL, std::string_view userID) {
  // The tunnel decides whether there is a remote address at all; an app URL only replaces it as
  // the source of scheme and host.
  if (tunnelURL.empty()) return "";
  auto u = boost::urls::parse_uri_reference(appURL.empty() ? tunnelURL : appURL);
  if (!u) return "";
  std::string scheme = lower(std::string(u->scheme())) == "ws" ? "ws" : "wss";
  std::string host = u->host_address();
  // A URL with no host (a bare name parses as a path) gives the phone nothing to dial.
  if (host.empty()) return "";
  // host_address gives an IPv6 address without brackets, so ::1 has to become [::1] again to stand
  // in a URL.
  if (u->host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  return fmt::format("{}://{}/ws/{}", scheme, host, userID.empty() ? std::string_view("default") : userID);
}

std::string localPayload(std::string_view ip, int port, std::string_view token) {
  return fmt::format("ws://{}:{}/ws|{}", ip, port, token);
}

std::string remotePayload(std::string_view remoteURL, std::string_view hubToken) {
  return fmt::format("{}|{}", remoteURL, hubToken);
}

common::Result<Code> Encode(std::string_view payload) {
  std::string text(payload);
  // Cleared so that a value found after a failure comes from this call; if it is still 0, EINVAL
  // is reported.
  errno = 0;
  // QRcode_encodeString stops at the first NUL, so text holding one goes through the call that
  // takes a length.
  QRcode* q = text.find('\0') == std::string::npos
                  ? QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                  : QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                      0, QR_ECLEVEL_M);
  if (q == nullptr) {
    int err = errno;
    if (err == ERANGE) return common::Error::New("content too long to encode");
    return common::Errorf("encode: {}", common::fs::ErrnoMessage(err == 0 ? EINVAL : err));
  }
  Code c;
  c.size = q->width + 2 * kQuietZone;
  c.dark.assign(static_cast<size_t>(c.size) * c.size, false);
  for (int y = 0; y < q->width; ++y) {
    for (int x = 0; x < q->width; ++x) {
      // Only the low bit of a libqrencode byte is the colour. In a 21-module symbol c.size is 29,
      // and module (0, 0) lands at (4, 4), index 4 * 29 + 4 = 120.
      if (q->data[y * q->width + x] & 1) c.dark[static_cast<size_t>(y + kQuietZone) * c.size + x + kQuietZone] = true;
    }
  }
  QRcode_free(q);
  return c;
}

std::string RenderText(const Code& code) {
  std::string out;
  out.reserve(static_cast<size_t>(code.size) * (code.size / 2 + 1) * 3 + code.size);
  int y = 0;
  for (; y + 1 < code.size; y += 2) {
    for (int x = 0; x < code.size; ++x) {
      bool up = code.at(x, y), down = code.at(x, y + 1);
      if (!up && !down) {
        out += "\u2588";
      } else if (up && down) {
        out += ' ';
      } else if (!up) {
        out += "\u2580";
      } else {
        out += "\u2584";
      }
    }
    out += '\n';
  }
  // QR widths are odd and the quiet zone adds 8, so one row is left over: y = 28 at size 29. It
  // takes the upper half of its line.
  if (y < code.size) {
    for (int x = 0; x < code.size; ++x) out += code.at(x, y) ? " " : "\u2580";
    out += '\n';
  }
  return out;
}

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

}  // namespace

common::Result<std::string> RenderPNG(const Code& code, int pixels) {
  // Keeps scale at 1 or more and the division below away from zero.
  if (code.size <= 0 || pixels < code.size) return common::Error::New("image too small for the code");
  // For size 29 and 256 pixels, scale is 8 and offset is (256 - 232) / 2 = 12; the remainder
  // becomes extra white margin.
  const int scale = pixels / code.size;
  const int offset = (pixels - scale * code.size) / 2;
  // One bit per pixel, 1 = white.
  const size_t stride = (static_cast<size_t>(pixels) + 7) / 8;
  std::vector<unsigned char> rows(stride * pixels, 0xff);
  for (int my = 0; my < code.size; ++my) {
    unsigned char* first = &rows[(offset + static_cast<size_t>(my) * scale) * stride];
    for (int mx = 0; mx < code.size; ++mx) {
      if (!code.at(mx, my)) continue;
      for (int px = offset + mx * scale, end = px + scale; px < end; ++px) {
        // The leftmost pixel is the high bit: px 12 is in byte 1 under the mask 0x80 >> 4 = 0x08,
        // and clearing it gives black.
        first[px / 8] &= static_cast<unsigned char>(~(0x80 >> (px % 8)));
      }
    }
    for (int r = 1; r < scale; ++r) std::memcpy(first + r * stride, first, stride);
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return common::Error::New("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return common::Error::New("png: cannot create writer");
  }
  std::vector<png_bytep> ptrs(pixels);
  for (int i = 0; i < pixels; ++i) ptrs[i] = &rows[static_cast<size_t>(i) * stride];
  // libpng reports a write error by jumping back here. The vectors and the output string are built
  // before this point, so the jump skips no destructor of theirs.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return common::Error::New("png: write failed");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, pixels, pixels, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, ptrs.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string QRText(const ConnectionValues& v, const std::string& localIP) {
  // Without a local address the remote code is left out as well.
  if (localIP.empty()) return "Unable to determine local IP address\n";
  std::vector<std::pair<const char*, std::string>> payloads = {{"Local", localPayload(localIP, v.port, v.token)}};
  if (!v.tunnelURL.empty() && !v.hubToken.empty()) {
    std::string remote = buildRemoteQRURL(v.tunnelURL, v.appURL, v.userID);
    if (!remote.empty()) payloads.emplace_back("Remote", remotePayload(remote, v.hubToken));
  }
  std::string out;
  for (const auto& [label, payload] : payloads) {
    auto code = Encode(payload);
    if (!code.ok()) {
      // A payload that cannot be encoded loses its own block only; the loop goes on to the next.
      common::Logf("failed to generate QR for {}: {}", label, code.error());
      continue;
    }
    out += fmt::format("\n[{}] Scan QR code to connect:\n", label);
    out += RenderText(*code);
    out += '\n';
    out += fmt::format("URL: {}\n", payload);
  }
  out += '\n';
  return out;
}

void printQRCode(const ConnectionValues& v) {
  std::string text = QRText(v, getLocalIP());
  // One write, so a print from the signal task and one from start-up do not mix lines.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

std::atomic<int> signalWriteFd{-1};
// A plain int is enough: it is written inside call_once, and the reader thread starts after
// InstallQRSignal has returned.
int signalReadFd = -1;
std::once_flag installOnce;

void onSignal(int) {
  // write can change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = signalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 1;
    // A full pipe already holds a pending print.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void InstallQRSignal() {
  // A failed pipe counts as the one run: it is not tried again, signalReadFd stays -1 and SIGUSR1
  // keeps its earlier action.
  std::call_once(installOnce, [] {
    int fds[2];
    // Non-blocking at both ends: the handler must not hang on a full pipe, and the reader's drain
    // loop ends when the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      common::Logf("qr signal: pipe: {}", common::fs::ErrnoMessage(errno));
      return;
    }
    signalReadFd = fds[0];
    signalWriteFd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
  });
}

void handleQRSignals(ConnectionValues v, std::function<void(const ConnectionValues&)> print) {
  InstallQRSignal();
  if (signalReadFd < 0) return;
  if (!print) print = printQRCode;
  std::thread([v = std::move(v), print = std::move(print)] {
    common::SetThreadName("qr-signal");
    for (;;) {
      pollfd p{signalReadFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        // poll is not restarted after a signal even with SA_RESTART, so EINTR is an ordinary
        // result here.
        if (errno == EINTR) continue;
        return;
      }
      // Every signal that arrived since the last print is one pending print.
      char buf[64];
      bool any = false;
      for (ssize_t n; (n = ::read(signalReadFd, buf, sizeof buf)) > 0;) any = true;
      // The pipe is emptied before the print, so a signal that comes during it leaves a byte that
      // wakes the next poll at once.
      if (any) print(v);
    }
  }).detach();
}

}  // namespace korvane::qr
