/*
 * Opens a streaming POST and returns it as an exchange whose request and response bodies can flow
 * at the same time. Post parses the URL, dials or reuses a connection, sends the head and waits
 * for the response head before it returns. An https connection that negotiated h2 is offered to an
 * idle pool when its exchange is destroyed; an HTTP/1.1 connection belongs to its one exchange and
 * is not reused. The pool, its lock and the thread that expires entries live in one shared object,
 * to which open exchanges hold only a weak reference.
 */
#include "korvane/internal/tunnel/hub_http.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "common/thread.h"
#include "korvane/internal/tunnel/dialers.h"

namespace korvane::tunnel {

common::Result<HubURL> ParseHubURL(const std::string& url) {
  auto r = boost::urls::parse_uri_reference(url);
  if (!r) return common::Errorf("parse \"{}\": {}", url, r.error().message());
  HubURL u;
  u.scheme = std::string(r->scheme());
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  u.host = std::string(r->encoded_host_address());
  if (r->host_type() == boost::urls::host_type::ipv6) u.host = std::string(r->host_ipv6_address().to_string());
  u.authority = std::string(r->encoded_host_and_port());
  if (r->has_port()) {
    // port_number() is also 0 for an empty port or one beyond 16 bits, so the text tells a literal
    // "0" from "h:" or "h:70000", which are refused.
    if (r->port_number() == 0 && r->port() != "0") return common::Errorf("parse \"{}\": invalid port", url);
    u.port = r->port_number();
  } else {
    u.port = u.scheme == "http" ? 80 : 443;
  }
  u.target = std::string(r->encoded_path());
  if (u.target.empty()) u.target = "/";
  if (r->has_query()) u.target += "?" + std::string(r->encoded_query());
  return u;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// HTTP/1.1: a chunked request body, and a response body in chunks, of a length or up to the end.
class H1Exchange : public HubExchange {
 public:
  enum class Framing { chunked, length, close };

  explicit H1Exchange(std::unique_ptr<ByteStream> s) : s_(std::move(s)) {}

  // Takes no writeMu_: Post calls this before anyone else has the exchange, so no body write can
  // run beside it.
  common::Error WriteHead(const HubURL& u, const HeaderList& headers) {
    std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", u.target, u.authority);
    for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
    head += "Transfer-Encoding: chunked\r\n\r\n";
    return s_->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  }

  // Reads the status line and headers, skipping informational answers.
  common::Error ReadHead() {
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n", off_)) == std::string::npos) {
        // Checked before each read, so an unfinished head can pass the limit by at most one read
        // of kReadBytes.
        if (buf_.size() - off_ > kMaxResponseHeadBytes) {
          return common::Error::New("net/http: server response headers exceeded limit");
        }
        auto n = more();
        if (!n.ok()) return n.error();
        // A stream that ends before any byte of a head gives "EOF"; one that ends inside a head
        // gives "unexpected EOF".
        if (*n == 0) return common::Error::New(buf_.size() == off_ ? "EOF" : "unexpected EOF");
      }
      std::string head = buf_.substr(off_, end - off_);
      // Bytes past the blank line stay in buf_: they are the next head after an informational
      // answer, or else the start of the body, which take() and line() use first.
      off_ = end + 4;
      // 12 characters is the length of "HTTP/1.1 200", so the status digits at offset 9 are there
      // to read.
      if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) {
        return common::Errorf("malformed HTTP response \"{}\"", head.substr(0, head.find("\r\n")));
      }
      status_ = std::atoi(head.c_str() + 9);
      // 101 is final, since no further head follows it; the other 1xx answers only precede the
      // real one.
      if (status_ >= 100 && status_ < 200 && status_ != 101) continue;
      framing_ = Framing::close;
      bool chunked = false;
      std::optional<uint64_t> length;
      // Starts at the CR LF that ends the status line. A head without header lines has none, and
      // the loop does not run.
      size_t pos = head.find("\r\n");
      while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // For a blank value the search gives npos, and the erase empties the string.
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
          chunked = true;
        } else if (name == "content-length") {
          length = std::strtoull(value.c_str(), nullptr, 10);
        }
      }
      // Chunked framing overrides a length, in whichever order the two come (RFC 9112, 6.3).
      if (chunked) {
        framing_ = Framing::chunked;
      } else if (length) {
        framing_ = Framing::length;
        left_ = *length;
      }
      return {};
    }
  }

  int Status() const override { return status_; }
  std::string Protocol() const override { return "HTTP/1.1"; }

  // A result of 0 for a non-empty buffer means the end of the body. A call may return less than
  // asked, and it does not cross from one chunk into the next.
  common::Result<size_t> Read(std::span<uint8_t> out) override {
    if (done_ || out.empty()) return size_t{0};
    switch (framing_) {
      case Framing::close: return take(out, out.size(), false);
      case Framing::length: {
        // Stops by count without touching the stream, where a read could block on a connection the
        // hub keeps open.
        if (left_ == 0) return size_t{0};
        auto n = take(out, std::min<uint64_t>(left_, out.size()), true);
        if (n.ok()) left_ -= *n;
        return n;
      }
      case Framing::chunked: {
        // Zero means the position is at a size line, which also holds for the first call. With
        // "5\r\nhello\r\n" and a 3-byte buffer, the first call returns 3 and leaves 2; the second
        // returns 2 and also consumes the CR LF.
        if (left_ == 0) {
          if (common::Error e = nextChunk()) return e;
          if (done_) return size_t{0};
        }
        auto n = take(out, std::min<uint64_t>(left_, out.size()), true);
        if (!n.ok()) return n;
        left_ -= *n;
        if (left_ == 0) {
          if (common::Error e = expectCRLF()) return e;
        }
        return n;
      }
    }
    return size_t{0};
  }

  common::Error WriteBody(std::span<const uint8_t> frame) override {
    // Held over all the writes of a frame, so that neither another frame nor the terminator from
    // EndBody can land inside a chunk.
    std::lock_guard lock(writeMu_);
    if (ended_) return common::Error::New("io: read/write on closed pipe");
    // An empty chunk would be written with size 0, which is the mark for the end of the body.
    if (frame.empty()) return {};
    // The size is in hex: a frame of 300 bytes is announced as "12c".
    std::string size = fmt::format("{:x}\r\n", frame.size());
    // A small frame goes out in one write; a large one is not copied for that.
    if (frame.size() <= 64 * 1024) {
      std::string chunk = size;
      chunk.append(reinterpret_cast<const char*>(frame.data()), frame.size());
      chunk += "\r\n";
      return s_->Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
    }
    if (common::Error e = s_->Write({reinterpret_cast<const uint8_t*>(size.data()), size.size()})) return e;
    if (common::Error e = s_->Write(frame)) return e;
    return s_->Write({reinterpret_cast<const uint8_t*>("\r\n"), 2});
  }

  void EndBody() override {
    std::lock_guard lock(writeMu_);
    if (ended_) return;
    // Set before the write, so the terminator is tried once even if that write fails.
    ended_ = true;
    // The zero-size chunk and an empty trailer section; the 5 below leaves out the string's
    // closing NUL.
    static constexpr char kLast[] = "0\r\n\r\n";
    (void)s_->Write({reinterpret_cast<const uint8_t*>(kLast), 5});
  }

  // Does not take writeMu_, so it can reach the stream while WriteBody is blocked with the lock
  // held.
  void Close() override { s_->Close(); }
  ByteStream& stream() { return *s_; }

 private:
  // Reads what the stream has into the buffer's end; what was taken goes first, so the buffer
  // never holds more than a read beside what is still to parse.
  common::Result<size_t> more() {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    } else if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    const size_t at = buf_.size();
    buf_.resize(at + kReadBytes);
    auto n = s_->Read({reinterpret_cast<uint8_t*>(buf_.data()) + at, kReadBytes});
    // Cuts the buffer back to what arrived; on an error or at the end of the stream only the
    // earlier bytes remain.
    buf_.resize(at + (n.ok() ? *n : 0));
    return n;
  }
  // Up to `max` bytes: the buffered ones first, then straight from the stream.
  common::Result<size_t> take(std::span<uint8_t> out, uint64_t max, bool endIsError) {
    size_t want = static_cast<size_t>(max);
    // Returns buffered bytes alone, even if fewer than wanted, because topping up from the stream
    // could block while data is ready.
    if (off_ < buf_.size()) {
      size_t n = std::min(want, buf_.size() - off_);
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      return n;
    }
    auto n = s_->Read(out.first(want));
    if (!n.ok()) return n.error();
    // The callers rule out a want of 0, so an empty read here means the stream has ended.
    if (*n == 0) {
      done_ = true;
      if (endIsError) return common::Error::New(std::string(kUnexpectedEOF));
    }
    return n;
  }
  // Returns the next line without its CR LF. The limit applies to a line whose end has not arrived
  // yet.
  common::Result<std::string> line() {
    size_t end;
    while ((end = buf_.find("\r\n", off_)) == std::string::npos) {
      if (buf_.size() - off_ > kMaxChunkLineBytes) return common::Error::New("malformed chunked encoding");
      auto n = more();
      if (!n.ok()) return n.error();
      if (*n == 0) return common::Error::New(std::string(kUnexpectedEOF));
    }
    std::string l = buf_.substr(off_, end - off_);
    off_ = end + 2;
    return l;
  }
  // Leaves either left_ above 0 for a data chunk, or done_ set after the last chunk and its
  // trailers.
  common::Error nextChunk() {
    auto l = line();
    if (!l.ok()) return l.error();
    // Chunk extensions are ignored: "1a;x=1" is read as 1a, which is 26 bytes.
    std::string size = l->substr(0, l->find(';'));
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.pop_back();
    // 16 hex digits just fill 64 bits, so the conversion cannot overflow. The digit check also
    // refuses the signs, blanks and "0x" that strtoull would accept.
    if (size.empty() || size.size() > 16 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return common::Error::New("malformed chunked encoding");
    }
    left_ = std::strtoull(size.c_str(), nullptr, 16);
    if (left_ > 0) return {};
    for (;;) {  // trailers up to the empty line
      auto t = line();
      if (!t.ok()) return t.error();
      if (t->empty()) break;
    }
    done_ = true;
    return {};
  }
  common::Error expectCRLF() {
    auto l = line();
    if (!l.ok()) return l.error();
    if (!l->empty()) return common::Error::New("malformed chunked encoding");
    return {};
  }

  // One read from the stream; a payload larger than what is buffered goes straight to the caller.
  static constexpr size_t kReadBytes = 16 * 1024;
  static constexpr size_t kMaxChunkLineBytes = 4096;

  std::unique_ptr<ByteStream> s_;
  std::string buf_;  // read side: bytes from off_ on are still to parse
  size_t off_ = 0;
  int status_ = 0;
  Framing framing_ = Framing::close;
  // Bytes still due: of the whole body under a length, of the current chunk when chunked; not used
  // when the body runs to the end of the stream.
  uint64_t left_ = 0;
  bool done_ = false;
  // Guards ended_ and the order of body writes; the read side has no lock and relies on a single
  // reader.
  std::mutex writeMu_;
  bool ended_ = false;
};

}  // namespace

