#include "platform/http/loop.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <utility>

#include "platform/log.hpp"

namespace ondrel::http::detail {

namespace {

constexpr const char* ENGINE_STOPPED = "HTTP engine stopped";
constexpr const char* REQUEST_CANCELLED = "Request cancelled";
constexpr const char* REQUEST_WITHDRAWN = "Request withdrawn";

thread_local Loop* current_loop = nullptr;

std::int64_t whole_millis(std::chrono::steady_clock::duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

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
    // The thread keeps its loop: work on the loop may drop the last reference to the engine,
    // and with it to the loop, which must not be destroyed under its own thread's feet.
    thread_ = std::thread([self = shared_from_this(), index] { self->run(index); });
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
  current_loop = this;
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& error) {
      log::error("HTTP loop {}: {}", index, error.what());
    }
  }
}

Loop* Loop::current() noexcept {
  return current_loop;
}

void Loop::submit(std::shared_ptr<Transfer> transfer) {
  transfer->submitted_at = std::chrono::steady_clock::now();
  if (transfer->ticket) {
    transfer->ticket_deadline = transfer->ticket->bind(weak_from_this(), transfer,
                                                       transfer->submitted_at, settings_.timeout);
    if (!transfer->ticket_deadline) {
      refuse(std::move(transfer), REQUEST_WITHDRAWN);
      return;
    }
  }
  // Counted before it can be taken, so that the count never runs below what is under way.
  load_.fetch_add(1, std::memory_order_relaxed);
  if (current_loop == this) {
    // On the loop's own thread nothing needs the mailbox: the request begins now. The caller
    // is suspended inside its send, so an outcome ready at once is posted, not resumed here.
    transfer->local = true;
    begin(std::move(transfer));
    flush_deliveries(false);
    return;
  }
  Transfer* const raw = transfer.get();
  raw->mailbox_hold = std::move(transfer);
  Transfer* head = mailbox_.load(std::memory_order_relaxed);
  do {
    if (head == MAILBOX_CLOSED) {
      load_.fetch_sub(1, std::memory_order_relaxed);
      refuse(std::move(raw->mailbox_hold), ENGINE_STOPPED);
      return;
    }
    raw->mailbox_next = head;
  } while (!mailbox_.compare_exchange_weak(head, raw, std::memory_order_release,
                                           std::memory_order_relaxed));
  if (head == nullptr) {
    asio::post(io_, [this] { drain_mailbox(); });
  }
}

void Loop::refuse(std::shared_ptr<Transfer> transfer, const char* reason) {
  const asio::any_io_executor executor = transfer->executor();
  asio::post(executor,
             [transfer = std::move(transfer), reason] { transfer->resume(fail(reason)); });
}

// A request still in the mailbox is not found here; `begin` sees that it was cancelled.
void Loop::cancel(std::weak_ptr<Transfer> transfer) {
  asio::post(io_, [this, weak = std::move(transfer)] {
    auto transfer = weak.lock();
    if (!transfer) {
      return;
    }
    if (transfer->stage == Transfer::Stage::waiting) {
      leave_queue(*transfer, REQUEST_CANCELLED);
    } else if (transfer->stage == Transfer::Stage::in_flight) {
      interrupt(*transfer, REQUEST_CANCELLED);
      // The freed turn goes to a waiting request only after the cancellations already queued
      // behind this one: a shutdown cancels them all at once, and launching one of them first
      // would put it on the wire only to cut it off again.
      kick();
    }
    flush_deliveries();
  });
}

// A request still in the mailbox is not found here; `begin` sees that its ticket was withdrawn.
void Loop::withdraw(std::weak_ptr<Transfer> transfer) {
  asio::post(io_, [this, weak = std::move(transfer)] {
    auto transfer = weak.lock();
    if (transfer && transfer->stage == Transfer::Stage::waiting) {
      leave_queue(*transfer, REQUEST_WITHDRAWN);
      flush_deliveries();
    }
  });
}

// Closing the mailbox in one exchange means every request is either refused at once or was
// in the mailbox, which the shutdown then finds in closed_mailbox_.
void Loop::request_stop() {
  Transfer* head = mailbox_.load(std::memory_order_relaxed);
  do {
    if (head == MAILBOX_CLOSED) {
      return;
    }
  } while (!mailbox_.compare_exchange_weak(head, MAILBOX_CLOSED, std::memory_order_acquire,
                                           std::memory_order_relaxed));
  closed_mailbox_ = head;
  if (thread_.joinable()) {
    asio::post(io_, [this] { shut_down(); });
  }
}

