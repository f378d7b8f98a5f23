// HTTP/2 for the hub link: nghttp2 drives the protocol under one lock; a reader thread feeds it
// what arrives. What it produces is sent outside the lock by one thread at a time: the one that
// hands over a body frame sends it itself, and a writer thread sends what the reader's frames
// call for (acknowledgements, data a window update let go) and window updates of our own.
#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "common/thread.h"
#include "korvane/internal/tunnel/dialers.h"
#include "korvane/internal/tunnel/hub_http.h"

namespace korvane::tunnel {

namespace {

struct H2Stream {
  int32_t id = 0;
  bool headDone = false;
  int status = 0;
  std::string body;  // received, not yet read
  size_t bodyOff = 0;
  bool remoteEnded = false;
  bool closed = false;    // by nghttp2
  bool canceled = false;  // by us
  common::Error err;
  // The request body's one slot.
  std::span<const uint8_t> slot;
  size_t slotOff = 0;
  bool slotFull = false;
  bool eof = false;
};

// Less than what one mem_send can give: a writer slice stays bounded.
constexpr size_t kMaxWriteBatch = 256 * 1024;

}  // namespace

class H2Conn {
 public:
  explicit H2Conn(std::unique_ptr<ByteStream> s) : s_(std::move(s)) {}
  ~H2Conn() { close(); }

