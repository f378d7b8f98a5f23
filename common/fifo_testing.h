#pragma once
// A FIFO planted where a regular file is expected, for tests of readers that must not wait on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace common::testutil {

// Creates the FIFO (and its folders). While the object lives, a reader stuck opening it is let
// go after a generous bound by a writer that opens and closes the other end: a broken reader
// then fails its test instead of hanging it.
class PlantedFifo {
 public:
  explicit PlantedFifo(std::string path, std::chrono::seconds bound = std::chrono::seconds(20)) : path_(std::move(path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    made_ = ::mkfifo(path_.c_str(), 0644) == 0;
    rescuer_ = std::thread([this, bound] {
      const auto deadline = std::chrono::steady_clock::now() + bound;
      while (!done_) {
        if (std::chrono::steady_clock::now() >= deadline) {
          int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails while no reader waits
          if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~PlantedFifo() {
    done_ = true;
    rescuer_.join();
  }
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
  std::atomic<bool> done_{false};
  std::thread rescuer_;
};

}  // namespace common::testutil
