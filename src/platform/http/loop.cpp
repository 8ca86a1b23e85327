#include "platform/http/loop.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/post.hpp>

#include "platform/log.hpp"

namespace ondrel::http::detail {

namespace {

constexpr const char* ENGINE_STOPPED = "HTTP engine stopped";
constexpr const char* REQUEST_CANCELLED = "Request cancelled";

}  // namespace

Result<std::shared_ptr<Loop>> Loop::start(TransferSettings settings, LoopLimits limits,
                                          unsigned index) {
  std::shared_ptr<Loop> loop(new Loop(std::move(settings), limits));
  if (auto ready = loop->set_up(index); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return loop;
}

Result<void> Loop::set_up(unsigned index) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    return fail("curl_multi_init failed");
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // libcurl's default cache holds four connections per handle added, which closes pooled
  // connections whenever the number of requests in flight drops.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(limits_.pooled_connections));
  try {
    thread_ = std::thread([this, index] { run(index); });
  } catch (const std::system_error& error) {
    return fail(fmt::format("Failed to start an HTTP loop thread: {}", error.what()));
  }
  return {};
}

Loop::~Loop() {
  request_stop();
  join();
  if (multi_ != nullptr) {
    shut_down();  // the thread never started
  }
}

void Loop::run(unsigned index) {
  const std::string name = fmt::format("http-{}", index);
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& error) {
      log::error("HTTP loop {}: {}", index, error.what());
    }
  }
}

void Loop::submit(std::shared_ptr<Transfer> transfer) {
  std::unique_lock lock(mailbox_mutex_);
  if (mailbox_closed_) {
    lock.unlock();
    refuse(std::move(transfer));
    return;
  }
  const bool first = mailbox_.empty();
  mailbox_.push_back(std::move(transfer));
  load_.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  if (first) {
    asio::post(io_, [this] { drain_mailbox(); });
  }
}

void Loop::refuse(std::shared_ptr<Transfer> transfer) {
  const asio::any_io_executor executor = transfer->executor();
  asio::post(executor,
             [transfer = std::move(transfer)] { transfer->resume(fail(ENGINE_STOPPED)); });
}

// A request still in the mailbox is not found here; `begin` sees that it was cancelled.
void Loop::cancel(std::weak_ptr<Transfer> transfer) {
  asio::post(io_, [this, weak = std::move(transfer)] {
    auto transfer = weak.lock();
    if (!transfer) {
      return;
    }
    if (transfer->stage == Transfer::Stage::waiting) {
      withdraw(*transfer, REQUEST_CANCELLED);
    } else if (transfer->stage == Transfer::Stage::in_flight) {
      interrupt(*transfer, REQUEST_CANCELLED);
      launch_waiting();
    }
    flush_deliveries();
  });
}

// Closing the mailbox under its lock means every request is either refused at once or
// already in the mailbox, where shutting down finds it.
void Loop::request_stop() {
  {
    std::lock_guard lock(mailbox_mutex_);
    if (mailbox_closed_) {
      return;
    }
    mailbox_closed_ = true;
  }
  if (thread_.joinable()) {
    asio::post(io_, [this] { shut_down(); });
  }
}

void Loop::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Ends what waits and what is in flight, closes every connection and lets `run` return once
// the aborted waits have drained.
void Loop::shut_down() {
  stopping_ = true;
  drain_mailbox();
  while (!waiting_.empty()) {
    withdraw(*waiting_.front(), ENGINE_STOPPED);
  }
  while (!in_flight_.empty()) {
    interrupt(*in_flight_.front(), ENGINE_STOPPED);
  }
  flush_deliveries();
  idle_handles_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [fd, socket] : sockets_) {
    retire(*socket);
  }
  sockets_.clear();
  deadline_timer_.cancel();
  curl_timer_.cancel();
  work_.reset();
}

void Loop::drain_mailbox() {
  {
    std::lock_guard lock(mailbox_mutex_);
    arrived_.swap(mailbox_);
  }
  for (auto& transfer : arrived_) {
    begin(std::move(transfer));
  }
  arrived_.clear();
  flush_deliveries();
}

void Loop::begin(std::shared_ptr<Transfer> transfer) {
  if (stopping_) {
    transfer->stage = Transfer::Stage::finished;
    deliver(std::move(transfer), fail(ENGINE_STOPPED));
    return;
  }
  if (transfer->cancel_requested.load(std::memory_order_relaxed)) {
    transfer->stage = Transfer::Stage::finished;
    deliver(std::move(transfer), fail(REQUEST_CANCELLED));
    return;
  }
  if (in_flight_.size() >= limits_.running_requests || !waiting_.empty()) {
    Transfer& waiting = *transfer;
    waiting.place = waiting_.insert(waiting_.end(), std::move(transfer));
    waiting.stage = Transfer::Stage::waiting;
    return;
  }
  launch(std::move(transfer));
}

// Hands the request to libcurl; its time-out starts now.
void Loop::launch(std::shared_ptr<Transfer> transfer) {
  if (auto attached = attach(*transfer); !attached) {
    if (auto easy = transfer->detach()) {
      idle_handles_.push_back(std::move(easy));
    }
    transfer->stage = Transfer::Stage::finished;
    deliver(std::move(transfer), std::unexpected(std::move(attached.error())));
    return;
  }
  transfer->deadline = std::chrono::steady_clock::now() + settings_.timeout;
  Transfer& launched = *transfer;
  launched.place = in_flight_.insert(in_flight_.end(), std::move(transfer));
  launched.stage = Transfer::Stage::in_flight;
  if (!deadline_armed_) {
    arm_deadline(in_flight_.front()->deadline);
  }
}

