#include "common/net/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include <atomic>
#include <thread>

#include "common/memtrim.h"
#include "common/net/ws_conn.h"
#include "common/random.h"
#include "common/thread.h"

namespace common::net {
namespace detail {

namespace {

std::string closeCodeText(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "";
  }
}

}  // namespace

void teardown(beast::role_type role, WireSocket& s, boost::system::error_code& ec) {
  s.closeForDirect();
  beast::websocket::teardown(role, s.next_layer(), ec);
}

}  // namespace detail

size_t ReadBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t ReadBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool ReadBudget::Take(size_t n, std::function<void()> granted) {
  std::lock_guard lock(mu_);
  // First come, first served: a large request is not passed for ever by smaller ones.
  if (waiters_.empty() && used_ + n <= limit_) {
    used_ += n;
    return true;
  }
  waiters_.emplace_back(n, std::move(granted));
  return false;
}

void ReadBudget::Give(size_t n) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    while (!waiters_.empty() && used_ + waiters_.front().first <= limit_) {
      used_ += waiters_.front().first;
      granted.push_back(std::move(waiters_.front().second));
      waiters_.pop_front();
    }
  }
  for (auto& g : granted) g();
}

std::shared_ptr<ReadBudget> ProcessReadBudget() {
  static const auto budget = std::make_shared<ReadBudget>(kProcessReadBudgetBytes);
  return budget;
}

namespace {
std::atomic<size_t> gReadBufferBytes{0};
}  // namespace

size_t ReadBufferBytes() { return gReadBufferBytes.load(); }

namespace detail {

namespace {

// Room a message asks for once it is past the small size: a whole message, but never more than
// the budget has, so that one message can always be read.
size_t messageRoom(const WsOptions& o, const ReadBudget& b) { return std::min(o.maxMessageBytes, b.Limit()); }

// Bytes read per step, so that a message's room is asked for before it is read far.
constexpr size_t kReadStepBytes = kSmallMessageBytes;
// Beast's default of 4 KiB would make a 4 MiB message a thousand writes.
constexpr size_t kClientWriteBufferBytes = 64 * 1024;

// Larger messages always go through the queue: a direct write is for the small ones whose
// latency counts, and it rarely leaves a rest for the strand.
constexpr size_t kDirectWriteBytes = kSmallMessageBytes;

}  // namespace

WsConnImpl::WsConnImpl(tcp::socket sock, WsOptions opts, bool client)
    : ws_(std::move(sock)),
      opts_(std::move(opts)),
      client_(client),
      budget_(opts_.readBudget ? opts_.readBudget : ProcessReadBudget()),
      readTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()),
      pingTimer_(ws_.get_executor()),
      closeTimer_(ws_.get_executor()) {
  beast::error_code ec;
  auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
  ws_.read_message_max(opts_.maxMessageBytes);
  ws_.auto_fragment(false);
  // A client masks what it sends through a buffer of this size, one socket write per buffer.
  if (client_) ws_.write_buffer_bytes(kClientWriteBufferBytes);
  ws_.text(true);
}

WsConnImpl::~WsConnImpl() {
  // The large messages it read are gone with it: their pages may go back.
  if (readLarge_) ReleaseFreedMemorySoon();
  gReadBufferBytes -= bufHeld_;
  size_t held = reserved_;
  for (const auto& in : inq_) held += in.charge;
  if (held > 0) budget_->Give(held);
}

void WsConnImpl::Start() {
  auto weak = weak_from_this();
  ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    if (auto self = weak.lock(); self && self->opts_.readTimeout.count() > 0) {
      // Only pongs renew the deadline: a peer that answers pings is alive however silent.
      std::lock_guard lock(self->mu_);
      if (!self->deadlinePaused()) self->readDeadline_ = std::chrono::steady_clock::now() + self->opts_.readTimeout;
    }
  });
  if (opts_.readTimeout.count() > 0) {
    readDeadline_ = std::chrono::steady_clock::now() + opts_.readTimeout;
    armReadTimer();
  }
  if (opts_.pingInterval.count() > 0) {
    pingTimer_.expires_after(opts_.pingInterval);
    armPingTimer();
  }
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
  }
  if (ended) {
    closeSocket();
    return;
  }
  if (opts_.readAhead) startRead();
  {
    auto& wire = ws_.next_layer().wire();
    std::lock_guard lock(wire.mu);
    wire.fd = beast::get_lowest_layer(ws_).native_handle();
  }
  bool pending;
  {
    std::lock_guard lock(mu_);
    started_ = true;
    pending = !outq_.empty() && !writing_;
    if (pending) writing_ = true;
  }
  if (pending) doWrite();
}

