#include "platform/amqp/session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "platform/amqp/codec.hpp"
#include "platform/amqp/transport.hpp"

namespace ondrel::amqp::detail {

namespace {

// Gives the wait's error back as a value instead of throwing it, so the pump can tell a wake-up
// from a socket failure.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Session::Session(asio::any_io_executor executor, amqp_connection_state_t state, int watched,
                 const ConnectOptions& options)
    : executor_(executor),
      state_(state),
      watched_(executor, watched),
      heartbeat_timer_(executor),
      call_timer_(executor),
      cancel_timer_(executor),
      call_timeout_(options.call_timeout),
      cancel_timeout_(options.cancel_timeout),
      heard_at_(options.heard_at) {}

// Takes over `state` even when it fails: the error paths destroy it, so the caller must not use or
// destroy it afterwards.
Result<std::shared_ptr<Session>> Session::adopt(asio::any_io_executor executor,
                                                amqp_connection_state_t state,
                                                const ConnectOptions& options) {
  const int fd = amqp_get_sockfd(state);
  // A duplicate, because the library closes its own descriptor and watched_ closes the one it is
  // given; sharing one number would close it twice.
  const int watched = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    // Saved first, since destroying the connection can overwrite errno.
    const int error = errno;
    amqp_destroy_connection(state);
    return fail(fmt::format("Could not watch the broker's socket: {}", std::strerror(error)));
  }
  try {
    return std::shared_ptr<Session>(new Session(std::move(executor), state, watched, options));
  } catch (const std::exception& error) {
    ::close(watched);
    amqp_destroy_connection(state);
    return fail(fmt::format("Could not watch the broker's socket: {}", error.what()));
  }
}

Session::~Session() {
  disconnect();
}

// Can be called repeatedly: the null check keeps the connection from being destroyed twice.
// Closing watched_ aborts a pending wait, after which the pump sees the null state_ and returns.
void Session::disconnect() {
  heartbeat_timer_.cancel();
  call_timer_.cancel();
  cancel_timer_.cancel();
  std::error_code ignored;
  watched_.close(ignored);
  if (state_ != nullptr) {
    amqp_destroy_connection(state_);
    state_ = nullptr;
  }
}

template <typename Machine, typename Done>
asio::awaitable<Result<void>> Session::pump(Machine& machine, Done done) {
  for (;;) {
    if (done()) {
      co_return Result<void>{};
    }
    if (state_ == nullptr) {
      co_return fail("The connection is closed");
    }
    if (read_one(machine) != AMQP_STATUS_TIMEOUT) {
      continue;
    }
    // Everything buffered has been read, so the socket becomes readable again only when more
    // arrives.
    waiting_ = true;
    auto [error] = co_await watched_.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    waiting_ = false;
    // Readable is no proof of life: a reset or an end of stream is readable too. The read
    // that follows tells.
    readable_ = !error;
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return fail("The wait for the broker was cancelled");
    }
    // operation_aborted is our own wake-up (a heartbeat is due, the connection went away).
    if (error && error != asio::error::operation_aborted && state_ != nullptr) {
      apply(machine, machine.failed(Error(error.message())));
    }
  }
}

// Uses the steady clock, so changes to the wall clock do not distort the silence measured from it.
// Does nothing when the options gave no place to store the time.
void Session::heard() {
  if (heard_at_) {
    heard_at_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count(),
                     std::memory_order_release);
  }
}

// Ends the pump's wait so that it tests `done` again. Needed after applying actions outside the
// pump, which would otherwise sleep on until the socket became readable.
void Session::wake() {
  // Once disconnected the socket is closed, which has woken the wait already.
  if (waiting_ && watched_.is_open()) {
    std::error_code ignored;
    watched_.cancel(ignored);
  }
}

Error Session::failure(int status) const {
  // Taken first, before anything else can touch errno.
  const FailureCause cause = take_failure_cause();
  if (status == AMQP_STATUS_HEARTBEAT_TIMEOUT) {
    return missed_heartbeats(heartbeat_);
  }
  return describe_failure(status, cause);
}

