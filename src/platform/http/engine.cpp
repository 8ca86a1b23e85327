#include "platform/http/engine.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "platform/cores.hpp"
#include "platform/http/loop.hpp"
#include "platform/http/proxy.hpp"
#include "platform/http/transfer.hpp"

namespace ondrel::http {

namespace {

// A loop is one thread, and one saturates at some 20-25k creations a second on loopback;
// measured side by side against the stand-in (bench/event_creation_bench, 15 cores, 256 in
// flight): 1 loop ~19k/s, 2 ~35k/s, 4 ~65k/s, 6-8 ~135-158k/s, 12 no more than 8. So one loop
// per two cores the service may run on, up to 8, and two wherever there are two cores: on two
// (taskset -c 0,1, 10,000 one-second timers) two loops brought the last events of a second in
// at 155 ms where one took 275 ms, for 9 % more CPU per event. Light traffic stays on the
// first loop either way.
constexpr unsigned MAX_DEFAULT_HANDLES = 8;

unsigned default_handles() {
  const unsigned cores = usable_cores();
  return std::clamp(cores / 2, std::min(2u, cores), MAX_DEFAULT_HANDLES);
}

// Loop `index`'s part of `total` requests at once shared among `loops`: the remainder goes to
// the first loops, which light traffic favours anyway.
unsigned share(unsigned total, unsigned loops, unsigned index) {
  return std::max(1u, total / loops + (index < total % loops ? 1u : 0u));
}

Result<void> initialise_curl_once() {
  // libcurl's global set-up is not thread-safe; a function-local static runs it exactly once.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return fail(fmt::format("curl_global_init failed: {}", curl_easy_strerror(code)));
  }
  return {};
}

// A transfer that resumes its awaiting coroutine. It holds the coroutine's executor with its
// outstanding work tracked, so the awaiting side's io_context keeps running until the outcome
// has been handed over.
template <typename Handler>
class AwaitedTransfer final : public detail::Transfer {
 public:
  AwaitedTransfer(Handler handler, Request request)
      : Transfer(std::move(request)),
        executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  const asio::any_io_executor& executor() const noexcept override { return executor_; }

  void resume(Result<Response> outcome) override {
    Handler handler = std::move(handler_);
    handler(std::move(outcome));
    executor_ = asio::any_io_executor();
  }

 private:
  asio::any_io_executor executor_;
  Handler handler_;
};

// Installed in the awaiting side's cancellation slot. It may fire at any time from any thread,
// even after the request finished or the engine went away, so it holds only weak references.
class CancelTransfer {
 public:
  CancelTransfer(std::weak_ptr<detail::Loop> loop, std::weak_ptr<detail::Transfer> transfer)
      : loop_(std::move(loop)), transfer_(std::move(transfer)) {}

  void operator()(asio::cancellation_type type) {
    constexpr auto accepted = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                              asio::cancellation_type::total;
    if ((type & accepted) == asio::cancellation_type::none) {
      return;
    }
    auto transfer = transfer_.lock();
    if (!transfer) {
      return;  // already handed over
    }
    // Seen by the loop if the request reaches it only after this, from another thread.
    transfer->cancel_requested.store(true, std::memory_order_relaxed);
    if (auto loop = loop_.lock()) {
      loop->cancel(std::move(transfer));
    }
  }

 private:
  std::weak_ptr<detail::Loop> loop_;
  std::weak_ptr<detail::Transfer> transfer_;
};

class CurlEngine final : public Engine {
 public:
  explicit CurlEngine(std::vector<std::shared_ptr<detail::Loop>> loops)
      : loops_(std::move(loops)) {}

  ~CurlEngine() override { stop(); }

  asio::awaitable<Result<Response>> send(Request request, std::shared_ptr<Ticket> ticket) override {
    std::shared_ptr<detail::Loop> loop = next_loop();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        [loop = std::move(loop)](auto handler, Request request, std::shared_ptr<Ticket> ticket) {
          start(loop, std::move(handler), std::move(request), std::move(ticket));
        },
        asio::use_awaitable, std::move(request), std::move(ticket));
  }

  void stop() override {
    // A second caller waits here until the first has seen every loop end.
    std::lock_guard lock(stop_mutex_);
    // All loops wind down at once; then each is waited for.
    for (auto& loop : loops_) {
      loop->request_stop();
    }
    for (auto& loop : loops_) {
      loop->join();
    }
  }

  unsigned handles() const noexcept override { return static_cast<unsigned>(loops_.size()); }

  Load load() const noexcept override {
    Load load;
    for (const auto& loop : loops_) {
      load.in_flight += loop->running();
      load.waiting += loop->waiting();
    }
    return load;
  }

 private:
  template <typename Handler>
  static void start(const std::shared_ptr<detail::Loop>& loop, Handler handler, Request request,
                    std::shared_ptr<Ticket> ticket) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto transfer =
        std::make_shared<AwaitedTransfer<Handler>>(std::move(handler), std::move(request));
    transfer->ticket = std::move(ticket);
    if (slot.is_connected()) {
      slot.template emplace<CancelTransfer>(loop, transfer);
    }
    loop->submit(std::move(transfer));
  }

  asio::any_io_executor lane(unsigned index) const override { return loops_.at(index)->executor(); }

  // Work on one of the loops' threads sends on that loop, so that neither the request nor its
  // outcome crosses threads. Elsewhere, the least busy loop, the first on a tie: light traffic
  // stays on one loop, where its connections are pooled and no other thread has to wake, and
  // heavy traffic spreads.
  std::shared_ptr<detail::Loop> next_loop() const {
    if (const detail::Loop* here = detail::Loop::current()) {
      for (const auto& loop : loops_) {
        if (loop.get() == here) {
          return loop;
        }
      }
    }
    auto least_busy =
        std::min_element(loops_.begin(), loops_.end(), [](const auto& a, const auto& b) {
          return a->requests_in_flight() < b->requests_in_flight();
        });
    return *least_busy;
  }

  std::vector<std::shared_ptr<detail::Loop>> loops_;
  std::mutex stop_mutex_;
};

}  // namespace

Result<std::shared_ptr<Engine>> Engine::create(Options options) {
  try {
    if (auto initialised = initialise_curl_once(); !initialised) {
      return std::unexpected(std::move(initialised.error()));
    }
    const unsigned count = options.handles != 0 ? options.handles : default_handles();
    detail::TransferSettings settings{
        .timeout = options.request_timeout,
        .ca_file = std::move(options.ca_file),
        .proxy = read_proxy_settings(),
        .max_body_bytes = options.max_body_bytes,
    };
    std::vector<std::shared_ptr<detail::Loop>> loops;
    for (unsigned index = 0; index < count; ++index) {
      const detail::LoopLimits limits{
          .pooled_connections = std::max(1u, options.pooled_connections),
          .running_requests = share(options.max_concurrent_requests, count, index),
      };
      auto loop = detail::Loop::start(settings, limits, index);
      if (!loop) {
        return std::unexpected(std::move(loop.error()));
      }
      loops.push_back(std::move(*loop));
    }
    return std::make_shared<CurlEngine>(std::move(loops));
  } catch (const std::exception& error) {
    return fail(fmt::format("Failed to set up the HTTP engine: {}", error.what()));
  }
}

}  // namespace ondrel::http