void WsConnImpl::armReadTimer() {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    at = deadlinePaused() ? std::chrono::steady_clock::now() + opts_.readTimeout : readDeadline_;
  }
  readTimer_.expires_at(at);
  readTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec) return;
    bool expired;
    {
      std::lock_guard lock(self->mu_);
      if (self->ended_) return;
      expired = !self->deadlinePaused() && std::chrono::steady_clock::now() >= self->readDeadline_;
    }
    if (expired) {
      self->fail(Error::New("read: i/o timeout"));
      return;
    }
    self->armReadTimer();
  });
}

void WsConnImpl::armPingTimer() {
  pingTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec || self->Closed()) return;
    // One ping at a time, and no catching up on ticks missed: a thread that fell behind would
    // otherwise queue a ping per missed tick ahead of every message, and fall further behind.
    if (!self->pingQueued_) {
      if (self->enqueue(Item{nullptr, nullptr, Kind::ping})) return;
      self->pingQueued_ = true;
    }
    self->pingTimer_.expires_after(self->opts_.pingInterval);
    self->armPingTimer();
  });
}

Error WsConnImpl::enqueue(Item item, bool onStrand) {
  if (item.msg && !item.done && item.msg->size() <= kDirectWriteBytes) {
    if (auto sent = trySendDirect(item, onStrand)) return *sent;
  }
  size_t size = item.msg ? item.msg->size() : 0;
  bool start = false;
  Error overflow;
  {
    std::unique_lock lock(mu_);
    if (ended_) return endErr_;
    if (closeWhenWritten_) return Error::New("use of closed network connection");
    if (item.kind == Kind::event) {
      // Whatever a peer may send us must be able to reach every other peer (it is shared, not
      // copied): the byte bound holds beside one message as large as we read, so the events
      // behind such a message fit too, and an empty queue takes a message of any size.
      if (queuedEvents_ + 1 > opts_.maxQueuedMessages ||
          (queuedEventBytes_ > 0 && queuedEventBytes_ + size > opts_.maxQueuedBytes + opts_.maxMessageBytes)) {
        overflow = Errorf("send queue full ({} messages, {} bytes queued)", queuedEvents_, queuedEventBytes_);
      } else {
        ++queuedEvents_;
        queuedEventBytes_ += size;
      }
    } else if (item.kind == Kind::reply) {
      // Waiting here holds up the replier, which then reads no further requests: the peer
      // slows itself down instead of being dropped. An answer from the I/O thread was given
      // only while there was room, and it must not wait there.
      if (!onStrand) sendCv_.wait(lock, [&] {
        return ended_ || queuedReplies_ == 0 ||
               (queuedReplies_ < opts_.maxQueuedReplies && queuedReplyBytes_ + size <= opts_.maxQueuedReplyBytes);
      });
      if (ended_) return endErr_;
      ++queuedReplies_;
      queuedReplyBytes_ += size;
    }
    if (!overflow) {
      outq_.push_back(std::move(item));
      if (!writing_ && started_) {
        writing_ = true;
        start = true;
      }
    }
  }
  if (overflow) {
    fail(overflow, static_cast<uint16_t>(websocket::close_code::try_again_later));
    return overflow;
  }
  if (start && onStrand) {
    doWrite();
  } else if (start) {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }
  return {};
}