template <typename Machine>
int Session::read_one(Machine& machine) {
  amqp_frame_t frame{};
  timeval immediately{.tv_sec = 0, .tv_usec = 0};
  errno = 0;
  const int status = amqp_simple_wait_frame_noblock(state_, &frame, &immediately);
  // The library reads heartbeats without handing them on: a read of a readable socket that
  // gives nothing, and no failure, took one (or the start of a frame) off it.
  const bool took_data = status == AMQP_STATUS_OK || (status == AMQP_STATUS_TIMEOUT && readable_);
  readable_ = false;
  if (took_data) {
    heard();
  }
  if (status == AMQP_STATUS_OK) {
    if (auto decoded = decode(frame)) {
      apply(machine, machine.received(*decoded));
    }
    // The frame's texts live in the library's pool for its channel until released here.
    if (state_ != nullptr) {
      amqp_maybe_release_buffers_on_channel(state_, frame.channel);
    }
  } else if (status != AMQP_STATUS_TIMEOUT) {
    apply(machine, machine.failed(failure(status)));
  }
  return status;
}

// Runs the actions in order. A failed transmission calls back in here with the machine's response
// before the remaining actions run; if that response disconnects, later sends in the outer list
// find state_ null and do nothing.
template <typename Machine>
void Session::apply(Machine& machine, Actions actions) {
  for (Action& action : actions) {
    std::visit(Overloaded{
                   [&](const SendProtocolHeader& header) {
                     if (state_ == nullptr) {
                       return;
                     }
                     errno = 0;
                     if (const int status = transmit(state_, header); status != AMQP_STATUS_OK) {
                       apply(machine, machine.failed(failure(status)));
                     }
                   },
                   [&](const Send& send) { execute(machine, send); },
                   [&](const Tune& tune) {
                     if (state_ == nullptr) {
                       return;
                     }
                     // Set before transmitting, so that a heartbeat failure during the rest of the
                     // login is reported with the agreed interval.
                     heartbeat_ = tune.heartbeat;
                     errno = 0;
                     if (const int status = transmit(state_, tune); status != AMQP_STATUS_OK) {
                       apply(machine, machine.failed(failure(status)));
                     }
                   },
                   [&](Complete& complete) { reply_ = std::move(complete.result); },
                   [&](Emit& emit) { items_.push_back(std::move(emit.item)); },
                   [&](const Disconnect&) { disconnect(); },
               },
               action);
  }
}

template <typename Machine>
void Session::execute(Machine& machine, const Send& send) {
  if (state_ == nullptr) {
    return;
  }
  errno = 0;
  if (const int status = transmit(state_, send); status != AMQP_STATUS_OK) {
    apply(machine, machine.failed(failure(status)));
    return;
  }
  // Checked here rather than in cancel, because a cancel requested before the consumer started is
  // sent later, from the machine's own actions.
  if (std::holds_alternative<out::BasicCancel>(send.method)) {
    start_cancel_timer();
  }
}

asio::awaitable<Result<void>> Session::log_in(LoginSettings settings) {
  Handshake handshake(std::move(settings));
  reply_.reset();
  apply(handshake, handshake.start());
  auto pumped = co_await pump(handshake, [this] { return reply_.has_value(); });
  if (!pumped) {
    co_return std::unexpected(std::move(pumped.error()));
  }
  Result<Reply> outcome = std::move(*reply_);
  reply_.reset();
  if (!outcome) {
    co_return std::unexpected(std::move(outcome.error()));
  }
  heartbeat_ = handshake.agreed().heartbeat;
  // Not started earlier: a tick may read a frame into machine_, while frames during the login
  // belong to the handshake.
  start_heartbeats();
  co_return Result<void>{};
}

asio::awaitable<Result<Reply>> Session::call(out::Method request) {
  auto outcome = co_await call_within(std::move(request), call_timeout_);
  co_return outcome;
}

asio::awaitable<Result<void>> Session::close(std::chrono::milliseconds wait) {
  auto outcome = co_await call_within(
      out::ConnectionClose{.reply_code = 200, .reply_text = "Closed by the client"}, wait);
  // Not answered (the wait for it was cancelled): the machine learns that we gave up.
  if (machine_.connection_open()) {
    apply(machine_,
          machine_.dropped(Error("The connection was closed without the broker's answer")));
  }
  // Done whatever the outcome, so even a close that returns an error leaves the session
  // disconnected.
  disconnect();
  if (!outcome) {
    co_return std::unexpected(std::move(outcome.error()));
  }
  co_return Result<void>{};
}

