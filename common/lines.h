#pragma once
// Line-by-line reading of JSONL files: lines end at "\n", one "\r" before it is dropped, the
// buffer starts at 1 MiB and grows to hold a longer line, up to 10 MiB, which a line and its
// "\n" must fit in.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace common {

constexpr size_t kLineBufferInitial = 1 << 20;   // 1 MiB
constexpr size_t kLineBufferMax = 10 << 20;      // 10 MiB

class LineReader {
 public:
  enum class Status {
    Line,     // `line` holds the next line
    TooLong,  // a line did not fit in the maximum buffer; it has been passed over
    End,      // no further complete line
    Error,    // a read failed; errnoValue() tells why
  };

  // Reads `fd` from `offset` with pread; the descriptor stays the caller's.
  // `unterminatedLast`: return a last line without "\n" at end of file (history loaders);
  // false leaves it unread so a half-written line is read whole on a later poll (watchers).
  LineReader(int fd, off_t offset, bool unterminatedLast, size_t initial = kLineBufferInitial,
             size_t max = kLineBufferMax);

  // The line stays valid until the next call.
  Status Next(std::string_view& line);
  // Offset just past the last line returned or passed over.
  off_t Offset() const { return consumed_; }
  // Whether that line ended with "\n" (false only for an unterminated last line).
  bool Terminated() const { return terminated_; }
  int errnoValue() const { return errno_; }

 private:
  bool fill();
  size_t roomForLine() const;
  int fd_;
  off_t fileOff_;   // next byte to read from the file
  off_t consumed_;  // file offset of buf_[start_]
  bool unterminatedLast_;
  size_t max_;
  // Not value-initialised: a large read would zero every page before reading into it.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that did not fit
  bool terminated_ = true;
  int errno_ = 0;
};

// The same line rules over a stream that arrives in pieces (a child's output): lines end at
// "\n" with one "\r" before it dropped, a last line without "\n" counts at Finish, and a line
// longer than `max` stops the splitting (TooLong).
class LineSplitter {
 public:
  // Returns false to stop: later input is then dropped.
  using LineFunc = std::function<bool(std::string_view line)>;
  explicit LineSplitter(size_t max = kLineBufferMax) : max_(max) {}

  // Hands each complete line in `data` to `onLine`; false once stopped.
  bool Feed(std::string_view data, const LineFunc& onLine);
  // The unterminated last line, when there is one and nothing stopped before.
  void Finish(const LineFunc& onLine);
  bool Stopped() const { return stopped_; }
  bool TooLong() const { return tooLong_; }

 private:
  bool emit(std::string_view line, const LineFunc& onLine);
  size_t max_;
  std::string pending_;
  bool stopped_ = false;
  bool tooLong_ = false;
};

}  // namespace common
