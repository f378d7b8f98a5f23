#include "common/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common {

LineReader::LineReader(int fd, off_t offset, bool unterminatedLast, size_t initial, size_t max)
    : fd_(fd),
      fileOff_(offset),
      consumed_(offset),
      unterminatedLast_(unterminatedLast),
      max_(max),
      buf_(new char[initial < max ? initial : max]),
      cap_(initial < max ? initial : max) {}

namespace {

constexpr size_t kLineProbeBytes = 64 << 10;  // read ahead at a time for a line's end

}  // namespace

size_t LineReader::roomForLine() const {
  // The buffer holds the start of one line: its end is looked for ahead in the file, and the
  // buffer grown once to hold it. Grown by doubling, a long line went through buffers of
  // several times its size, each fresh memory that is costly to fault in.
  size_t need = end_;
  off_t at = fileOff_;
  std::unique_ptr<char[]> probe(new char[kLineProbeBytes]);
  while (need < max_) {
    const size_t want = std::min(kLineProbeBytes, max_ - need);
    ssize_t n = ::pread(fd_, probe.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the read that follows meets the end or the error again
    if (const void* nl = std::memchr(probe.get(), '\n', static_cast<size_t>(n))) {
      need += static_cast<size_t>(static_cast<const char*>(nl) - probe.get()) + 1;
      break;
    }
    need += static_cast<size_t>(n);
    at += n;
  }
  const size_t rounded = (need + kLineProbeBytes - 1) / kLineProbeBytes * kLineProbeBytes;
  return std::min(max_, std::max(rounded, cap_ + kLineProbeBytes));
}

bool LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= max_) return false;
    const size_t grown = roomForLine();
    std::unique_ptr<char[]> b(new char[grown]);
    std::memcpy(b.get(), buf_.get(), end_);
    buf_ = std::move(b);
    cap_ = grown;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buf_.get() + end_, cap_ - end_, fileOff_);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    fileOff_ += n;
    return true;
  }
}

LineReader::Status LineReader::Next(std::string_view& line) {
  for (;;) {
    const char* base = buf_.get() + start_;
    const void* nl = std::memchr(base, '\n', end_ - start_);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - base;
      start_ += len + 1;
      consumed_ += static_cast<off_t>(len + 1);
      if (skipping_) {
        skipping_ = false;
        return Status::TooLong;
      }
      if (len > 0 && base[len - 1] == '\r') --len;
      line = std::string_view(base, len);
      return Status::Line;
    }
    if (skipping_) {
      // Throw away the rest of the over-long line as it arrives.
      consumed_ += static_cast<off_t>(end_ - start_);
      start_ = end_ = 0;
    }
    bool full = start_ == 0 && end_ == cap_ && cap_ >= max_;
    if (full) {
      skipping_ = true;
      consumed_ += static_cast<off_t>(end_ - start_);
      start_ = end_ = 0;
      continue;
    }
    if (fill()) continue;
    if (errno_ != 0) return Status::Error;
    if (skipping_) {
      // An over-long last line without its "\n": passed over only once it is complete.
      if (!unterminatedLast_) return Status::End;
      skipping_ = false;
      terminated_ = false;
      return Status::TooLong;
    }
    if (end_ > start_ && unterminatedLast_) {
      size_t len = end_ - start_;
      const char* b = buf_.get() + start_;
      start_ = end_;
      consumed_ += static_cast<off_t>(len);
      terminated_ = false;
      if (len > 0 && b[len - 1] == '\r') --len;
      line = std::string_view(b, len);
      return Status::Line;
    }
    return Status::End;
  }
}

bool LineSplitter::emit(std::string_view line, const LineFunc& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!onLine(line)) stopped_ = true;
  return !stopped_;
}

bool LineSplitter::Feed(std::string_view data, const LineFunc& onLine) {
  if (stopped_) return false;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + data.size() > max_) {
        tooLong_ = stopped_ = true;
        pending_.clear();
        return false;
      }
      pending_.append(data);
      return true;
    }
    if (pending_.size() + nl > max_) {
      tooLong_ = stopped_ = true;
      pending_.clear();
      return false;
    }
    bool more;
    if (pending_.empty()) {
      more = emit(data.substr(0, nl), onLine);
    } else {
      pending_.append(data.substr(0, nl));
      std::string line = std::move(pending_);
      pending_.clear();
      more = emit(line, onLine);
    }
    data.remove_prefix(nl + 1);
    if (!more) return false;
  }
  return true;
}

void LineSplitter::Finish(const LineFunc& onLine) {
  if (stopped_ || pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  emit(line, onLine);
}

}  // namespace common