// Sends one request and pumps until reply_ is filled by the answer, a failure or the deadline.
// There is a single reply_ slot, so calls must not overlap.
asio::awaitable<Result<Reply>> Session::call_within(out::Method request,
                                                    std::chrono::milliseconds limit) {
  auto send = machine_.call(std::move(request));
  if (!send) {
    co_return std::unexpected(std::move(send.error()));
  }
  // Emptied before sending, because a failed send can already put this call's result there.
  reply_.reset();
  execute(machine_, *send);
  // A timer handler that is already queued still runs without an error after the timer is
  // cancelled. If this call takes serial 5, finishing raises it to 6, so a late handler holding 5
  // cannot fail the next call, which takes 7.
  const std::uint64_t serial = ++call_serial_;
  call_timer_.expires_after(limit);
  // Holds the session weakly, so a running timer does not keep it alive.
  call_timer_.async_wait([weak = weak_from_this(), serial, limit](const std::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->call_serial_ != serial) {
      return;
    }
    self->apply(self->machine_, self->machine_.deadline_passed(limit));
    self->wake();
  });
  auto pumped = co_await pump(machine_, [this] { return reply_.has_value(); });
  ++call_serial_;
  call_timer_.cancel();
  if (!pumped) {
    // The broker may still answer, and that answer must not be matched to the next call.
    machine_.abandon_call();
    co_return std::unexpected(std::move(pumped.error()));
  }
  Result<Reply> outcome = std::move(*reply_);
  reply_.reset();
  co_return outcome;
}

Result<void> Session::send(out::Method message) {
  auto send = machine_.send(std::move(message));
  if (!send) {
    return std::unexpected(std::move(send.error()));
  }
  if (state_ == nullptr) {
    return fail("The connection is closed");
  }
  errno = 0;
  if (const int status = transmit(state_, *send); status != AMQP_STATUS_OK) {
    Error error = failure(status);
    // The machine is told as well as the caller, since a broken connection also affects the stream
    // and pending calls.
    apply(machine_, machine_.failed(error));
    return std::unexpected(std::move(error));
  }
  return {};
}

// Queued items are handed out before the end, even when the connection has already gone. Once the
// stream is over and the queue is empty, each further call returns the end again.
asio::awaitable<StreamItem> Session::next() {
  auto ready = [this] { return !items_.empty() || !machine_.stream_open(); };
  if (!ready()) {
    auto pumped = co_await pump(machine_, ready);
    if (!pumped) {
      // A cancelled wait comes back as an error item, without ending the stream itself.
      co_return std::move(pumped.error());
    }
  }
  if (items_.empty()) {
    co_return machine_.stream_end();
  }
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  co_return item;
}

// Returns without waiting for the broker; the outcome reaches the caller through next.
void Session::cancel() {
  if (auto send = machine_.cancel()) {
    execute(machine_, *send);
    // The send may have failed and ended the stream; a waiting `next` must see that.
    wake();
  }
}

// A confirmation does not stop this timer: when it fires with no cancel under way, the machine
// returns no actions. The serial makes a handler from an earlier start do nothing.
void Session::start_cancel_timer() {
  const std::uint64_t serial = ++cancel_serial_;
  cancel_timer_.expires_after(cancel_timeout_);
  cancel_timer_.async_wait([weak = weak_from_this(), serial](const std::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->cancel_serial_ != serial) {
      return;
    }
    self->apply(self->machine_, self->machine_.cancel_unconfirmed(self->cancel_timeout_));
    self->wake();
  });
}

// Arms a single tick, and each tick arms the next. An interval of 60 s ticks every 30 s; an
// interval of 0 means no heartbeats.
void Session::start_heartbeats() {
  if (heartbeat_ == 0 || state_ == nullptr) {
    return;
  }
  // Half the interval, so that a heartbeat leaves in time even when one tick comes late.
  heartbeat_timer_.expires_after(std::chrono::milliseconds(500) * heartbeat_);
  heartbeat_timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    auto self = weak.lock();
    if (!error && self) {
      self->on_heartbeat_timer();
    }
  });
}

// rabbitmq-c sends a heartbeat, and notices a silent broker, only inside a read: one is made
// on every tick. A waiting operation is woken to make it, so that it also reads on until the
// socket is empty; otherwise the tick reads one frame, which the next operation finds queued.
void Session::on_heartbeat_timer() {
  if (state_ == nullptr) {
    return;
  }
  if (waiting_) {
    wake();
  } else {
    read_one(machine_);
  }
  // Comes after the read, which may have disconnected; the null state_ then ends the chain of
  // ticks.
  start_heartbeats();
}

}  // namespace ondrel::amqp::detail
