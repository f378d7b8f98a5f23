// Pairing and downloads: /qr.png beside bare libqrencode plus libpng drawing the same image of
// the same payload, and /apk of 50 MiB beside a raw loopback send of the same bytes; each
// round alternates with its baseline and the figures are the ratios of the medians.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/alternate.h"
#include "bench/latency.h"
#include "common/fsutil.h"
#include "common/loopback_testing.h"
#include "common/net/http.h"
#include "common/raw_http_testing.h"
#include "korvane/cmd/korvane/pairing_endpoints.h"

namespace {

namespace net = common::net;
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kPayload = "ws://192.168.1.23:7374/ws|" + kToken;
constexpr size_t kAPKBytes = 50u << 20;

void pngAppend(png_structp p, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
}
void pngNoFlush(png_structp) {}

// What a program would write with the two libraries alone: encode, draw the same 256 x 256
// one-bit image (quiet zone 4, whole-pixel modules, centred), write the PNG.
std::string barePNG(const std::string& payload) {
  QRcode* q = QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  const int size = q->width + 8, scale = 256 / size, off = (256 - scale * size) / 2;
  constexpr int kStride = 256 / 8;
  std::vector<unsigned char> img(256 * kStride, 0xff);
  for (int y = 0; y < q->width; ++y) {
    for (int x = 0; x < q->width; ++x) {
      if (!(q->data[y * q->width + x] & 1)) continue;
      for (int py = off + (y + 4) * scale; py < off + (y + 5) * scale; ++py) {
        for (int px = off + (x + 4) * scale; px < off + (x + 5) * scale; ++px) {
          img[py * kStride + px / 8] &= static_cast<unsigned char>(~(0x80 >> (px % 8)));
        }
      }
    }
  }
  QRcode_free(q);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, pngAppend, pngNoFlush);
  png_set_IHDR(png, info, 256, 256, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(256);
  for (int i = 0; i < 256; ++i) rows[i] = &img[i * kStride];
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Pair gQR, gAPK;

void BM_QRPNGBesideBare(benchmark::State& state) {
  korvane::qr::ConnectionValues v{7374, kToken, "", "", "", ""};
  net::Request req;
  req.method = "GET";
  req.path = "/qr.png";
  req.rawQuery = "type=local";
  req.headers.push_back({"Authorization", "Bearer " + kToken});
  auto ip = [] { return std::string("192.168.1.23"); };
  // Like for like: the endpoint must draw the very image the baseline does.
  if (korvane::cmd::qrPNGHandler(v, ip, req).body != barePNG(kPayload)) {
    state.SkipWithError("qr.png is not the baseline's image");
    return;
  }
  AlternateTimed(
      state, gQR, [] { return !barePNG(kPayload).empty(); },
      [&] {
        auto r = korvane::cmd::qrPNGHandler(v, ip, req);
        benchmark::DoNotOptimize(r.body);
        return r.status == 200;
      });
}
BENCHMARK(BM_QRPNGBesideBare)->MinTime(2);

// Reads everything from fd until the peer closes; the byte count.
size_t drain(int fd) {
  static thread_local std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
  return total;
}

// The baseline sends the bytes from memory on a plain loopback connection; ours is a GET /apk
// through the gateway's HTTP server, of a file of the same bytes.
void BM_APKBesideRawSend(benchmark::State& state) {
  std::string data(kAPKBytes, 'a');
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 8);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sender([&] {
    for (int c; (c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      for (size_t off = 0; off < data.size();) {
        ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  });

  std::string dir = "/tmp/korv-apk-bench-" + std::to_string(::getpid());
  (void)common::fs::MkdirAll(dir, 0700);
  std::string path = dir + "/korvimo.apk";
  (void)common::fs::WriteFileAtomic(path, data, 0644);
  std::vector<std::string> cands{path};
  net::HttpServer http;
  http.Handle("/apk", [&](const net::Request& r) { return korvane::cmd::apkHandler(cands, kToken, r); });
  (void)http.Listen("127.0.0.1:0");
  std::thread serving([&] { (void)http.Serve(); });
  const std::string req = "GET /apk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                          "\r\nConnection: close\r\n\r\n";
  AlternateTimed(
      state, gAPK,
      [&] {
        int fd = common::DialLoopback(ntohs(a.sin_port));
        size_t got = drain(fd);
        ::close(fd);
        return got == kAPKBytes;
      },
      [&] {
        int fd = common::DialLoopback(http.Port());
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        size_t got = drain(fd);
        ::close(fd);
        return got > kAPKBytes;  // the head, then every byte
      });
  http.Shutdown();
  serving.join();
  ::shutdown(l, SHUT_RDWR);
  ::close(l);
  sender.join();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kAPKBytes));
}
BENCHMARK(BM_APKBesideRawSend)->Iterations(40)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("/qr.png: median %.3f ms, bare libqrencode plus libpng %.3f ms: %.2fx the time (target <= 1.5)\n",
              Percentile(gQR.ours, 0.5), Percentile(gQR.base, 0.5), gQR.ratio());
  double apk = gAPK.ratio();
  std::printf("/apk 50 MiB: median %.1f ms, raw loopback send %.1f ms: %.2fx the speed (target >= 0.8)\n",
              Percentile(gAPK.ours, 0.5), Percentile(gAPK.base, 0.5), apk > 0 ? 1 / apk : 0);
  benchmark::Shutdown();
}
