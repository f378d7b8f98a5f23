#pragma once
// For tests: reads QR codes back with zbarimg, from PNG bytes or from the half-block text.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/exec.h"
#include "common/fsutil.h"

namespace korvane::qr::testutil {

// The payloads zbarimg finds in an image file, one per code, in its order.
inline std::vector<std::string> ScanImageFile(const std::string& path) {
  auto r = common::exec::Run({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path});
  std::vector<std::string> out;
  std::string text = r.output.out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline std::string TempFile(const std::string& suffix, const std::string& data) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qrtestXXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return "";
  ::close(fd);
  std::string path(buf.data());
  (void)common::fs::WriteFileAtomic(path, data, 0600);
  return path;
}

inline std::vector<std::string> ScanPNG(const std::string& png) {
  std::string path = TempFile(".png", png);
  auto out = ScanImageFile(path);
  ::unlink(path.c_str());
  return out;
}

// The half-block lines of one code (as RenderText writes them) drawn as a grey-scale image,
// each module `scale` pixels wide.
inline std::string TextToPGM(const std::vector<std::string>& lines, int scale = 4) {
  std::vector<std::vector<int>> rows;  // 1 = light
  for (const auto& line : lines) {
    std::vector<int> up, down;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        up.push_back(0), down.push_back(0), ++i;
      } else if (line.compare(i, 3, "\u2588") == 0) {
        up.push_back(1), down.push_back(1), i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        up.push_back(1), down.push_back(0), i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        up.push_back(0), down.push_back(1), i += 3;
      } else {
        ++i;
      }
    }
    rows.push_back(up);
    rows.push_back(down);
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  std::string img = "P5\n" + std::to_string(width * scale) + " " + std::to_string(rows.size() * scale) + "\n255\n";
  for (const auto& r : rows) {
    std::string line;
    for (size_t x = 0; x < width; ++x) line.append(scale, x < r.size() && r[x] ? '\xff' : '\0');
    for (int k = 0; k < scale; ++k) img += line;
  }
  return img;
}

// Every code in printed text: the block lines between "Scan QR code to connect:" and the blank
// line after them.
inline std::vector<std::string> ScanPrintedText(const std::string& text) {
  std::vector<std::string> found;
  std::vector<std::string> block;
  bool inCode = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.find("Scan QR code to connect:") != std::string::npos) {
      inCode = true;
      block.clear();
      continue;
    }
    if (!inCode) continue;
    if (line.empty()) {
      inCode = false;
      std::string path = TempFile(".pgm", TextToPGM(block));
      for (auto& p : ScanImageFile(path)) found.push_back(p);
      ::unlink(path.c_str());
      continue;
    }
    block.push_back(line);
  }
  return found;
}

}  // namespace korvane::qr::testutil