// Fills the places that finished requests have freed. Called once a turn of the loop has
// finished what it could, never from `finish`, so that nothing is launched while the finished
// or the overdue requests are still being walked.
void Loop::launch_waiting() {
  while (!stopping_ && !waiting_.empty() && in_flight_.size() < limits_.running_requests) {
    std::shared_ptr<Transfer> next = std::move(waiting_.front());
    waiting_.pop_front();
    launch(std::move(next));
  }
}

void Loop::withdraw(Transfer& transfer, std::string reason) {
  std::shared_ptr<Transfer> keep = std::move(*transfer.place);
  waiting_.erase(transfer.place);
  transfer.stage = Transfer::Stage::finished;
  deliver(std::move(keep), fail(std::move(reason)));
}

Result<void> Loop::attach(Transfer& transfer) {
  std::unique_ptr<EasyHandle> easy;
  if (!idle_handles_.empty()) {
    easy = std::move(idle_handles_.back());
    idle_handles_.pop_back();
  } else {
    auto created =
        EasyHandle::create(settings_, {&Loop::on_open_socket, &Loop::on_close_socket, this});
    if (!created) {
      return std::unexpected(std::move(created.error()));
    }
    easy = std::move(*created);
  }
  if (auto attached = transfer.attach(std::move(easy), settings_); !attached) {
    return attached;
  }
  if (CURLMcode code = curl_multi_add_handle(multi_, transfer.curl()); code != CURLM_OK) {
    return fail(curl_multi_strerror(code));
  }
  return {};
}

// The transfer is no longer in libcurl's hands; its handle goes back to the pool.
void Loop::finish(Transfer& transfer, Result<Response> outcome) {
  std::shared_ptr<Transfer> keep = std::move(*transfer.place);
  in_flight_.erase(transfer.place);
  transfer.stage = Transfer::Stage::finished;
  if (auto easy = transfer.detach(); easy && idle_handles_.size() < limits_.pooled_connections) {
    idle_handles_.push_back(std::move(easy));
  }
  deliver(std::move(keep), std::move(outcome));
}

void Loop::deliver(std::shared_ptr<Transfer> transfer, Result<Response> outcome) {
  transfer->pending_outcome = std::move(outcome);
  const asio::any_io_executor& executor = transfer->executor();
  auto batch = std::find_if(batches_.begin(), batches_.end(),
                            [&](const Batch& batch) { return batch.executor == executor; });
  if (batch == batches_.end()) {
    batch = batches_.insert(batches_.end(), Batch{executor, nullptr, nullptr, 0});
  }
  Transfer* added = transfer.get();
  if (batch->last == nullptr) {
    batch->first = std::move(transfer);
  } else {
    batch->last->next_delivery = std::move(transfer);
  }
  batch->last = added;
  ++batch->count;
}

void Loop::flush_deliveries() {
  for (Batch& batch : batches_) {
    load_.fetch_sub(batch.count, std::memory_order_relaxed);
    asio::post(batch.executor, [first = std::move(batch.first)]() mutable {
      for (std::shared_ptr<Transfer> transfer = std::move(first); transfer;) {
        std::shared_ptr<Transfer> next = std::move(transfer->next_delivery);
        transfer->resume(std::move(*transfer->pending_outcome));
        transfer = std::move(next);
      }
    });
  }
  batches_.clear();
}

void Loop::interrupt(Transfer& transfer, std::string reason) {
  curl_multi_remove_handle(multi_, transfer.curl());
  finish(transfer, transfer.interrupted(std::move(reason)));
}

void Loop::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    Result<Response> outcome = transfer->outcome(code);
    curl_multi_remove_handle(multi_, easy);
    finish(*transfer, std::move(outcome));
  }
}

void Loop::drive(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  collect_finished();
  launch_waiting();
  flush_deliveries();
}

void Loop::arm_deadline(TimePoint when) {
  deadline_armed_ = true;
  deadline_timer_.expires_at(when);
  deadline_timer_.async_wait([this](const std::error_code& error) {
    deadline_armed_ = false;
    if (!error && !stopping_) {
      expire_overdue();
    }
  });
}

// Requests that finished in time left the list without touching the timer; it simply fires
// for whatever is oldest now.
void Loop::expire_overdue() {
  const TimePoint now = std::chrono::steady_clock::now();
  while (!in_flight_.empty() && in_flight_.front()->deadline <= now) {
    Transfer& overdue = *in_flight_.front();
    interrupt(overdue, timeout_message(overdue, now));
  }
  launch_waiting();
  if (!in_flight_.empty() && !deadline_armed_) {
    arm_deadline(in_flight_.front()->deadline);
  }
  flush_deliveries();
}

// In libcurl's own words for its time-out, which it cannot give here: its clock restarts at
// every redirect.
std::string Loop::timeout_message(const Transfer& transfer, TimePoint now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      now - (transfer.deadline - settings_.timeout));
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                     elapsed.count(), transfer.body_bytes());
}

}  // namespace ondrel::http::detail
