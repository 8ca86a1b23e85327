#include "recorder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace standin {
namespace {

// A buffer this large is written out at once rather than at the next tick.
constexpr std::size_t kEagerBytes = 1024 * 1024;

}  // namespace

Recorder::Recorder(Options options) : options_(options) {
  if (options_.fd >= 0) {
    writer_ = std::thread([this] { run_writer(); });
  }
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) {
    writer_.join();
  }
  flush();
  if (options_.owns_fd && options_.fd >= 0) {
    ::close(options_.fd);
  }
}

void Recorder::add(std::string members) {
  if (!enabled()) {
    return;
  }
  // Everything but the number is built by the caller, so the lock covers little more than a
  // copy; contended, it was what limited the server.
  std::pair<std::uint64_t, std::string> dropped;
  std::unique_lock lock(mutex_);
  const std::uint64_t seq = ++added_;
  if (options_.fd >= 0) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), seq).ptr;
    pending_.append(R"({"seq":)").append(digits, end).append(members).append("}\n");
  }
  if (options_.keep > 0) {
    kept_.emplace_back(seq, std::move(members));
    if (kept_.size() > options_.keep) {
      dropped = std::move(kept_.front());
      kept_.pop_front();
    }
  }
  const bool eager = pending_.size() >= kEagerBytes;
  lock.unlock();
  if (eager) {
    wake_.notify_one();
  }
}

std::string Recorder::kept_since(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  for (const auto& [number, members] : kept_) {
    if (number > seq) {
      fmt::format_to(std::back_inserter(out), R"({}{{"seq":{}{}}})", out.size() > 1 ? "," : "",
                     number, members);
    }
  }
  out.push_back(']');
  return out;
}

void Recorder::flush() {
  std::lock_guard writing(write_mutex_);
  {
    // The buffers swap roles, so both keep their capacity and adding never regrows one.
    std::lock_guard lock(mutex_);
    pending_.swap(writing_);
  }
  write_out(writing_);
  writing_.clear();
}

void Recorder::write_out(const std::string& bytes) {
  std::size_t written = 0;
  while (!write_failed_ && options_.fd >= 0 && written < bytes.size()) {
    const ssize_t count = ::write(options_.fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      // Once is enough: the server goes on serving without a record.
      fmt::print(stderr, "platform-standin: cannot write the record: {}\n", std::strerror(errno));
      write_failed_ = true;
    } else {
      written += static_cast<std::size_t>(count);
    }
  }
}

void Recorder::run_writer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.flush_every,
                   [this] { return stopping_ || pending_.size() >= kEagerBytes; });
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace standin