std::optional<Error> WsConnImpl::trySendDirect(Item& item, bool onStrand) {
  {
    std::lock_guard lock(mu_);
    // One write at a time, and nothing may pass what is queued: this claims the write side as
    // doWrite holds it.
    if (ended_ || closeWhenWritten_ || !started_ || writing_ || !outq_.empty()) return std::nullopt;
    writing_ = true;
  }
  const std::string& m = *item.msg;
  const size_t len = m.size();
  unsigned char head[14];
  size_t hn = 0;
  head[hn++] = 0x81;  // one whole text frame
  const unsigned char maskBit = client_ ? 0x80 : 0;
  if (len < 126) {
    head[hn++] = static_cast<unsigned char>(maskBit | len);
  } else if (len <= 0xFFFF) {
    head[hn++] = maskBit | 126;
    head[hn++] = static_cast<unsigned char>(len >> 8);
    head[hn++] = static_cast<unsigned char>(len);
  } else {
    head[hn++] = maskBit | 127;
    for (int i = 7; i >= 0; --i) head[hn++] = static_cast<unsigned char>(len >> (8 * i));
  }
  std::string masked;  // a client's whole frame
  size_t total = 0, sent = 0;
  int err = 0;
  bool wrote = false;
  auto& wire = ws_.next_layer().wire();
  {
    std::lock_guard lock(wire.mu);
    if (!wire.closed && !wire.streamWriting && wire.fd >= 0) {
      wrote = true;
      iovec iov[2];
      int niov;
      if (client_) {
        if (wire.nextMask == wire.masks.size()) {
          RandomBytes(wire.masks.data(), sizeof(wire.masks));
          wire.nextMask = 0;
        }
        unsigned char key[4];
        std::memcpy(key, &wire.masks[wire.nextMask++], 4);
        masked.resize(hn + 4 + len);
        std::memcpy(masked.data(), head, hn);
        std::memcpy(masked.data() + hn, key, 4);
        char* out = masked.data() + hn + 4;
        for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(m[i] ^ key[i & 3]);
        iov[0] = {masked.data(), masked.size()};
        niov = 1;
      } else {
        iov[0] = {head, hn};
        iov[1] = {const_cast<char*>(m.data()), len};
        niov = 2;
      }
      total = client_ ? masked.size() : hn + len;
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = static_cast<size_t>(niov);
      for (;;) {
        ssize_t r = ::sendmsg(wire.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
          sent = static_cast<size_t>(r);
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
        break;
      }
      // The rest goes out on the strand before anything else may.
      if (err == 0 && sent > 0 && sent < total) wire.rest = true;
    }
  }
  if (err != 0) {
    Error e;
    {
      std::lock_guard lock(mu_);
      e = ended_ ? endErr_ : Errorf("write: {}", lowerFirst(std::error_code(err, std::system_category()).message()));
    }
    fail(e);
    return e;
  }
  if (!wrote || sent == 0) {
    // The stream is writing (a pong) or the socket is full: the strand writes the message, ahead
    // of whatever was queued meanwhile.
    {
      std::lock_guard lock(mu_);
      if (ended_) return endErr_;
      if (item.kind == Kind::event) {
        ++queuedEvents_;
        queuedEventBytes_ += len;
      } else {
        ++queuedReplies_;
        queuedReplyBytes_ += len;
      }
      outq_.push_front(std::move(item));
    }
    if (onStrand) {
      doWrite();
    } else {
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
    }
    return Error();
  }
  if (sent < total) {
    auto f = std::make_shared<DirectFrame>();
    if (client_) {
      f->head = std::move(masked);
    } else {
      f->head.assign(reinterpret_cast<const char*>(head), hn);
      f->msg = item.msg;
    }
    if (onStrand) {
      writeRest(std::move(f), sent);
    } else {
      asio::post(ws_.get_executor(), [self = shared_from_this(), f, sent] { self->writeRest(f, sent); });
    }
    return Error();
  }
  endDirect(onStrand);
  return Error();
}

void WsConnImpl::endDirect(bool onStrand) {
  bool more;
  {
    std::lock_guard lock(mu_);
    more = !ended_ && (!outq_.empty() || closeWhenWritten_);
    if (!more) writing_ = false;
  }
  if (!more) return;
  if (onStrand) {
    doWrite();
  } else {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }
}

void WsConnImpl::writeRest(std::shared_ptr<DirectFrame> f, size_t off) {
  writeStartedAt_ = std::chrono::steady_clock::now();
  writeBound_ = opts_.writeTimeout;
  writeInFlight_ = true;
  if (!writeTimerArmed_) {
    writeTimerArmed_ = true;
    armWriteTimer(writeStartedAt_ + writeBound_);
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(f->head), f->msg ? asio::buffer(*f->msg) : asio::const_buffer()};
  if (off < bufs[0].size()) {
    bufs[0] += off;
  } else {
    bufs[1] += off - bufs[0].size();
    bufs[0] = asio::const_buffer();
  }
  asio::async_write(beast::get_lowest_layer(ws_), bufs,
                    [self = shared_from_this(), f](const beast::error_code& ec, size_t) {
                      self->writeInFlight_ = false;
                      std::function<void()> held;
                      {
                        auto& wire = self->ws_.next_layer().wire();
                        std::lock_guard lock(wire.mu);
                        wire.rest = false;
                        held.swap(wire.held);
                      }
                      // A pong or close reply of the stream waited for this frame.
                      if (held) held();
                      if (ec) {
                        Error err;
                        {
                          std::lock_guard lock(self->mu_);
                          err = self->ended_ ? self->endErr_ : Errorf("write: {}", lowerFirst(ec.message()));
                        }
                        self->fail(err);
                        return;
                      }
                      self->doWrite();
                    });
}

Error WsConnImpl::Send(std::shared_ptr<const std::string> msg) { return enqueue(Item{std::move(msg), nullptr, Kind::event}); }

Error WsConnImpl::SendReply(std::shared_ptr<const std::string> msg) {
  return enqueue(Item{std::move(msg), nullptr, Kind::reply});
}

Error WsConnImpl::SendWait(std::shared_ptr<const std::string> msg) {
  auto done = std::make_shared<std::promise<Error>>();
  auto fut = done->get_future();
  if (Error e = enqueue(Item{std::move(msg), done, Kind::reply})) return e;
  return fut.get();
}

void WsConnImpl::doWrite() {
  Item item;
  bool have = false;
  bool closeNow = false;
  uint16_t code = 0;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (ended_ || outq_.empty()) {
      writing_ = false;
      // Everything queued before the close was asked for is out.
      closeNow = !ended_ && closeWhenWritten_;
      code = closeCode_;
      reason = closeReason_;
    } else {
      have = true;
      item = std::move(outq_.front());
      outq_.pop_front();
      size_t size = item.msg ? item.msg->size() : 0;
      if (item.kind == Kind::event) {
        --queuedEvents_;
        queuedEventBytes_ -= size;
      } else if (item.kind == Kind::reply) {
        --queuedReplies_;
        queuedReplyBytes_ -= size;
      }
    }
  }
  if (closeNow) fail(Error::New(reason), code);
  if (!have) return;
  if (item.kind == Kind::reply) sendCv_.notify_all();
  writeStartedAt_ = std::chrono::steady_clock::now();
  writeBound_ = item.msg ? opts_.writeTimeout : opts_.pingWriteTimeout;
  writeInFlight_ = true;
  // One timer for the whole stream of writes: re-arming it per message costs a system call each.
  if (!writeTimerArmed_) {
    writeTimerArmed_ = true;
    armWriteTimer(writeStartedAt_ + writeBound_);
  }
  auto self = shared_from_this();
  if (!item.msg) {
    ws_.async_ping({}, [self, item](const beast::error_code& ec) { self->onWritten(ec, item); });
    return;
  }
  auto buf = asio::buffer(*item.msg);
  ws_.async_write(buf, [self, item = std::move(item)](const beast::error_code& ec, size_t) {
    self->onWritten(ec, item);
  });
}

