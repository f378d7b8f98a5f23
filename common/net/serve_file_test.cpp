/*
 * Runs ServeFile behind an HttpServer on a loopback port and checks what a client receives, then
 * checks the date parser directly. The file has 50 known bytes and a fixed modification time, so
 * the expected slices, Content-Range values and dates can be written out exactly.
 */
#include "common/net/serve_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "common/net/http_client.h"
#include "common/raw_http_testing.h"
#include "common/temp_dir_testing.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;

// Gives an empty string for an absent header, so a case with an empty contentRange expects no
// Content-Range value. Names must match in case.
std::string header(const ClientResponse& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

TEST(ServeFile, RangesAndConditions) {
  std::string path = common::testing::ProcessTempDir().file("servefile.bin");
  std::string data = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 bytes
  ASSERT_FALSE(fs::WriteFileAtomic(path, data, 0644));
  const time_t mtime = 1700000000;
  // Set after the write, which would otherwise leave the current time on the file.
  utimbuf times{mtime, mtime};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);

  HttpServer http;
  // Opens the file for each request, because ServeFile takes over the descriptor it is given.
  http.Handle("/f", [&](const Request& req) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(fd.get(), &st);
    return ServeFile(std::move(fd), st, "application/x-test", req);
  });
  // Port 0 lets the system pick a free port; the requests below ask http.Port() for it.
  ASSERT_FALSE(http.Listen("127.0.0.1:0"));
  std::thread t([&] { (void)http.Serve(); });

  const std::string lastMod = HttpDate(mtime);
  EXPECT_EQ(lastMod, "Tue, 14 Nov 2023 22:13:20 GMT");
  // One set of request headers and the answer it must get. Times one second before `mtime` probe
  // the edge where a condition changes its outcome.
  struct Case {
    std::vector<Header> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{}, 200, data, ""},
      {{{"Range", "bytes=0-9"}}, 206, data.substr(0, 10), "bytes 0-9/50"},
      {{{"Range", "bytes=-5"}}, 206, data.substr(45), "bytes 45-49/50"},
      {{{"Range", "bytes=40-"}}, 206, data.substr(40), "bytes 40-49/50"},
      {{{"Range", "bytes=45-1000"}}, 206, data.substr(45), "bytes 45-49/50"},
      {{{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n", "bytes */50"},
      {{{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {{{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
      {{{"Range", "bytes=0-1,3-4"}}, 200, data, ""},
      {{{"If-Modified-Since", lastMod}}, 304, "", ""},
      {{{"If-Modified-Since", HttpDate(mtime - 1)}}, 200, data, ""},
      {{{"If-Modified-Since", "not a date"}}, 200, data, ""},
      {{{"If-Unmodified-Since", HttpDate(mtime - 1)}}, 412, "", ""},
      {{{"If-Unmodified-Since", lastMod}, {"Range", "bytes=0-0"}}, 206, "0", "bytes 0-0/50"},
      {{{"Range", "bytes=0-0"}, {"If-Range", lastMod}}, 206, "0", "bytes 0-0/50"},
      {{{"Range", "bytes=0-0"}, {"If-Range", HttpDate(mtime - 60)}}, 200, data, ""},
  };
  for (const auto& c : cases) {
    std::string what = c.headers.empty() ? "plain" : c.headers[0].name + ": " + c.headers[0].value;
    auto r = HttpGet(fmt::format("http://127.0.0.1:{}/f", http.Port()), GetOptions{30s, c.headers});
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->body, c.body) << what;
    EXPECT_EQ(header(*r, "Content-Range"), c.contentRange) << what;
    // The 412 and 416 answers are built as new responses without Last-Modified, so they are not
    // checked for it.
    if (c.status == 200 || c.status == 206 || c.status == 304) EXPECT_EQ(header(*r, "Last-Modified"), lastMod) << what;
    if (c.status == 200 || c.status == 206) EXPECT_EQ(header(*r, "Content-Type"), "application/x-test") << what;
    if (c.status == 416) EXPECT_EQ(header(*r, "X-Content-Type-Options"), "nosniff") << what;
  }
  std::string head = RawHTTP(http.Port(), "HEAD /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // HEAD still announces the full length, while an answer that ends at the blank line shows that
  // no body byte followed.
  EXPECT_NE(head.find("Content-Length: 50\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  // Comes before the join, since the thread ends only when Serve returns.
  http.Shutdown();
  t.join();
}

// The first three texts name the same instant in the three layouts. The third carries no zone and
// must still be read as UTC.
TEST(ParseHttpDate, Forms) {
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(ParseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(ParseHttpDate("Tue Nov 14 22:13:20 2023"), 1700000000);
  EXPECT_EQ(ParseHttpDate("2023-11-14"), std::nullopt);
}

}  // namespace
}  // namespace common::net
