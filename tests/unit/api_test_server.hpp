#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "run_on_loop.hpp"

// A stand-in of the platform API for the API client's tests: a real HTTP server on 127.0.0.1
// that answers from scripted replies and records what it receives.
namespace ondrel::testing {

struct Recorded {
  std::string method;
  std::string target;  // as sent, percent-encoding kept
  std::optional<std::string> authorization;
  std::string content_type;
  std::string body;
  std::optional<std::string> idempotency_key = std::nullopt;
};

struct Reply {
  int status = 200;
  std::string body;
  // Announces a longer body than it sends and drops the connection after the head.
  bool truncated = false;
  // With `truncated`, the length announced; 0: 100 bytes more than the body.
  std::size_t announced_bytes = 0;
};

class ApiTestServer {
 public:
  ApiTestServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A server thread stays with its keep-alive connection, so a burst of connections would
    // queue behind idle ones; closing after each answer keeps the threads turning.
    server_.set_keep_alive_max_count(1);
    server_.set_socket_options([this](int fd) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Without it the head and body writes wait for the client's delayed acknowledgement.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      listen_fd_ = fd;
    });
    // Routes rather than a pre-routing handler: only a route sees the request body.
    const auto answer_any = [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    };
    server_.Get(".*", answer_any);
    server_.Post(".*", answer_any);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // httplib listens with a backlog of 5, too few for a burst of connections.
    ::listen(listen_fd_, SOMAXCONN);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~ApiTestServer() {
    server_.stop();
    thread_.join();
  }

  ApiTestServer(const ApiTestServer&) = delete;
  ApiTestServer& operator=(const ApiTestServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies to "METHOD path" in turn; the last one repeats. Unscripted requests get 404.
  void script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[method + " " + path] = std::deque<Reply>(replies.begin(), replies.end());
  }

  // Computes the reply from the request (e.g. to answer by the token it carries).
  void handle(const std::string& method, const std::string& path,
              std::function<Reply(const Recorded&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_[method + " " + path] = std::move(handler);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    Recorded recorded{request.method, request.target, std::nullopt,
                      request.get_header_value("Content-Type"), request.body};
    if (request.has_header("Authorization")) {
      recorded.authorization = request.get_header_value("Authorization");
    }
    if (request.has_header("Idempotency-Key")) {
      recorded.idempotency_key = request.get_header_value("Idempotency-Key");
    }
    const Reply reply = next_reply(request.method + " " + request.path, recorded);
    response.status = reply.status;
    if (reply.truncated) {
      response.set_content_provider(
          reply.announced_bytes != 0 ? reply.announced_bytes : reply.body.size() + 100,
          "application/json",
          [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            return false;  // gives up: the connection closes short of the length
          });
    } else {
      response.set_content(reply.body, "application/json");
    }
  }

  Reply next_reply(const std::string& key, const Recorded& recorded) {
    std::function<Reply(const Recorded&)> handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      if (auto found = handlers_.find(key); found != handlers_.end()) {
        handler = found->second;
      } else if (auto scripted = scripts_.find(key); scripted != scripts_.end()) {
        std::deque<Reply>& replies = scripted->second;
        Reply reply = replies.front();
        if (replies.size() > 1) {
          replies.pop_front();
        }
        return reply;
      } else {
        return Reply{404, "no script for " + key};
      }
    }
    return handler(recorded);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, std::function<Reply(const Recorded&)>> handlers_;
  std::vector<Recorded> requests_;
};

// A clock whose sleeps return at once, moving its time forward by what they were asked to
// wait and recording each span, so retry sequences of minutes or hours run in no time. The
// wait numbered `cancel_at` (counting from 1) ends as cancelled instead, which is how a test
// stops a loop that would otherwise run for ever. Safe to share between threads.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::int64_t unix_seconds = 2000) : seconds_(unix_seconds) {}

  Instant now() const override { return *Instant::from_unix(seconds_.load()); }
  SteadyTime steady_now() const override { return SteadyTime(std::chrono::seconds(seconds_)); }

  asio::awaitable<Wake> sleep_for(std::chrono::nanoseconds span) override {
    co_return record(std::chrono::duration_cast<std::chrono::milliseconds>(span));
  }
  asio::awaitable<Wake> sleep_until(Instant deadline) override {
    co_return record(std::chrono::seconds(deadline.unix_seconds() - seconds_.load()));
  }

  void cancel_at(std::size_t wait_number) { cancel_at_ = wait_number; }
  // Called with each span before the wait returns, e.g. to act "meanwhile".
  void on_wait(std::function<void(std::chrono::milliseconds)> hook) { on_wait_ = std::move(hook); }
  void set_now(std::int64_t unix_seconds) { seconds_ = unix_seconds; }

  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  Wake record(std::chrono::milliseconds span) {
    std::size_t number;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(span);
      number = waits_.size();
      seconds_ += std::chrono::duration_cast<std::chrono::seconds>(span).count();
    }
    if (on_wait_) {
      on_wait_(span);
    }
    return number == cancel_at_ ? Wake::cancelled : Wake::elapsed;
  }

  std::atomic<std::int64_t> seconds_;
  std::atomic<std::size_t> cancel_at_ = 0;
  std::function<void(std::chrono::milliseconds)> on_wait_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace ondrel::testing
