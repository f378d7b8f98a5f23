// A connection's life: its queue of messages with one write in flight, the read, write and
// ping timers, and its end (close frame, socket closed).
#include "common/case_fold.h"
#include "common/memtrim.h"
#include "common/net/ws_conn.h"

namespace common::net::detail {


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
  if (client_) ws_.write_buffer_bytes(kClientWriteBufferBytes);
  ws_.text(true);
}

WsConnImpl::~WsConnImpl() {
  // The large messages it read are gone with it: their pages may go back.
  if (readLarge_) ReleaseFreedMemorySoon();
  CountReadBuffer(bufHeld_, 0);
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
      if (events_.messages + 1 > opts_.maxQueuedMessages ||
          (events_.bytes > 0 && events_.bytes + size > opts_.maxQueuedBytes + opts_.maxMessageBytes)) {
        overflow = Errorf("send queue full ({} messages, {} bytes queued)", events_.messages, events_.bytes);
      } else {
        events_.add(size);
      }
    } else if (item.kind == Kind::reply) {
      // Waiting here holds up the replier, which then reads no further requests: the peer
      // slows itself down instead of being dropped. An answer from the I/O thread was given
      // only while there was room, and it must not wait there.
      if (!onStrand) sendCv_.wait(lock, [&] {
        return ended_ || replies_.messages == 0 ||
               (replies_.messages < opts_.maxQueuedReplies && replies_.bytes + size <= opts_.maxQueuedReplyBytes);
      });
      if (ended_) return endErr_;
      replies_.add(size);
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
  if (start) runOnStrand(onStrand, &WsConnImpl::doWrite);
  return {};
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
      if (QueueCount* count = countOf(item.kind)) count->remove(item.msg->size());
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
    bool ended;
    Error err = writeFailed(ec.message(), &ended);
    // Ended by its own write bound, or by something else (a close) that is not the ping's fault.
    bool pingFailed = !item.msg && (!ended || writeTimedOut_);
    fail(err);
    if (pingFailed && opts_.onPingError) opts_.onPingError(err);
    if (item.done) item.done->set_value(err);
    return;
  }
  if (item.done) item.done->set_value(Error());
  doWrite();
}

Error WsConnImpl::writeFailed(const std::string& cause, bool* ended) {
  std::lock_guard lock(mu_);
  if (ended) *ended = ended_;
  return ended_ ? endErr_ : Errorf("write: {}", AsciiLowerFirst(cause));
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
    events_ = replies_ = {};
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
  if (reason.size() > kMaxCloseReasonBytes) reason.resize(kMaxCloseReasonBytes);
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
  cv_.wait_for(lock, opts_.writeTimeout + opts_.closeTimeout + kCloseWaitSlack, [&] { return socketClosed_; });
}

void WsConnImpl::Close() { fail(Error::New("use of closed network connection")); }

bool WsConnImpl::Closed() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace common::net::detail