void WsConnImpl::armWriteTimer(std::chrono::steady_clock::time_point at) {
  writeTimer_.expires_at(at);
  writeTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec || !self->writeInFlight_) {
      self->writeTimerArmed_ = false;
      return;
    }
    auto due = self->writeStartedAt_ + self->writeBound_;
    if (std::chrono::steady_clock::now() < due) {
      self->armWriteTimer(due);
      return;
    }
    // A write still in flight past its bound: the peer has stopped reading.
    self->writeTimerArmed_ = false;
    self->writeTimedOut_ = true;
    self->fail(Error::New("write: i/o timeout"));
  });
}

void WsConnImpl::onWritten(const beast::error_code& ec, Item item) {
  writeInFlight_ = false;
  if (!item.msg) pingQueued_ = false;
  if (ec) {
    Error err;
    bool pingFailed;
    {
      std::lock_guard lock(mu_);
      // Ended by its own write bound, or by something else (a close) that is not the ping's fault.
      pingFailed = !item.msg && (!ended_ || writeTimedOut_);
      err = ended_ ? endErr_ : Errorf("write: {}", lowerFirst(ec.message()));
    }
    fail(err);
    if (pingFailed && opts_.onPingError) opts_.onPingError(err);
    if (item.done) item.done->set_value(err);
    return;
  }
  if (item.done) item.done->set_value(Error());
  doWrite();
}