// Idle HTTP/2 connections per host:port, each closed after kIdleConnTimeout unused.
struct HubTransport::Impl : std::enable_shared_from_this<HubTransport::Impl> {
  TransportOptions opts;
  std::mutex mu;
  std::condition_variable_any cv;
  struct Idle {
    std::shared_ptr<H2Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  // Guarded by mu. Returned connections are appended, so the most recently used is at the back; a
  // connection in use is not listed.
  std::map<std::string, std::vector<Idle>> idle;
  std::jthread reaper;

  // Called with mu held, so the new thread waits for the caller to release it. The plain this is
  // enough because the destructor joins the thread; a shared_ptr here would keep Impl alive for
  // good.
  void startReaper() {
    reaper = std::jthread([this](std::stop_token st) {
      common::SetThreadName("hub-idle-reaper");
      std::unique_lock lock(mu);
      while (!st.stop_requested()) {
        auto now = std::chrono::steady_clock::now();
        // Narrowed to the earliest expiry found: with one connection idle for 60 s, the next pass
        // comes in 30 s.
        auto next = now + kIdleConnTimeout;
        std::vector<std::shared_ptr<H2Conn>> expired;
        for (auto& [key, list] : idle) {
          std::erase_if(list, [&](const Idle& i) {
            if (now - i.since >= kIdleConnTimeout || !H2Usable(*i.conn)) {
              expired.push_back(i.conn);
              return true;
            }
            next = std::min(next, i.since + kIdleConnTimeout);
            return false;
          });
        }
        // Connections are closed, and their references dropped, without the lock, so takeIdle and
        // putIdle are not held up meanwhile.
        lock.unlock();
        for (auto& c : expired) H2Close(*c);
        expired.clear();
        lock.lock();
        // The predicate is always false, so a notify does not end the wait; only the deadline or a
        // stop request does. A connection added meanwhile expires no earlier than next, so nothing
        // is missed.
        cv.wait_until(lock, st, next, [] { return false; });
      }
    });
  }

