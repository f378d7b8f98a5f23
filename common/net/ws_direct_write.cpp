// The direct writer: a small message goes out as one whole frame from the sender's own thread
// when nothing else is queued or being written, beside the stream's writes on the strand, with
// the wire's lock keeping the frames of the two writers whole.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "common/net/ws_conn.h"
#include "common/random.h"

namespace common::net::detail {

void teardown(beast::role_type role, WireSocket& s, boost::system::error_code& ec) {
  s.closeForDirect();
  beast::websocket::teardown(role, s.next_layer(), ec);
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
    Error e = writeFailed(std::error_code(err, std::system_category()).message());
    fail(e);
    return e;
  }
  if (!wrote || sent == 0) {
    // The stream is writing (a pong) or the socket is full: the strand writes the message, ahead
    // of whatever was queued meanwhile.
    {
      std::lock_guard lock(mu_);
      if (ended_) return endErr_;
      countOf(item.kind)->add(len);
      outq_.push_front(std::move(item));
    }
    runOnStrand(onStrand, &WsConnImpl::doWrite);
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
    runOnStrand(onStrand, &WsConnImpl::writeRest, std::move(f), sent);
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
  if (more) runOnStrand(onStrand, &WsConnImpl::doWrite);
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
                        self->fail(self->writeFailed(ec.message()));
                        return;
                      }
                      self->doWrite();
                    });
}

}  // namespace common::net::detail