void WsConnImpl::noteBuffer() {
  size_t cap = rbuf_.capacity();
  if (cap >= bufHeld_) {
    gReadBufferBytes += cap - bufHeld_;
  } else {
    gReadBufferBytes -= bufHeld_ - cap;
  }
  bufHeld_ = cap;
}

void WsConnImpl::startRead() {
  {
    std::lock_guard lock(mu_);
    if (ended_ || reading_) return;
    reading_ = true;
  }
  readSome();
}

void WsConnImpl::readSome() {
  ws_.async_read_some(rbuf_, kReadStepBytes,
                      [self = shared_from_this()](const beast::error_code& ec, size_t n) { self->onReadSome(ec, n); });
}

Error WsConnImpl::readError(const beast::error_code& ec) {
  if (ec == websocket::error::closed) {
    auto r = ws_.reason();
    std::string text = closeCodeText(r.code);
    std::string msg = fmt::format("websocket: close {}", r.code);
    if (!text.empty()) msg += fmt::format(" ({})", text);
    if (!r.reason.empty()) msg += fmt::format(": {}", std::string(r.reason.data(), r.reason.size()));
    return Error::New(msg);
  }
  if (ec == websocket::error::message_too_big) {
    return Errorf("read: message larger than {} bytes", opts_.maxMessageBytes);
  }
  if (ec == asio::error::eof) return Error::New("websocket: close 1006 (abnormal closure): unexpected EOF");
  return Errorf("read: {}", lowerFirst(ec.message()));
}

void WsConnImpl::onReadSome(const beast::error_code& ec, size_t) {
  if (ec) {
    Error err;
    {
      std::lock_guard lock(mu_);
      reading_ = false;
      err = ended_ ? endErr_ : readError(ec);
    }
    fail(err);
    return;
  }
  if (!ws_.is_message_done()) {
    if (rbuf_.size() >= kSmallMessageBytes) {
      size_t room = messageRoom(opts_, *budget_);
      bool ask;
      {
        std::lock_guard lock(mu_);
        ask = reserved_ == 0;
      }
      if (ask) {
        std::weak_ptr<WsConnImpl> weak = weak_from_this();
        auto budget = budget_;
        auto granted = [weak, budget, room] {
          auto self = weak.lock();
          if (!self) {
            budget->Give(room);
            return;
          }
          asio::post(self->ws_.get_executor(), [self, room] { self->onRoomGranted(room); });
        };
        if (!budget_->Take(room, std::move(granted))) {
          noteBuffer();
          std::lock_guard lock(mu_);
          // Not reading means not seeing pongs either: the deadline waits with us.
          roomWait_ = true;
          return;
        }
        std::lock_guard lock(mu_);
        reserved_ = room;
      }
      // The message has its room: the buffer takes the rest of the frame at once rather than
      // doubling its way there, each step a copy of all read so far. The frame's length was
      // checked against the message limit when its header came.
      size_t want = rbuf_.size() + ws_.read_size_hint(kReadStepBytes);
      if (want > rbuf_.capacity()) rbuf_.reserve(std::max(want, 2 * rbuf_.capacity()));
    }
    noteBuffer();
    readSome();
    return;
  }
  // A buffer as large as the largest message ever read would stay with the connection, and the
  // allocator would keep its pages once it is freed: a large one leaves with its message.
  if (rbuf_.capacity() > kKeepReadBufferBytes) {
    readLarge_ = true;
    ReleaseFreedMemorySoon();
  }
  std::string msg = rbuf_.take(kKeepReadBufferBytes);
  noteBuffer();
  std::shared_ptr<const std::string> answer;
  bool taken = opts_.takeMessage && opts_.takeMessage(msg);
  if (!taken && opts_.answerInline && mayAnswerInline()) {
    // Only the strand queues messages and a reader that waits leaves Read only with one: the
    // reader has answered everything before this message, and its replies are queued ahead.
    answer = opts_.answerInline(msg);
    taken = answer != nullptr;
  }
  size_t giveBack = 0;
  bool again;
  bool queued;
  {
    std::lock_guard lock(mu_);
    reading_ = false;
    // Once reading has stopped nobody is to act on a new message: it goes as if never sent.
    queued = !taken && !draining_;
    size_t charge = queued ? std::min(reserved_, msg.size()) : 0;
    giveBack = reserved_ - charge;
    reserved_ = 0;
    if (ended_) {
      giveBack += charge;
      charge = 0;
    }
    if (queued) {
      inqBytes_ += msg.size();
      inq_.push_back(Incoming{std::move(msg), charge});
    }
    if (draining_) {
      again = false;
    } else if (opts_.readAhead) {
      again = inq_.size() < opts_.maxReadAhead && inqBytes_ < opts_.maxReadAheadBytes;
      // A backlog of our own making must not count against the peer: the deadline waits.
      if (!again) paused_ = true;
    } else {
      again = readWaiters_ > static_cast<int>(inq_.size());
    }
  }
  if (giveBack > 0) budget_->Give(giveBack);
  if (queued) cv_.notify_all();
  if (answer) (void)enqueue(Item{std::move(answer), nullptr, Kind::reply}, true);
  if (again) startRead();
}

