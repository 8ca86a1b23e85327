/*
 * Gives users a connection whose operations report failures as values, while a shared Session does
 * the protocol work. connect runs open_session, which parses the URL, opens the socket, hands the
 * library state to a Session and logs in, all under one deadline. Later operations pass through
 * two helpers: call for requests that wait for an answer, send for messages that do not; next and
 * close talk to the session directly. Exceptions thrown on the way become errors, and a connection
 * without a session answers as not connected.
 */
#include "platform/amqp/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/amqp/session.hpp"
#include "platform/amqp/transport.hpp"

namespace ondrel::amqp {

namespace {

using asio::experimental::awaitable_operators::operator||;
using detail::Reply;
using detail::Session;

// Makes a wait give its error code as a value. Without it a cancelled timer would throw from
// co_await.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Error unexpected_exception(const std::exception& error) {
  return Error(fmt::format("Unexpected failure in the AMQP client: {}", error.what()));
}

Error no_connection() {
  return Error("Not connected");
}

struct DestroyState {
  void operator()(amqp_connection_state_t state) const { amqp_destroy_connection(state); }
};

asio::awaitable<Result<std::shared_ptr<Session>>> open_session(const std::string& url,
                                                               const ConnectOptions& options) {
  // A fixed point in time, not a span, so the steps share it: with 30 s allowed and 12 s spent on
  // the socket, 18 s remain for the login.
  const detail::Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  auto address = detail::parse_url(url);
  if (!address) {
    co_return std::unexpected(std::move(address.error()));
  }
  address->login.heartbeat = detail::proposed_heartbeat(options.heartbeat);
  // Owns the library's state until the session takes it over, so that the early returns in between
  // destroy it.
  std::unique_ptr<amqp_connection_state_t_, DestroyState> state(amqp_new_connection());
  if (!state) {
    co_return std::unexpected(detail::library_error(AMQP_STATUS_NO_MEMORY));
  }
  auto opened = co_await detail::open_socket(state.get(), *address, options, deadline);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  // release() gives up ownership here, so from this call on the state is the session's to destroy.
  auto session = Session::adopt(executor, state.release(), options);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  const std::string where = fmt::format("Could not log in to {}:{}", address->host, address->port);
  asio::steady_timer timer(executor, deadline);
  // Whichever finishes first wins and the other is cancelled. Index 1 means the timer won; index 0
  // holds the login's own outcome, which may still be a failure.
  auto logged_in = co_await ((*session)->log_in(address->login) || timer.async_wait(use_tuple));
  if (logged_in.index() == 1) {
    co_return fail(fmt::format("{}: {}", where, amqp_error_string2(AMQP_STATUS_TIMEOUT)));
  }
  if (auto& outcome = std::get<0>(logged_in); !outcome) {
    co_return fail(where, std::move(outcome.error()));
  }
  co_return std::move(*session);
}

// Takes the session by value, so the coroutine holds its own reference and the session survives
// while it is suspended, even if the Connection is moved or destroyed.
asio::awaitable<Result<Reply>> call(std::shared_ptr<Session> session, detail::out::Method request) {
  if (!session) {
    co_return std::unexpected(no_connection());
  }
  try {
    auto outcome = co_await session->call(std::move(request));
    co_return outcome;
  } catch (const std::exception& error) {
    co_return std::unexpected(unexpected_exception(error));
  }
}

// For calls where only success matters: the reply is dropped, the error kept.
Result<void> without_value(Result<Reply> outcome) {
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  return {};
}

// Not a coroutine: success means that the session took the message, not that the broker has acted
// on it.
Result<void> send(const std::shared_ptr<Session>& session, detail::out::Method message) {
  if (!session) {
    return std::unexpected(no_connection());
  }
  try {
    return session->send(std::move(message));
  } catch (const std::exception& error) {
    return std::unexpected(unexpected_exception(error));
  }
}

}  // namespace

void CancelHandle::cancel() const noexcept {
  if (!executor_) {
    return;
  }
  try {
    // The session may only be touched on its executor, so the request is posted there from
    // whichever thread asks. The handler holds a weak reference: if the session has gone by the
    // time it runs, nothing happens, and a pending request does not keep the connection alive.
    asio::post(executor_, [session = session_] {
      if (auto alive = session.lock()) {
        alive->cancel();
      }
    });
  } catch (const std::exception&) {
    // Out of memory: the consumer goes on, as if the request had come too late.
  }
}

