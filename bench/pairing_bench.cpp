// Pairing and downloads: /qr.png beside bare libqrencode plus libpng on the same payload, and
// /apk of 50 MiB beside a raw loopback send of the same bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/median_reporter.h"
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

// What a program would write with the two libraries alone: encode, draw 256 x 256 grey pixels,
// write the PNG.
std::string barePNG(const std::string& payload) {
  QRcode* q = QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  const int size = q->width + 8, scale = 256 / size, off = (256 - scale * size) / 2;
  std::vector<unsigned char> img(256 * 256, 0xff);
  for (int y = 0; y < q->width; ++y) {
    for (int x = 0; x < q->width; ++x) {
      if (!(q->data[y * q->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        std::memset(&img[(off + (y + 4) * scale + dy) * 256 + off + (x + 4) * scale], 0, scale);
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
  png_set_IHDR(png, info, 256, 256, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(256);
  for (int i = 0; i < 256; ++i) rows[i] = &img[i * 256];
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_BareQRPNG(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(barePNG(kPayload));
}
BENCHMARK(BM_BareQRPNG)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_QRPNGEndpoint(benchmark::State& state) {
  korvane::qr::ConnectionValues v{7374, kToken, "", "", "", ""};
  net::Request req;
  req.method = "GET";
  req.path = "/qr.png";
  req.rawQuery = "type=local";
  req.headers.push_back({"Authorization", "Bearer " + kToken});
  auto ip = [] { return std::string("192.168.1.23"); };
  for (auto _ : state) {
    auto r = korvane::cmd::qrPNGHandler(v, ip, req);
    if (r.status != 200) state.SkipWithError("qr.png failed");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_QRPNGEndpoint)->Repetitions(5)->ReportAggregatesOnly(true);

// Reads everything from fd until the peer closes; the byte count.
size_t drain(int fd) {
  static thread_local std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
  return total;
}

void BM_RawLoopbackSend(benchmark::State& state) {
  std::string data(kAPKBytes, 'a');
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 8);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  for (auto _ : state) {
    std::thread sender([&] {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      for (size_t off = 0; off < data.size();) {
        ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
    int fd = common::DialLoopback(ntohs(a.sin_port));
    size_t got = drain(fd);
    ::close(fd);
    sender.join();
    if (got != kAPKBytes) state.SkipWithError("short read");
  }
  ::close(l);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAPKBytes));
}
BENCHMARK(BM_RawLoopbackSend)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_APKEndpoint(benchmark::State& state) {
  std::string dir = "/tmp/korv-apk-bench-" + std::to_string(::getpid());
  (void)common::fs::MkdirAll(dir, 0700);
  std::string path = dir + "/korvimo.apk";
  (void)common::fs::WriteFileAtomic(path, std::string(kAPKBytes, 'a'), 0644);
  std::vector<std::string> cands{path};
  net::HttpServer http;
  http.Handle("/apk", [&](const net::Request& r) { return korvane::cmd::apkHandler(cands, kToken, r); });
  (void)http.Listen("127.0.0.1:0");
  std::thread serving([&] { (void)http.Serve(); });
  const std::string req = "GET /apk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                          "\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    int fd = common::DialLoopback(http.Port());
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    size_t got = drain(fd);
    ::close(fd);
    if (got < kAPKBytes) state.SkipWithError("short read");
  }
  http.Shutdown();
  serving.join();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAPKBytes));
}
BENCHMARK(BM_APKEndpoint)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double bare = rep.medians["BM_BareQRPNG"], qr = rep.medians["BM_QRPNGEndpoint"];
  double raw = rep.medians["BM_RawLoopbackSend"], apk = rep.medians["BM_APKEndpoint"];
  std::printf("/qr.png: %.2fx the time of bare libqrencode plus libpng (target <= 1.5)\n", bare > 0 ? qr / bare : 0);
  std::printf("/apk 50 MiB: %.2fx the speed of a raw loopback send (target >= 0.8)\n", apk > 0 ? raw / apk : 0);
  benchmark::Shutdown();
}