bool WsConnImpl::mayAnswerInline() const {
  std::lock_guard lock(mu_);
  return !ended_ && !draining_ && !closeWhenWritten_ && inq_.empty() && readWaiters_ > 0 &&
         queuedReplies_ < opts_.maxQueuedReplies && queuedReplyBytes_ < opts_.maxQueuedReplyBytes;
}

void WsConnImpl::onRoomGranted(size_t n) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      reserved_ = n;
      roomWait_ = false;
      readDeadline_ = std::chrono::steady_clock::now() + opts_.readTimeout;
      n = 0;
    }
  }
  if (n > 0) {
    budget_->Give(n);
    return;
  }
  readSome();
}

Result<std::string> WsConnImpl::Read() {
  std::unique_lock lock(mu_);
  if (inq_.empty() && !ended_ && !draining_) {
    ++readWaiters_;
    if (!opts_.readAhead && !reading_) {
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->startRead(); });
    }
    cv_.wait(lock, [&] { return !inq_.empty() || ended_ || draining_; });
    --readWaiters_;
  }
  return takeIncoming(lock);
}

std::optional<Result<std::string>> WsConnImpl::TryRead() {
  std::unique_lock lock(mu_);
  if (inq_.empty() && !ended_ && !draining_) return std::nullopt;
  return takeIncoming(lock);
}

Result<std::string> WsConnImpl::takeIncoming(std::unique_lock<std::mutex>& lock) {
  if (inq_.empty()) return ended_ ? endErr_ : Error::New("connection draining");
  Incoming in = std::move(inq_.front());
  inq_.pop_front();
  inqBytes_ -= in.msg.size();
  if (paused_ && inq_.size() < opts_.maxReadAhead / 2 + 1 && inqBytes_ <= opts_.maxReadAheadBytes / 2 && !ended_ &&
      !draining_) {
    paused_ = false;
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      {
        std::lock_guard lock(self->mu_);
        self->readDeadline_ = std::chrono::steady_clock::now() + self->opts_.readTimeout;
      }
      self->startRead();
    });
  }
  lock.unlock();
  if (in.charge > 0) budget_->Give(in.charge);
  return std::move(in.msg);
}

void WsConnImpl::fail(Error e, uint16_t closeCode) {
  std::deque<Item> dropped;
  size_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    endErr_ = e;
    dropped.swap(outq_);
    queuedEvents_ = queuedEventBytes_ = queuedReplies_ = queuedReplyBytes_ = 0;
    // What nobody will read any more gives its room back now.
    held = reserved_;
    reserved_ = 0;
    for (auto& in : inq_) {
      held += in.charge;
      in.charge = 0;
    }
  }
  cv_.notify_all();
  sendCv_.notify_all();
  if (held > 0) budget_->Give(held);
  for (auto& it : dropped) {
    if (it.done) it.done->set_value(e);
  }
  auto self = shared_from_this();
  if (closeCode != 0) {
    asio::post(ws_.get_executor(), [self, closeCode, reason = e.Message()] { self->sendClose(closeCode, reason); });
    return;
  }
  asio::post(ws_.get_executor(), [self] { self->closeSocket(); });
}