  // Takes the newest first and closes unusable ones on the way. Removing the connection from the
  // list gives the caller sole use of it until putIdle.
  std::shared_ptr<H2Conn> takeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    while (!it->second.empty()) {
      auto c = it->second.back().conn;
      it->second.pop_back();
      if (H2Usable(*c)) return c;
      H2Close(*c);
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::shared_ptr<H2Conn> c) {
    std::unique_lock lock(mu);
    auto& list = idle[key];
    // The limit counts idle connections only, not those in use. A connection with a stream still
    // open is closed rather than shared.
    if (!H2Usable(*c) || !H2Idle(*c) || list.size() >= kMaxIdleConnsPerHost) {
      lock.unlock();
      H2Close(*c);
      return;
    }
    list.push_back({std::move(c), std::chrono::steady_clock::now()});
    // Started on the first connection kept, so a transport that pools nothing has no extra thread.
    if (!reaper.joinable()) startReaper();
    cv.notify_all();
  }

  ~Impl() {
    // Assigning an empty jthread requests stop and joins, so the loop below can walk idle without
    // the lock.
    reaper = {};
    for (auto& [key, list] : idle) {
      for (auto& i : list) H2Close(*i.conn);
    }
  }
};

HubTransport::HubTransport(TransportOptions opts) : impl_(std::make_shared<Impl>()) {
  // Filling in the defaults here lets Post call either dialer without a null check.
  if (!opts.tlsDialer) opts.tlsDialer = PlainTLSDialer();
  if (!opts.tcpDialer) opts.tcpDialer = PlainTCPDialer();
  impl_->opts = std::move(opts);
}

HubTransport::~HubTransport() = default;

namespace {

// Hands an HTTP/2 connection back to the pool when its exchange is done with it.
class PooledExchange : public HubExchange {
 public:
  PooledExchange(std::unique_ptr<HubExchange> inner, std::function<void()> done)
      : inner_(std::move(inner)), done_(std::move(done)) {}
  ~PooledExchange() override {
    // The inner exchange must go before done_ runs, because putIdle then asks whether a stream is
    // still open. Left to member destruction, it would go only after this body.
    inner_.reset();
    done_();
  }
  common::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  int Status() const override { return inner_->Status(); }
  common::Error WriteBody(std::span<const uint8_t> frame) override { return inner_->WriteBody(frame); }
  void EndBody() override { inner_->EndBody(); }
  void Close() override { inner_->Close(); }
  // Must be forwarded: the base version would just call Close and bypass what the inner exchange
  // does here.
  void Abandon() override { inner_->Abandon(); }
  std::string Protocol() const override { return inner_->Protocol(); }