Connection::Connection(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// The coroutine owns its copies of the URL and options, which open_session takes by reference and
// uses across its waits.
asio::awaitable<Result<Connection>> Connection::connect(std::string url, ConnectOptions options) {
  try {
    auto session = co_await open_session(url, options);
    if (!session) {
      co_return std::unexpected(std::move(session.error()));
    }
    co_return Connection(std::move(*session));
  } catch (const std::exception& error) {
    co_return std::unexpected(unexpected_exception(error));
  }
}

asio::awaitable<Result<void>> Connection::open_channel() {
  auto outcome = co_await call(session_, detail::out::ChannelOpen{});
  co_return without_value(std::move(outcome));
}

asio::awaitable<Result<void>> Connection::declare_exchange(ExchangeDeclare exchange) {
  auto outcome = co_await call(session_, std::move(exchange));
  co_return without_value(std::move(outcome));
}

asio::awaitable<Result<DeclaredQueue>> Connection::declare_queue(QueueDeclare queue) {
  auto outcome = co_await call(session_, std::move(queue));
  if (!outcome) {
    co_return std::unexpected(std::move(outcome.error()));
  }
  // A reply of another kind does not count as success here, since there would be no queue name to
  // return. It is reported as the library's wrong-method error.
  auto* declared = std::get_if<DeclaredQueue>(&*outcome);
  if (declared == nullptr) {
    co_return std::unexpected(detail::library_error(AMQP_STATUS_WRONG_METHOD));
  }
  co_return std::move(*declared);
}

asio::awaitable<Result<void>> Connection::bind_queue(QueueBind binding) {
  auto outcome = co_await call(session_, std::move(binding));
  co_return without_value(std::move(outcome));
}

asio::awaitable<Result<void>> Connection::consume(Consume consumer) {
  auto outcome = co_await call(session_, std::move(consumer));
  co_return without_value(std::move(outcome));
}

asio::awaitable<StreamItem> Connection::next() {
  // The local copy keeps the session alive across the wait, as the by-value parameter of `call`
  // does for requests.
  std::shared_ptr<Session> session = session_;
  if (!session) {
    // Gives an end and not an error item, so that a loop reading until StreamEnd stops when there
    // is no connection.
    co_return StreamEnd{no_connection().message()};
  }
  try {
    StreamItem item = co_await session->next();
    co_return item;
  } catch (const std::exception& error) {
    // An exception becomes an error item and leaves the end of the stream to a later call.
    co_return unexpected_exception(error);
  }
}

// Has an awaitable's form like its neighbours, but does not wait for the broker, which sends no
// answer to an acknowledgement. A bad tag shows up later, as a closed channel in the stream.
asio::awaitable<Result<void>> Connection::ack(std::uint64_t delivery_tag) {
  co_return send(session_, detail::out::BasicAck{.delivery_tag = delivery_tag});
}

asio::awaitable<Result<void>> Connection::publish(std::string exchange, std::string routing_key,
                                                  std::string body) {
  co_return send(session_, detail::out::BasicPublish{.exchange = std::move(exchange),
                                                     .routing_key = std::move(routing_key),
                                                     .body = std::move(body)});
}

asio::awaitable<Result<void>> Connection::close(std::optional<std::chrono::milliseconds> wait) {
  std::shared_ptr<Session> session = session_;
  if (!session) {
    co_return std::unexpected(no_connection());
  }
  try {
    // The default limit is read from the session, so this must come after the null check.
    auto outcome = co_await session->close(wait.value_or(session->call_timeout()));
    co_return outcome;
  } catch (const std::exception& error) {
    co_return std::unexpected(unexpected_exception(error));
  }
}

CancelHandle Connection::cancel_handle() const {
  if (!session_) {
    return {};
  }
  // The handle gets the executor itself beside a weak session, so it can post without first
  // locking the session on a foreign thread.
  return CancelHandle(session_->executor(), session_);
}

std::chrono::seconds Connection::heartbeat() const {
  return session_ ? session_->heartbeat() : std::chrono::seconds(0);
}

bool Connection::lost() const {
  // A default-constructed or moved-from connection counts as lost, so callers need no separate
  // check for it.
  return !session_ || session_->lost();
}

}  // namespace ondrel::amqp