void WsConnImpl::sendClose(uint16_t code, std::string reason) {
  if (closing_ || !ws_.is_open()) {
    closeSocket();
    return;
  }
  closing_ = true;
  // A peer that reads nothing never takes the frame: the socket closes anyway.
  closeTimer_.expires_after(opts_.closeTimeout);
  closeTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (!ec) self->closeSocket();
  });
  // A close reason holds at most 123 bytes.
  if (reason.size() > 123) reason.resize(123);
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                  [self = shared_from_this()](const beast::error_code&) { self->closeSocket(); });
}

void WsConnImpl::closeSocket() {
  beast::error_code ec;
  readTimer_.cancel();
  writeTimer_.cancel();
  pingTimer_.cancel();
  closeTimer_.cancel();
  ws_.next_layer().closeForDirect();
  auto& sock = beast::get_lowest_layer(ws_);
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  {
    std::lock_guard lock(mu_);
    socketClosed_ = true;
  }
  cv_.notify_all();
}

void WsConnImpl::StopReading() {
  {
    std::lock_guard lock(mu_);
    if (ended_ || draining_) return;
    draining_ = true;
  }
  cv_.notify_all();
}

void WsConnImpl::CloseWhenWritten(uint16_t code, std::string reason) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (!ended_ && !closeWhenWritten_) {
      closeWhenWritten_ = true;
      closeCode_ = code;
      closeReason_ = std::move(reason);
      if (!writing_ && started_) {
        writing_ = true;
        start = true;
      }
    }
  }
  if (start) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  std::unique_lock lock(mu_);
  // A peer that reads nothing ends the connection by the write bound, one that never answers
  // the close frame by the close bound; the slack covers a loop that has stopped.
  cv_.wait_for(lock, opts_.writeTimeout + opts_.closeTimeout + 1s, [&] { return socketClosed_; });
}

void WsConnImpl::Close() { fail(Error::New("use of closed network connection")); }

bool WsConnImpl::Closed() const {
  std::lock_guard lock(mu_);
  return ended_;
}

asio::io_context& ClientIO() {
  // Lives for the process: client connections may outlive any one owner. Two single-threaded
  // contexts taken in turn, for the same reason as the server's (see http.cpp).
  static constexpr int kThreads = 2;
  struct Pool {
    asio::io_context io[kThreads]{asio::io_context(1), asio::io_context(1)};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  };
  static auto* pool = [] {
    auto* p = new Pool();
    for (auto& c : p->io) {
      p->guards.push_back(asio::make_work_guard(c));
      std::thread([&c] {
        SetThreadName("ws-client-io");
        c.run();
      }).detach();
    }
    return p;
  }();
  static std::atomic<unsigned> next{0};
  return pool->io[next.fetch_add(1, std::memory_order_relaxed) % kThreads];
}

}  // namespace detail

using namespace detail;

namespace {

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
  std::string addr = parsed->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", parsed->host, parsed->port)
                                                                  : fmt::format("{}:{}", parsed->host, parsed->port);
  if (ec) return Errorf("dial tcp {}: lookup {}: {}", addr, parsed->host, ec.message());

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
    asio::post(strand, [=] {
      *canceled = true;
      beast::error_code ignored;
      beast::get_lowest_layer(conn->stream()).close(ignored);
    });
  });
  asio::post(strand, [=] {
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
            promise->set_value(*canceled   ? Error::New("context canceled")
                               : *timedOut ? Errorf("dial tcp {}: i/o timeout", addr)
                                         : Errorf("dial tcp {}: connect: {}", addr, lowerFirst(e.message())));
            return;
          }
          SetCloexec(beast::get_lowest_layer(conn->stream()).native_handle());
          if (opts.beforeHandshake) {
            if (Error refused = opts.beforeHandshake(beast::get_lowest_layer(conn->stream()).native_handle())) {
              timer->cancel();
              promise->set_value(Errorf("dial tcp {}: {}", addr, refused));
              return;
            }
          }
          beast::error_code nd;
          beast::get_lowest_layer(conn->stream()).set_option(tcp::no_delay(true), nd);
          conn->stream().set_option(websocket::stream_base::decorator([hdrs](websocket::request_type& req) {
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
                  promise->set_value(Errorf("websocket handshake: {}", lowerFirst(he.message())));
                }
                return;
              }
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
    conn->Close();
    return e;
  }
  return std::shared_ptr<WsConn>(conn);
}

}  // namespace common::net
