#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The record of requests: one JSON line each, numbered in the order they were added. Lines go
// to a file descriptor through a buffer that a thread of its own writes out at least every
// `flush_every` (and at the end), so recording costs a request an append, not a write; the
// last `keep` lines also stay in memory for the admin route.
namespace standin {

class Recorder {
 public:
  struct Options {
    int fd = -1;  // where lines go; -1 for nowhere
    bool owns_fd = false;
    std::size_t keep = 0;
    std::chrono::milliseconds flush_every{50};
  };

  explicit Recorder(Options options);
  ~Recorder();  // writes out what is left
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Whether a line added would go anywhere; callers skip building lines otherwise.
  bool enabled() const { return options_.fd >= 0 || options_.keep > 0; }

  // Adds the line {"seq":N<members>}, where `members` is the rest of an object's members,
  // each preceded by a comma.
  void add(std::string members);

  // The kept lines numbered above `seq`, oldest first, as a JSON array.
  std::string kept_since(std::uint64_t seq) const;

  // Writes out what has been added so far, now.
  void flush();

 private:
  void write_out(const std::string& bytes);
  void run_writer();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  std::deque<std::pair<std::uint64_t, std::string>> kept_;  // numbers and members
  std::uint64_t added_ = 0;
  bool stopping_ = false;
  bool write_failed_ = false;  // guarded by write_mutex_
  std::mutex write_mutex_;     // one writer at a time: the thread, or a flush
  std::string writing_;        // guarded by write_mutex_
  std::thread writer_;
};

}  // namespace standin
