#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http/easy.hpp"
#include "platform/http/message.hpp"
#include "platform/http/ticket.hpp"

// One request from the moment a loop takes it up until its outcome is handed back: the
// request's own options on an easy handle, the response as it arrives, and the outcome.
namespace ondrel::http::detail {

class Transfer {
 public:
  // The body buffer is reserved here, on the submitting thread: it is freed on that thread
  // too, and memory of one thread's malloc arena freed on another contends for its lock.
  explicit Transfer(Request request) : request_(std::move(request)) {
    body_.reserve(INITIAL_BODY_CAPACITY);
  }
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Puts the request on `easy`. Fails, before anything is sent, on a method or header that
  // cannot be sent as given; the handle is then kept all the same, for `detach`.
  Result<void> attach(std::unique_ptr<EasyHandle> easy, const TransferSettings& settings);
  // Gives the easy handle back once libcurl no longer runs it.
  std::unique_ptr<EasyHandle> detach();
  CURL* curl() const noexcept { return easy_ ? easy_->get() : nullptr; }

  // The outcome once libcurl has finished with `code`.
  Result<Response> outcome(CURLcode code);
  // The outcome when the request was ended before libcurl finished it.
  Result<Response> interrupted(std::string reason);

  std::size_t body_bytes() const noexcept { return body_.size(); }

  // Where the outcome must go: the awaiting side's executor, tracking its work until then.
  virtual const asio::any_io_executor& executor() const noexcept = 0;
  // Hands the outcome to whoever awaits it; runs on `executor()`, exactly once.
  virtual void resume(Result<Response> outcome) = 0;

  using TimePoint = std::chrono::steady_clock::time_point;
  // The loop's deadlines, earliest first, of the requests that have one now.
  using Deadlines = std::multimap<TimePoint, Transfer*>;

  // The loop's bookkeeping: where the request is, its place in the loop's list of those
  // waiting or of those in flight, and its entry among the loop's deadlines while it has one.
  enum class Stage { submitted, waiting, in_flight, finished };
  Stage stage = Stage::submitted;
  std::list<std::shared_ptr<Transfer>>::iterator place;
  std::optional<Deadlines::iterator> deadline;
  // When it was handed to the loop and when it went on the wire.
  TimePoint submitted_at;
  TimePoint launched_at;
  // The sender's ticket, if any, and the deadline it sets: the request must have ended by
  // then, whether it still waits for its turn or is on the wire.
  std::shared_ptr<Ticket> ticket;
  std::optional<TimePoint> ticket_deadline;
  // Sent from its loop's own thread, so its outcome may be handed over there directly.
  bool local = false;
  // Set by the awaiting side, possibly before the loop has seen the request at all.
  std::atomic<bool> cancel_requested = false;
  // While in its loop's mailbox: the next one in (an older one) and the transfer itself, kept
  // alive by the mailbox, which links raw pointers.
  Transfer* mailbox_next = nullptr;
  std::shared_ptr<Transfer> mailbox_hold;
  // Once finished: the outcome, and the next transfer handed over in the same batch.
  std::optional<Result<Response>> pending_outcome;
  std::shared_ptr<Transfer> next_delivery;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  CURLcode set_method();
  bool note_header_line(std::string_view line);
  bool expect_body();
  Result<Response> failed(std::string message);

  static constexpr std::size_t INITIAL_BODY_CAPACITY = 512;

  Request request_;
  std::unique_ptr<EasyHandle> easy_;
  std::string body_;
  std::size_t max_body_bytes_ = 0;
  bool body_too_large_ = false;
  // What the header callback has seen of the current head.
  bool location_seen_ = false;
  // The status of the final response once its head is complete; 0 before.
  long final_status_ = 0;
};

}  // namespace ondrel::http::detail