// From the loop's own thread (work on it stopping the engine, or the loop's last reference
// going with its thread) there is nothing to wait for: the thread ends once what it runs now
// returns.
void Loop::join() {
  if (!thread_.joinable()) {
    return;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

// Ends what waits and what is in flight, closes every connection and lets `run` return once
// the aborted waits have drained.
void Loop::shut_down() {
  stopping_ = true;
  begin_arrived(std::exchange(closed_mailbox_, nullptr));
  while (!waiting_.empty()) {
    leave_queue(*waiting_.front(), ENGINE_STOPPED);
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
  Transfer* head = mailbox_.load(std::memory_order_relaxed);
  do {
    if (head == nullptr || head == MAILBOX_CLOSED) {
      return;  // taken by an earlier drain, or left for the shutdown
    }
  } while (!mailbox_.compare_exchange_weak(head, nullptr, std::memory_order_acquire,
                                           std::memory_order_relaxed));
  begin_arrived(head);
  flush_deliveries();
}

// arrived_ is a member only so that its room is kept from one turn to the next.
void Loop::begin_arrived(Transfer* head) {
  for (Transfer* transfer = head; transfer != nullptr;) {
    Transfer* const older = std::exchange(transfer->mailbox_next, nullptr);
    arrived_.push_back(std::move(transfer->mailbox_hold));
    transfer = older;
  }
  std::reverse(arrived_.begin(), arrived_.end());
  for (auto& transfer : arrived_) {
    begin(std::move(transfer));
  }
  arrived_.clear();
}

void Loop::begin(std::shared_ptr<Transfer> transfer) {
  if (stopping_) {
    end_unsent(std::move(transfer), ENGINE_STOPPED);
    return;
  }
  if (transfer->cancel_requested.load(std::memory_order_relaxed)) {
    end_unsent(std::move(transfer), REQUEST_CANCELLED);
    return;
  }
  if (transfer->ticket && transfer->ticket->withdrawn()) {
    end_unsent(std::move(transfer), REQUEST_WITHDRAWN);
    return;
  }
  if (in_flight_.size() >= limits_.running_requests || !waiting_.empty()) {
    enqueue(std::move(transfer));
    return;
  }
  launch(std::move(transfer));
}

void Loop::enqueue(std::shared_ptr<Transfer> transfer) {
  Transfer& waiting = *transfer;
  waiting.place = waiting_.insert(waiting_.end(), std::move(transfer));
  waiting.stage = Transfer::Stage::waiting;
  if (waiting.ticket_deadline) {
    track_deadline(waiting, *waiting.ticket_deadline);
  }
  note_counts();
}

// Hands the request to libcurl; a plain request's time-out starts now. A request whose
// ticket's deadline has passed, or whose ticket was withdrawn, ends instead, unsent.
void Loop::launch(std::shared_ptr<Transfer> transfer) {
  const TimePoint now = std::chrono::steady_clock::now();
  if (transfer->ticket_deadline && *transfer->ticket_deadline <= now) {
    std::string message = waiting_timeout_message(*transfer, now);
    end_unsent(std::move(transfer), std::move(message));
    return;
  }
  if (transfer->ticket && !transfer->ticket->take_turn()) {
    end_unsent(std::move(transfer), REQUEST_WITHDRAWN);
    return;
  }
  if (auto attached = attach(*transfer); !attached) {
    if (auto easy = transfer->detach()) {
      idle_handles_.push_back(std::move(easy));
    }
    transfer->stage = Transfer::Stage::finished;
    deliver(std::move(transfer), std::unexpected(std::move(attached.error())));
    return;
  }
  transfer->launched_at = now;
  const TimePoint deadline =
      std::min(now + settings_.timeout, transfer->ticket_deadline.value_or(TimePoint::max()));
  Transfer& launched = *transfer;
  launched.place = in_flight_.insert(in_flight_.end(), std::move(transfer));
  launched.stage = Transfer::Stage::in_flight;
  track_deadline(launched, deadline);
  note_counts();
}

// Fills the places that finished requests have freed. Called once a turn of the loop has
// finished what it could, never from `finish`, so that nothing is launched while the finished
// or the overdue requests are still being walked.
void Loop::launch_waiting() {
  while (!stopping_ && !waiting_.empty() && in_flight_.size() < limits_.running_requests) {
    std::shared_ptr<Transfer> next = std::move(waiting_.front());
    waiting_.pop_front();
    untrack_deadline(*next);
    launch(std::move(next));
  }
  note_counts();
}

void Loop::leave_queue(Transfer& transfer, std::string reason) {
  untrack_deadline(transfer);
  std::shared_ptr<Transfer> keep = std::move(*transfer.place);
  waiting_.erase(transfer.place);
  note_counts();
  end_unsent(std::move(keep), std::move(reason));
}

void Loop::end_unsent(std::shared_ptr<Transfer> transfer, std::string reason) {
  transfer->stage = Transfer::Stage::finished;
  deliver(std::move(transfer), fail(std::move(reason)));
}

void Loop::note_counts() noexcept {
  running_.store(static_cast<unsigned>(in_flight_.size()), std::memory_order_relaxed);
  queued_.store(static_cast<unsigned>(waiting_.size()), std::memory_order_relaxed);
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
  untrack_deadline(transfer);
  std::shared_ptr<Transfer> keep = std::move(*transfer.place);
  in_flight_.erase(transfer.place);
  note_counts();
  transfer.stage = Transfer::Stage::finished;
  if (auto easy = transfer.detach(); easy && idle_handles_.size() < limits_.pooled_connections) {
    idle_handles_.push_back(std::move(easy));
  }
  deliver(std::move(keep), std::move(outcome));
}

void Loop::deliver(std::shared_ptr<Transfer> transfer, Result<Response> outcome) {
  transfer->pending_outcome = std::move(outcome);
  const asio::any_io_executor& executor = transfer->executor();
  const bool local = transfer->local;
  auto batch = std::find_if(batches_.begin(), batches_.end(), [&](const Batch& batch) {
    return batch.local == local && batch.executor == executor;
  });
  if (batch == batches_.end()) {
    batch = batches_.insert(batches_.end(), Batch{executor, local, nullptr, nullptr, 0});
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

// Work resumed here may send again, and so deliver and flush within this flush: the batches
// of this turn are taken out first, and their room given back afterwards.
void Loop::flush_deliveries(bool at_rest) {
  if (batches_.empty()) {
    return;
  }
  std::vector<Batch> batches;
  batches.swap(batches_);
  batches_.swap(spare_batches_);
  for (Batch& batch : batches) {
    load_.fetch_sub(batch.count, std::memory_order_relaxed);
    auto hand_over = [first = std::move(batch.first)]() mutable {
      for (std::shared_ptr<Transfer> transfer = std::move(first); transfer;) {
        std::shared_ptr<Transfer> next = std::move(transfer->next_delivery);
        transfer->resume(std::move(*transfer->pending_outcome));
        transfer = std::move(next);
      }
    };
    if (batch.local && at_rest && !stopping_) {
      // Runs here, through the work's strand, unless the strand is busy elsewhere.
      asio::dispatch(batch.executor, std::move(hand_over));
    } else {
      asio::post(batch.executor, std::move(hand_over));
    }
  }
  batches.clear();
  if (spare_batches_.capacity() < batches.capacity()) {
    spare_batches_.swap(batches);
  }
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

void Loop::track_deadline(Transfer& transfer, TimePoint when) {
  transfer.deadline = deadlines_.emplace(when, &transfer);
  rearm_deadline();
}

void Loop::untrack_deadline(Transfer& transfer) {
  if (transfer.deadline) {
    deadlines_.erase(*transfer.deadline);
    transfer.deadline.reset();
  }
}

// Only ever brings the timer forward; one set later than the earliest deadline cannot be,
// since every deadline is tracked through here.
void Loop::rearm_deadline() {
  if (deadlines_.empty()) {
    return;
  }
  const TimePoint earliest = deadlines_.begin()->first;
  if (!deadline_due_ || earliest < *deadline_due_) {
    arm_deadline(earliest);
  }
}

void Loop::arm_deadline(TimePoint when) {
  deadline_due_ = when;
  const unsigned generation = ++deadline_generation_;
  deadline_timer_.expires_at(when);
  deadline_timer_.async_wait([this, generation](const std::error_code& error) {
    if (error || generation != deadline_generation_ || stopping_) {
      return;
    }
    deadline_due_.reset();
    expire_overdue();
  });
}

void Loop::expire_overdue() {
  const TimePoint now = std::chrono::steady_clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Transfer& overdue = *deadlines_.begin()->second;
    if (overdue.stage == Transfer::Stage::waiting) {
      leave_queue(overdue, waiting_timeout_message(overdue, now));
    } else {
      interrupt(overdue, timeout_message(overdue, now));
    }
  }
  launch_waiting();
  rearm_deadline();
  flush_deliveries();
}

// In libcurl's own words for its time-out, which it cannot give here: its clock restarts at
// every redirect. A request with a ticket may have spent part of its time waiting for a turn.
std::string Loop::timeout_message(const Transfer& transfer, TimePoint now) const {
  std::string message =
      fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                  whole_millis(now - transfer.launched_at), transfer.body_bytes());
  if (const auto waited = whole_millis(transfer.launched_at - transfer.submitted_at); waited > 0) {
    message += fmt::format(", having waited {} milliseconds for its turn", waited);
  }
  return message;
}

std::string Loop::waiting_timeout_message(const Transfer& transfer, TimePoint now) {
  if (transfer.ticket_deadline && *transfer.ticket_deadline <= transfer.submitted_at) {
    return "Operation timed out before it was sent";
  }
  return fmt::format("Operation timed out after {} milliseconds waiting for its turn",
                     whole_millis(now - transfer.submitted_at));
}

}  // namespace ondrel::http::detail
