#pragma once
// Canonical decomposition (Unicode NFD): two texts are canonically equivalent, as a composed
// "é" and "e" with a combining acute are, exactly when their decompositions are equal.
#include <string>
#include <string_view>

namespace common::utf8 {

// The NFD form of a UTF-8 text; invalid bytes become U+FFFD first.
std::string Decompose(std::string_view s);

// The same a code point at a time, for a caller that compares texts without making them: code
// points go in as they come and come out once nothing that follows can reorder them.
class Decomposer {
 public:
  void Push(char32_t cp);
  // No more input: the last marks are put in order.
  void End();
  // The next code point that is final; false when none is yet.
  bool Next(char32_t& out);

 private:
  void sortMarks(size_t end);
  std::u32string buf_;
  size_t ready_ = 0;  // code points before it are final
  size_t pos_ = 0;    // code points before it were handed out
};

}  // namespace common::utf8
