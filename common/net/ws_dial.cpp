// The client side: a process-wide pool of I/O threads and the dial of ws:// URLs, bounded by
// its timeout and ended at once by its stop token.
#include <atomic>
#include <thread>

#include "common/case_fold.h"
#include "common/net/ws_conn.h"
#include "common/thread.h"

namespace common::net {
namespace detail {

asio::io_context& ClientIO() {
  // Lives for the process: client connections may outlive any one owner. Single-threaded
  // contexts taken in turn, for the same reason as the server's (see http_server_state.h).
  struct Pool {
    // The two initializers go with kClientIOThreads at 2: a larger constant would build the extra
    // contexts without the concurrency hint of 1, a smaller one would not compile.
    asio::io_context io[kClientIOThreads]{asio::io_context(1), asio::io_context(1)};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  };
  // Built once by the first caller, while others wait, and never deleted: the detached threads may
  // still be inside run() when statics are destroyed at exit.
  static auto* pool = [] {
    auto* p = new Pool();
    for (auto& c : p->io) {
      // The guard comes before the thread: run() on a context with no work returns at once, and
      // later connections would find no thread.
      p->guards.push_back(asio::make_work_guard(c));
      std::thread([&c] {
        SetThreadName("ws-client-io");
        c.run();
      }).detach();
    }
    return p;
  }();
  static std::atomic<unsigned> next{0};
  return pool->io[next.fetch_add(1, std::memory_order_relaxed) % kClientIOThreads];
}

}  // namespace detail

using namespace detail;

namespace {

// After a successful parse, host has no IPv6 brackets, port is not empty and target begins with a
// slash.
struct ParsedURL {
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedURL> parseWsURL(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return Errorf("unsupported URL {}", url);
  std::string_view rest = url.substr(scheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  ParsedURL u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Errorf("bad host in URL {}", url);
    u.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') u.port = std::string(hostport.substr(close + 2));
  } else {
    size_t colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(hostport.substr(colon + 1));
  }
  if (u.port.empty()) u.port = "80";
  if (u.host.empty()) return Errorf("missing host in URL {}", url);
  return u;
}

}  // namespace

// Blocks the caller while a chain of handlers on one strand connects, runs the hook and shakes
// hands; the promise carries the outcome back. The caller must not be a pool thread: it could be
// waiting for work that only it can run.
Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              const WsOptions& opts, std::chrono::milliseconds timeout,
                                              std::stop_token stop) {
  auto parsed = parseWsURL(url);
  if (!parsed) return parsed.error();
  auto& io = ClientIO();
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(parsed->host, parsed->port, ec);
  // An IPv6 host gets its brackets back, since this text also serves as the Host header, port
  // included.
  std::string addr = parsed->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", parsed->host, parsed->port)
                                                                  : fmt::format("{}:{}", parsed->host, parsed->port);
  if (ec) return Errorf("dial tcp {}: lookup {}: {}", addr, parsed->host, ec.message());

  // Socket, timer and handlers share this strand, so the two flags below need no lock.
  auto strand = asio::make_strand(io);
  auto conn = std::make_shared<WsConnImpl>(tcp::socket(strand), opts, true);
  auto promise = std::make_shared<std::promise<Error>>();
  auto fut = promise->get_future();
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto timedOut = std::make_shared<bool>(false);
  auto canceled = std::make_shared<bool>(false);
  std::vector<std::pair<std::string, std::string>> hdrs = headers;
  std::string host = addr;
  std::string target = parsed->target;

  // Closing the socket on the strand ends whichever step runs; the flag names the cause.
  std::stop_callback onStop(stop, [=] {
    // The callback runs on the thread that requests the stop, or right here if that has already
    // happened, so the socket is touched only through the strand.
    asio::post(strand, [=] {
      *canceled = true;
      beast::error_code ignored;
      beast::get_lowest_layer(conn->stream()).close(ignored);
    });
  });
  asio::post(strand, [=] {
    // A stop requested before the dial was posted ran first on the strand. Its close would not
    // hold, because async_connect opens the socket anew.
    if (*canceled) {
      promise->set_value(Error::New("context canceled"));
      return;
    }
    timer->expires_after(timeout);
    timer->async_wait([=](const beast::error_code& e) {
      if (e) return;
      *timedOut = true;
      beast::error_code ignored;
      beast::get_lowest_layer(conn->stream()).close(ignored);
    });
    asio::async_connect(
        beast::get_lowest_layer(conn->stream()), results,
        [=](const beast::error_code& e, const tcp::endpoint&) {
          if (e) {
            timer->cancel();
            // Either cause shows up as a plain socket error, so the flags are asked first, and a
            // cancel wins over a timeout.
            promise->set_value(*canceled   ? Error::New("context canceled")
                               : *timedOut ? Errorf("dial tcp {}: i/o timeout", addr)
                                         : Errorf("dial tcp {}: connect: {}", addr, AsciiLowerFirst(e.message())));
            return;
          }
          SetCloexec(beast::get_lowest_layer(conn->stream()).native_handle());
          if (opts.beforeHandshake) {
            // Runs on the I/O thread with the socket connected and no byte of the handshake sent;
            // an error from it ends the dial.
            if (Error refused = opts.beforeHandshake(beast::get_lowest_layer(conn->stream()).native_handle())) {
              timer->cancel();
              promise->set_value(Errorf("dial tcp {}: {}", addr, refused));
              return;
            }
          }
          beast::error_code nd;
          beast::get_lowest_layer(conn->stream()).set_option(tcp::no_delay(true), nd);
          conn->stream().set_option(websocket::stream_base::decorator([hdrs](websocket::request_type& req) {
            // set replaces a field of the same name, so the last of repeated headers counts.
            for (const auto& [k, v] : hdrs) req.set(k, v);
          }));
          // The request is built (and the decorator run) before this returns: a header Beast
          // cannot hold (a value of 64 KiB or more) throws here, on the I/O thread.
          try {
            conn->stream().async_handshake(host, target, [=](const beast::error_code& he) {
              timer->cancel();
              if (he) {
                if (*canceled) {
                  promise->set_value(Error::New("context canceled"));
                } else if (*timedOut) {
                  promise->set_value(Error::New("i/o timeout"));
                } else if (he == websocket::error::upgrade_declined) {
                  promise->set_value(Error::New("websocket: bad handshake"));
                } else {
                  promise->set_value(Errorf("websocket handshake: {}", AsciiLowerFirst(he.message())));
                }
                return;
              }
              // This handler is on the strand, as Start requires, and starting first means the
              // caller never receives a connection that has not started.
              conn->Start();
              promise->set_value(Error());
            });
          } catch (const std::exception& ex) {
            timer->cancel();
            promise->set_value(Errorf("websocket handshake: {}", ex.what()));
          }
        });
  });
  if (Error e = fut.get()) {
    // A refusal by the hook or a failed handshake can leave the socket open until here.
    conn->Close();
    return e;
  }
  return std::shared_ptr<WsConn>(conn);
}


}  // namespace common::net
