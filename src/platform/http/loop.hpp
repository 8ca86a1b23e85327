#pragma once

#include <curl/curl.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/easy.hpp"
#include "platform/http/transfer.hpp"

// One curl multi handle driven by asio on a thread of its own: libcurl tells the loop which
// sockets to watch and when to call it back, and the loop's single-threaded io_context waits
// for exactly that. Everything but `submit`, `cancel` and `stop` runs on the loop's thread.
namespace ondrel::http::detail {

struct LoopLimits {
  // Idle connections kept for reuse.
  unsigned pooled_connections;
  // Requests run at once; later ones wait in the order they arrived.
  unsigned running_requests;
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  static Result<std::shared_ptr<Loop>> start(TransferSettings settings, LoopLimits limits,
                                             unsigned index);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // These may be called from any thread.
  void submit(std::shared_ptr<Transfer> transfer);
  // The loop whose thread calls, if any: work running there sends on its own loop, without a
  // hand-over to another thread either way.
  static Loop* current() noexcept;
  // Where work runs beside the loop's requests, on its thread.
  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  // Requests submitted whose outcome has not been handed over yet, waiting ones included.
  unsigned requests_in_flight() const noexcept { return load_.load(std::memory_order_relaxed); }
  // Requests on the wire, and those waiting for their turn, as of the loop's latest change.
  unsigned running() const noexcept { return running_.load(std::memory_order_relaxed); }
  unsigned waiting() const noexcept { return queued_.load(std::memory_order_relaxed); }
  void cancel(std::weak_ptr<Transfer> transfer);
  // Ends the request if it still waits for its turn; one on the wire goes on.
  void withdraw(std::weak_ptr<Transfer> transfer);
  // Ends every request submitted with an error and lets the thread finish; `join` waits for
  // it, except on the loop's own thread, where it lets the thread end on its own.
  void request_stop();
  void join();

 private:
  struct Socket;
  // Outcomes bound for one executor, handed over in one go: a list linked through the
  // transfers themselves, so that handing over allocates nothing the other thread must free.
  struct Batch {
    asio::any_io_executor executor;
    // Sent from this loop's thread: its executor runs here.
    bool local = false;
    std::shared_ptr<Transfer> first;
    Transfer* last = nullptr;
    unsigned count = 0;
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  Loop(TransferSettings settings, LoopLimits limits)
      : settings_(std::move(settings)), limits_(limits) {}
  Result<void> set_up(unsigned index);
  void run(unsigned index);
  void shut_down();

  // Requests.
  void drain_mailbox();
  // Begins the requests of the stack from `head` on, oldest first.
  void begin_arrived(Transfer* head);
  void begin(std::shared_ptr<Transfer> transfer);
  void enqueue(std::shared_ptr<Transfer> transfer);
  void launch(std::shared_ptr<Transfer> transfer);
  void launch_waiting();
  void leave_queue(Transfer& transfer, std::string reason);
  Result<void> attach(Transfer& transfer);
  void finish(Transfer& transfer, Result<Response> outcome);
  void end_unsent(std::shared_ptr<Transfer> transfer, std::string reason);
  void deliver(std::shared_ptr<Transfer> transfer, Result<Response> outcome);
  // Hands the outcomes of this turn over. Those bound for work on this thread resume it here
  // and now when `at_rest` (the loop is between its own steps, not inside a caller's send).
  void flush_deliveries(bool at_rest = true);
  static void refuse(std::shared_ptr<Transfer> transfer, const char* reason);
  void interrupt(Transfer& transfer, std::string reason);
  void collect_finished();
  void drive(curl_socket_t socket, int events);
  void note_counts() noexcept;

  // Deadlines.
  void track_deadline(Transfer& transfer, TimePoint when);
  void untrack_deadline(Transfer& transfer);
  void rearm_deadline();
  void arm_deadline(TimePoint when);
  void expire_overdue();
  std::string timeout_message(const Transfer& transfer, TimePoint now) const;
  static std::string waiting_timeout_message(const Transfer& transfer, TimePoint now);

  // Sockets.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t socket);
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketp);
  curl_socket_t open_socket(const curl_sockaddr& address);
  int close_socket(curl_socket_t fd);
  void watch(curl_socket_t fd, int what);
  void retire(Socket& socket);
  std::shared_ptr<Socket> find_or_adopt(curl_socket_t fd);
  void arm(const std::shared_ptr<Socket>& socket);
  void on_ready(const std::shared_ptr<Socket>& socket, int event, const std::error_code& error);

  // libcurl's own timer.
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void schedule_curl_timeout(long timeout_ms);
  void arm_curl_timer(TimePoint when);
  void on_curl_timer();
  void kick();

  // Declared first so that it is destroyed last, after everything that uses it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  TransferSettings settings_;
  LoopLimits limits_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::vector<std::unique_ptr<EasyHandle>> idle_handles_;
  // Oldest first.
  std::list<std::shared_ptr<Transfer>> in_flight_;
  // Requests beyond limits_.running_requests, in the order they arrived. A plain request's
  // time-out has not started; one with a ticket may reach its ticket's deadline here.
  std::list<std::shared_ptr<Transfer>> waiting_;
  // Every request in flight and every waiting one with a ticket, by deadline: one timer, for
  // the earliest, serves them all. A request that ends in time only leaves the map; the timer
  // then fires for nothing and is set for whatever is earliest by then.
  Transfer::Deadlines deadlines_;
  asio::steady_timer deadline_timer_{io_};
  // When the timer is set to fire, and which setting of it is current: setting it anew
  // aborts the wait before, whose handler must then do nothing.
  std::optional<TimePoint> deadline_due_;
  unsigned deadline_generation_ = 0;
  asio::steady_timer curl_timer_{io_};
  std::optional<TimePoint> curl_due_;
  std::optional<TimePoint> curl_timer_expiry_;
  unsigned curl_timer_generation_ = 0;
  bool kick_posted_ = false;
  bool stopping_ = false;
  // Requests handed in by other threads: a lock-free stack, newest first, that the loop takes
  // whole, so that thousands of firings handing in at once never wait on one another. Only
  // the first of a run of them posts to the loop. MAILBOX_CLOSED once stopping; what it held
  // then waits in closed_mailbox_ for the shutdown, which the post to it orders after.
  static inline Transfer* const MAILBOX_CLOSED = reinterpret_cast<Transfer*>(alignof(Transfer));
  std::atomic<Transfer*> mailbox_{nullptr};
  Transfer* closed_mailbox_ = nullptr;
  std::vector<std::shared_ptr<Transfer>> arrived_;
  std::atomic<unsigned> load_ = 0;
  std::atomic<unsigned> running_ = 0;
  std::atomic<unsigned> queued_ = 0;
  // Outcomes of this turn of the loop, sent on when it ends so that each awaiting executor is
  // woken once, not once per request.
  std::vector<Batch> batches_;
  std::vector<Batch> spare_batches_;
  std::thread thread_;
};

}  // namespace ondrel::http::detail
