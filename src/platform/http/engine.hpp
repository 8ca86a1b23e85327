#pragma once

// The HTTP engine (platform/http/): requests and responses (message), the engine over libcurl's
// multi interface (engine, loop, loop_io, transfer, easy, proxy) and HTTP's small rules
// (status, token, header_value).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/ticket.hpp"

// The process's HTTP client: libcurl's multi socket interface driven by asio, so no thread
// ever waits on a request and any number of requests from any task can be under way at once.
namespace ondrel::http {

// What the engine has under way: requests on the wire, and those waiting for their turn (see
// Options::max_concurrent_requests).
struct Load {
  unsigned in_flight = 0;
  unsigned waiting = 0;
};

class Engine {
 public:
  // Fails only when libcurl or the loop threads cannot be set up. The proxy variables of the
  // environment are read here, once.
  static Result<std::shared_ptr<Engine>> create(Options options = {});

  // Stops the engine if `stop` has not been called yet.
  virtual ~Engine() = default;

  // Sends one request. A failure before the response head arrived (connection refused,
  // time-out, TLS failure, bad URL or header) is the error; completes on the caller's
  // executor. Safe to call from any thread; honours per-operation cancellation, also while the
  // request waits for its turn.
  asio::awaitable<Result<Response>> send(Request request) { return send(std::move(request), {}); }

  // The same on a ticket (see platform/http/ticket.hpp): the request must end by the ticket's
  // deadline, its wait for a turn included, and the ticket's holder hears when it goes on the
  // wire and may withdraw it until then. A request withdrawn, or refused because its ticket
  // was, ends with the error "Request withdrawn"; one whose deadline passes while it waits
  // ends with "Operation timed out after N milliseconds waiting for its turn", one sent past
  // it with "Operation timed out before it was sent".
  virtual asio::awaitable<Result<Response>> send(Request request,
                                                 std::shared_ptr<Ticket> ticket) = 0;

  // Ends every request under way or waiting, and every later one, at once with the error
  // "HTTP engine stopped", handed to each caller's executor. Returns once the loop threads
  // have ended, so nothing of the engine runs or delivers afterwards: the callers' loops may
  // then end. Idempotent; callable from any thread. From work on a lane it does not wait for
  // that lane's loop, which ends once the work's current step returns.
  virtual void stop() = 0;

  // The number of multi handles in use (Options::handles, or the engine's own choice).
  virtual unsigned handles() const noexcept = 0;

  // The thread of multi handle `index` (below handles()), for work that sends many requests:
  // run there, it sends on that handle without waking another thread, and its outcomes
  // resume it there, several in one go. Such work must be short between its waits, as the
  // handle's requests wait for it.
  virtual asio::any_io_executor lane(unsigned index) const = 0;
  // Every lane, in the order of their indices.
  std::vector<asio::any_io_executor> lanes() const {
    std::vector<asio::any_io_executor> all;
    for (unsigned index = 0; index < handles(); ++index) {
      all.push_back(lane(index));
    }
    return all;
  }

  // A reading of what the loops have under way, each as of its latest change; from any thread.
  virtual Load load() const noexcept = 0;
};

}  // namespace ondrel::http