 private:
  std::unique_ptr<HubExchange> inner_;
  std::function<void()> done_;
};

}  // namespace

common::Result<std::unique_ptr<HubExchange>> HubTransport::Post(const std::string& url, const HeaderList& headers,
                                                                std::stop_token stop) {
  auto wrap = [&](const common::Error& e) { return common::Wrapf(e, "Post \"{}\"", url); };
  auto u = ParseHubURL(url);
  if (!u.ok()) return wrap(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return wrap(common::Errorf("unsupported protocol scheme \"{}\"", u->scheme));
  }
  if (u->host.empty()) return wrap(common::Error::New("no Host in request URL"));
  const bool tls = u->scheme == "https";
  const std::string key = u->scheme + "://" + JoinHostPort(u->host, u->port);
  auto impl = impl_;

  std::shared_ptr<H2Conn> h2 = tls && impl->opts.allowH2 ? impl->takeIdle(key) : nullptr;
  if (!h2) {
    auto s = (tls ? impl->opts.tlsDialer : impl->opts.tcpDialer)(u->host, u->port, stop);
    if (!s.ok()) return wrap(s.error());
    if (tls && impl->opts.allowH2 && (*s)->NegotiatedProtocol() == "h2") {
      auto c = NewH2Conn(std::move(*s));
      if (!c.ok()) return wrap(c.error());
      h2 = *c;
    } else {
      auto ex = std::make_unique<H1Exchange>(std::move(*s));
      if (common::Error e = ex->WriteHead(*u, headers)) return wrap(e);
      common::Error e;
      bool fired = false, timedOut = false;
      {
        // ReadHead has no time limit of its own. Closing the stream on stop or timeout is what
        // gets it out of a blocked read.
        common::Watchdog dog(stop, impl->opts.headTimeout, [s = &ex->stream()](bool) { s->Close(); });
        e = ex->ReadHead();
        fired = dog.Fired();
        timedOut = dog.TimedOut();
      }
      // Looked at before e, since the close makes ReadHead fail with an error that would hide the
      // cause. Even if the head did arrive, the stream is already closed.
      if (fired) {
        return wrap(common::Error::New(timedOut ? "net/http: timeout awaiting response headers" : "context canceled"));
      }
      if (e) return wrap(e);
      return std::unique_ptr<HubExchange>(std::move(ex));
    }
  }
  auto ex = H2Post(h2, *u, headers, stop, impl->opts.headTimeout);
  if (!ex.ok()) {
    // The connection is in no idle list at this point, so closing it affects no other request.
    H2Close(*h2);
    return wrap(ex.error());
  }
  // An open exchange does not keep the pool alive; if the transport is gone by the time it ends,
  // the callback closes the connection itself.
  std::weak_ptr<Impl> weak = impl;
  return std::unique_ptr<HubExchange>(std::make_unique<PooledExchange>(std::move(*ex), [weak, key, h2] {
    if (auto i = weak.lock()) {
      i->putIdle(key, h2);
    } else {
      H2Close(*h2);
    }
  }));
}

}  // namespace korvane::tunnel
