// The read side: messages read a step at a time under the shared read budget, handed to
// takeMessage or answerInline or queued for Read within the read-ahead bounds, and the texts
// of the ways a read ends.
#include "common/case_fold.h"
#include "common/memtrim.h"
#include "common/net/ws_conn.h"

namespace common::net::detail {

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


// Room a message asks for once it is past the small size: a whole message, but never more than
// the budget has, so that one message can always be read.
size_t messageRoom(const WsOptions& o, const ReadBudget& b) { return std::min(o.maxMessageBytes, b.Limit()); }

}  // namespace

void WsConnImpl::noteBuffer() {
  size_t cap = rbuf_.capacity();
  CountReadBuffer(bufHeld_, cap);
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
  return Errorf("read: {}", AsciiLowerFirst(ec.message()));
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
         replies_.messages < opts_.maxQueuedReplies && replies_.bytes < opts_.maxQueuedReplyBytes;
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

}  // namespace common::net::detail