  common::Error init() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Conn::onFrameSend);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cb, &H2Conn::readLength);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // WINDOW_UPDATE goes out as the reader takes bytes, so a slow local side slows the hub.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rc = nghttp2_session_client_new2(&sess_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return common::Errorf("http2: {}", nghttp2_strerror(rc));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow}};
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(kH2ConnWindow));
    pokeWriterLocked();  // the preface and our settings
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
    return {};
  }

  common::Result<std::shared_ptr<H2Stream>> open(const HubURL& u, const HeaderList& headers) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", u.scheme}, {":authority", u.authority}, {":path", u.target}};
    for (const auto& [k, v] : headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      h.emplace_back(std::move(name), v);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto st = std::make_shared<H2Stream>();
    nghttp2_data_provider dp{};
    dp.read_callback = &H2Conn::readBody;
    std::lock_guard lock(mu_);
    if (broken_) return brokenErr_;
    if (goaway_) return common::Error::New("http2: connection is going away");
    int32_t id = nghttp2_submit_request(sess_, nullptr, nva.data(), nva.size(), &dp, st.get());
    if (id < 0) return common::Errorf("http2: {}", nghttp2_strerror(id));
    st->id = id;
    streams_[id] = st;
    ++exchanges_;
    pokeWriterLocked();
    return st;
  }

  // Waits for the response head, a stop, or the time limit.
  common::Error waitHead(const std::shared_ptr<H2Stream>& st, std::stop_token stop, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    bodyCv_.wait_for(lock, stop, bound, [&] { return st->headDone || failedLocked(*st); });
    if (st->headDone) return {};
    common::Error e = failedLocked(*st)     ? streamErrLocked(*st)
                      : stop.stop_requested() ? common::Error::New("context canceled")
                                              : common::Error::New("net/http: timeout awaiting response headers");
    cancelLocked(*st);
    return e;
  }

  common::Result<size_t> read(H2Stream& st, std::span<uint8_t> out) {
    std::unique_lock lock(mu_);
    bodyCv_.wait(lock, [&] { return st.bodyOff < st.body.size() || st.remoteEnded || failedLocked(st); });
    if (st.bodyOff < st.body.size()) {
      size_t n = std::min(out.size(), st.body.size() - st.bodyOff);
      std::memcpy(out.data(), st.body.data() + st.bodyOff, n);
      st.bodyOff += n;
      if (st.bodyOff == st.body.size()) {
        st.body.clear();
        st.bodyOff = 0;
      }
      if (!sess_) {
      } else if (!st.closed) {
        nghttp2_session_consume(sess_, st.id, n);
      } else {
        nghttp2_session_consume_connection(sess_, n);
      }
      // A window update is due once half a window was read: the writer thread sends it, so the
      // reader of the body never waits on the hub's socket.
      pokeWriterLocked();
      return n;
    }
    if (st.remoteEnded && !st.canceled) return size_t{0};
    return streamErrLocked(st);
  }

  common::Error write(H2Stream& st, std::span<const uint8_t> frame) {
    std::unique_lock lock(mu_);
    slotCv_.wait(lock, [&] { return !st.slotFull || failedLocked(st) || st.closed; });
    if (failedLocked(st) || st.closed || st.eof) return writeErrLocked(st);
    if (frame.empty()) return {};
    st.slot = frame;
    st.slotOff = 0;
    st.slotFull = true;
    nghttp2_session_resume_data(sess_, st.id);
    // As much of it as the windows let go now, from this thread; the rest goes with the window
    // updates that free room (the writer thread's).
    bodySender_ = &st;
    sendLocked(lock);
    bodySender_ = nullptr;
    slotCv_.wait(lock, [&] { return !st.slotFull || failedLocked(st) || st.closed; });
    if (st.slotFull) {
      st.slotFull = false;
      st.slot = {};
      return writeErrLocked(st);
    }
    return {};
  }

  void endBody(H2Stream& st) {
    std::lock_guard lock(mu_);
    if (st.eof || st.closed || !sess_) return;
    st.eof = true;
    nghttp2_session_resume_data(sess_, st.id);
    pokeWriterLocked();
  }

  void cancel(H2Stream& st) {
    std::lock_guard lock(mu_);
    cancelLocked(st);
  }

  void release(H2Stream& st) {
    std::lock_guard lock(mu_);
    cancelLocked(st);
    // Bytes that arrived and were never read still count against the connection's window.
    if (sess_ && st.body.size() > st.bodyOff) nghttp2_session_consume_connection(sess_, st.body.size() - st.bodyOff);
    st.body.clear();
    st.bodyOff = 0;
    --exchanges_;
  }

  bool usable() const {
    std::lock_guard lock(mu_);
    return !broken_ && !goaway_ && !closing_;
  }
  bool idle() const {
    std::lock_guard lock(mu_);
    return exchanges_ == 0;
  }

  void close() {
    std::lock_guard once(closeMu_);
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      if (!broken_) {
        broken_ = true;
        brokenErr_ = common::Error::New("http2: client connection lost");
      }
      wakeAllLocked();
    }
    s_->Close();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    // Under the lock: an exchange still held may look at the session (and find it gone).
    std::lock_guard lock(mu_);
    if (sess_) nghttp2_session_del(sess_);
    sess_ = nullptr;
  }

 private:
  bool failedLocked(const H2Stream& st) const { return bool(st.err) || st.canceled || broken_ || (st.closed && !st.remoteEnded); }
  common::Error streamErrLocked(const H2Stream& st) const {
    if (st.err) return st.err;
    if (st.canceled) return common::Error::New("context canceled");
    if (broken_) return brokenErr_;
    return common::Error::New(std::string(kUnexpectedEOF));
  }
  common::Error writeErrLocked(const H2Stream& st) const {
    if (st.err) return st.err;
    if (broken_) return brokenErr_;
    return common::Error::New("http2: stream closed");
  }
  void cancelLocked(H2Stream& st) {
    if (st.canceled) return;
    st.canceled = true;
    if (!st.closed && !broken_) nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    // Its own writer may be blocked sending to a hub that stopped reading: only ending the
    // connection wakes it (the connection is spent then).
    if (sending_ && bodySender_ == &st) {
      failAllLocked(common::Error::New("http2: client connection lost"));
      s_->Close();
    }
    wakeAllLocked();
  }
  void failAllLocked(const common::Error& e) {
    if (!broken_) {
      broken_ = true;
      brokenErr_ = e;
    }
    wakeAllLocked();
  }
  // A change every waiter must see (a failure, a cancel, a stream's end).
  void wakeAllLocked() {
    bodyCv_.notify_all();
    slotCv_.notify_all();
    ++pokes_;
    wantCv_.notify_all();
  }
  // Frames are queued that nobody may be about to send: the writer thread takes them.
  void pokeWriterLocked() {
    if (!sess_ || !nghttp2_session_want_write(sess_)) return;
    ++pokes_;
    wantCv_.notify_all();
  }

  // Sends what nghttp2 has queued, unless another thread is at it: that one takes up whatever was
  // queued meanwhile before it lets go. mu_ is held on entry and on return, not while writing.
  void sendLocked(std::unique_lock<std::mutex>& lock) {
    if (sending_) return;
    sending_ = true;
    while (!closing_ && !broken_) {
      out_.clear();
      while (out_.size() < kMaxWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(sess_, &data);
        if (n < 0) {
          failAllLocked(common::Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      // The GOAWAY of a session that nghttp2 ended still goes out, last, after the streams failed.
      if (out_.empty() || (broken_ && !ended_)) break;
      lock.unlock();
      common::Error e = s_->Write({reinterpret_cast<const uint8_t*>(out_.data()), out_.size()});
      lock.lock();
      if (e) {
        failAllLocked(e);
        break;
      }
    }
    sending_ = false;
  }

  void readLoop() {
    common::SetThreadName("hub-h2-read");
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = s_->Read(buf);
      std::lock_guard lock(mu_);
      if (closing_ || ended_) return;
      if (!n.ok() || *n == 0) {
        // The connection ending before END_STREAM loses the stream's rest.
        failAllLocked(n.ok() ? common::Error::New(std::string(kUnexpectedEOF)) : n.error());
        return;
      }
      ssize_t rc = nghttp2_session_mem_recv(sess_, buf.data(), *n);
      if (rc < 0) {
        failAllLocked(common::Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rc))));
        return;
      }
      // The reader never writes: a peer that is itself blocked writing to us must still be read.
      pokeWriterLocked();
    }
  }

  void writeLoop() {
    common::SetThreadName("hub-h2-write");
    std::unique_lock lock(mu_);
    // Each poke is answered once: frames that cannot go yet (no window) wait for the next one.
    uint64_t answered = 0;
    for (;;) {
      wantCv_.wait(lock, [&] { return closing_ || broken_ || (!sending_ && pokes_ != answered); });
      if (closing_ || broken_) return;
      answered = pokes_;
      sendLocked(lock);
    }
  }

  static H2Stream* streamOf(nghttp2_session* s, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                      size_t vlen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = streamOf(s, f->hd.stream_id);
    if (st && !st->headDone && std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
      st->status = std::atoi(std::string(reinterpret_cast<const char*>(value), vlen).c_str());
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      // Streams above its last id were never taken up; one at or below it may finish.
      for (auto& [id, st] : self->streams_) {
        if (id > f->goaway.last_stream_id && !st->err) {
          st->err = common::Errorf(
              "http2: server sent GOAWAY and closed the connection; LastStreamID={}, ErrCode={}, debug=\"{}\"",
              f->goaway.last_stream_id, nghttp2_http2_strerror(f->goaway.error_code),
              std::string(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len));
        }
      }
      self->wakeAllLocked();
      return 0;
    }
    H2Stream* st = streamOf(s, f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_RST_STREAM && !st->err) {
      st->err = common::Errorf("stream error: stream ID {}; {}; received from peer", st->id,
                               nghttp2_http2_strerror(f->rst_stream.error_code));
      self->wakeAllLocked();
    }
    if (f->hd.type == NGHTTP2_HEADERS && !st->headDone && (st->status < 100 || st->status >= 200)) {
      st->headDone = true;
      self->bodyCv_.notify_all();
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->remoteEnded = true;
      self->bodyCv_.notify_all();
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Stream* st = streamOf(s, id);
    if (st && !st->canceled) {
      // The reader waits only when it had read everything: a wake-up per piece would be wasted.
      if (st->bodyOff == st->body.size()) static_cast<H2Conn*>(user)->bodyCv_.notify_all();
      st->body.append(reinterpret_cast<const char*>(data), len);
    } else {
      nghttp2_session_consume_connection(s, len);
    }
    return 0;
  }

  // We send GOAWAY only when nghttp2 ended the session over a connection error: from then on
  // it ignores whatever arrives, so the streams would wait for ever; they fail with the cause.
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (f->hd.type != NGHTTP2_GOAWAY || self->ended_) return 0;
    self->ended_ = true;
    std::string why = nghttp2_http2_strerror(f->goaway.error_code);
    if (f->goaway.opaque_data_len > 0) {
      why += ": " + std::string(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len);
    }
    self->failAllLocked(common::Errorf("http2: connection error: {}", why));
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* st = streamOf(s, id);
    if (st) {
      st->closed = true;
      if (!st->remoteEnded && !st->err && code != NGHTTP2_NO_ERROR) {
        st->err = common::Errorf("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
      }
    }
    self->streams_.erase(id);
    self->wakeAllLocked();
    return 0;
  }

  static ssize_t readLength(nghttp2_session*, uint8_t, int32_t, int32_t connWindow, int32_t streamWindow,
                            uint32_t maxFrame, void*) {
    return std::max<int64_t>(1, std::min<int64_t>({connWindow, streamWindow, static_cast<int64_t>(maxFrame)}));
  }

  static ssize_t readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* st = streamOf(s, id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->slotFull) {
      size_t n = std::min(len, st->slot.size() - st->slotOff);
      std::memcpy(buf, st->slot.data() + st->slotOff, n);
      st->slotOff += n;
      if (st->slotOff == st->slot.size()) {
        st->slotFull = false;
        st->slot = {};
        self->slotCv_.notify_all();
      }
      return static_cast<ssize_t>(n);
    }
    if (st->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  std::unique_ptr<ByteStream> s_;
  nghttp2_session* sess_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable_any bodyCv_;  // response heads and bodies
  std::condition_variable slotCv_;  // request bodies' slots
  std::condition_variable wantCv_;  // the writer thread
  bool sending_ = false;            // a thread is sending; only it uses out_
  uint64_t pokes_ = 0;              // calls for the writer thread
  H2Stream* bodySender_ = nullptr;  // the stream whose body writer is sending, if one is
  std::string out_;
  std::mutex closeMu_;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  int exchanges_ = 0;
  bool goaway_ = false;
  bool broken_ = false;
  bool ended_ = false;  // nghttp2 ended the session (our GOAWAY)
  bool closing_ = false;
  common::Error brokenErr_;
  std::thread reader_, writer_;

  friend class H2Exchange;
};

namespace {

class H2Exchange : public HubExchange {
 public:
  H2Exchange(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st) : c_(std::move(c)), st_(std::move(st)) {}
  ~H2Exchange() override { c_->release(*st_); }
  int Status() const override { return st_->status; }
  std::string Protocol() const override { return "HTTP/2.0"; }
  common::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->read(*st_, buf); }
  common::Error WriteBody(std::span<const uint8_t> frame) override { return c_->write(*st_, frame); }
  void EndBody() override { c_->endBody(*st_); }
  void Close() override { c_->cancel(*st_); }
  void Abandon() override {
    c_->cancel(*st_);
    c_->close();
  }

 private:
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> st_;
};

}  // namespace

common::Result<std::shared_ptr<H2Conn>> NewH2Conn(std::unique_ptr<ByteStream> stream) {
  auto c = std::make_shared<H2Conn>(std::move(stream));
  if (common::Error e = c->init()) return e;
  return c;
}

common::Result<std::unique_ptr<HubExchange>> H2Post(const std::shared_ptr<H2Conn>& conn, const HubURL& u,
                                                     const HeaderList& headers, std::stop_token stop,
                                                     std::chrono::milliseconds headTimeout) {
  auto st = conn->open(u, headers);
  if (!st.ok()) return st.error();
  auto ex = std::make_unique<H2Exchange>(conn, *st);
  if (common::Error e = conn->waitHead(*st, stop, headTimeout)) return e;
  return std::unique_ptr<HubExchange>(std::move(ex));
}

bool H2Usable(const H2Conn& conn) { return conn.usable(); }
void H2Close(H2Conn& conn) { conn.close(); }
bool H2Idle(const H2Conn& conn) { return conn.idle(); }

}  // namespace korvane::tunnel
