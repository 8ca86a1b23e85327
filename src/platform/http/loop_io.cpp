// The loop's side of libcurl's socket and timer callbacks.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "platform/http/loop.hpp"

namespace ondrel::http::detail {

// A socket libcurl uses. Those the loop opened itself stay registered with the reactor for
// their whole life, so a connection taken from the pool costs no registration; others (a
// resolver's wake-up pipe, say) are watched only while libcurl asks.
struct Loop::Socket {
  Socket(asio::io_context& io, curl_socket_t fd, bool owned)
      : descriptor(io), fd(fd), owned(owned) {}

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  bool owned;
  // CURL_POLL_IN and/or CURL_POLL_OUT: what libcurl wants to hear about now.
  int wanted = 0;
  // A wait is pending on the reactor. One that libcurl stopped wanting is left to complete
  // and is then ignored, which costs less than cancelling it.
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

curl_socket_t Loop::on_open_socket(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return static_cast<Loop*>(self)->open_socket(*address);
}

int Loop::on_close_socket(void* self, curl_socket_t fd) {
  return static_cast<Loop*>(self)->close_socket(fd);
}

int Loop::on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socketp*/) {
  // An exception must not unwind through libcurl; -1 makes it fail the transfer instead.
  try {
    static_cast<Loop*>(self)->watch(fd, what);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

int Loop::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
  try {
    static_cast<Loop*>(self)->schedule_curl_timeout(timeout_ms);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

curl_socket_t Loop::open_socket(const curl_sockaddr& address) {
  const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  try {
    auto socket = std::make_shared<Socket>(io_, fd, true);
    auto [place, added] = sockets_.try_emplace(fd, socket);
    if (!added) {
      // A socket closed behind the loop's back left its number here; it is gone.
      place->second->closed = true;
      place->second->descriptor.release();
      place->second = socket;
    }
    std::error_code error;
    socket->descriptor.assign(fd, error);
    if (error) {
      sockets_.erase(fd);
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
  } catch (const std::exception&) {
    sockets_.erase(fd);
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Loop::close_socket(curl_socket_t fd) {
  auto place = sockets_.find(fd);
  if (place == sockets_.end()) {
    return ::close(fd);
  }
  std::shared_ptr<Socket> socket = std::move(place->second);
  sockets_.erase(place);
  retire(*socket);
  return 0;
}

// Closes what the loop opened; only forgets what it was merely watching. Pending waits end
// with operation_aborted and find the socket closed.
void Loop::retire(Socket& socket) {
  socket.closed = true;
  std::error_code ignored;
  if (socket.owned) {
    socket.descriptor.close(ignored);
  } else {
    socket.descriptor.release();
  }
}

void Loop::watch(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto place = sockets_.find(fd);
    if (place == sockets_.end()) {
      return;
    }
    place->second->wanted = 0;
    if (!place->second->owned) {
      std::shared_ptr<Socket> socket = std::move(place->second);
      sockets_.erase(place);
      retire(*socket);
    }
    return;
  }
  std::shared_ptr<Socket> socket = find_or_adopt(fd);
  socket->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  arm(socket);
}

std::shared_ptr<Loop::Socket> Loop::find_or_adopt(curl_socket_t fd) {
  if (auto place = sockets_.find(fd); place != sockets_.end()) {
    return place->second;
  }
  auto socket = std::make_shared<Socket>(io_, fd, false);
  socket->descriptor.assign(fd);  // throws, and on_socket reports the failure to libcurl
  sockets_.emplace(fd, socket);
  return socket;
}

void Loop::arm(const std::shared_ptr<Socket>& socket) {
  if (stopping_ || socket->closed) {
    return;
  }
  using Wait = asio::posix::descriptor_base::wait_type;
  if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) {
    socket->reading = true;
    socket->descriptor.async_wait(Wait::wait_read, [this, socket](const std::error_code& error) {
      socket->reading = false;
      on_ready(socket, CURL_CSELECT_IN, error);
    });
  }
  if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) {
    socket->writing = true;
    socket->descriptor.async_wait(Wait::wait_write, [this, socket](const std::error_code& error) {
      socket->writing = false;
      on_ready(socket, CURL_CSELECT_OUT, error);
    });
  }
}

void Loop::on_ready(const std::shared_ptr<Socket>& socket, int event,
                    const std::error_code& error) {
  if (socket->closed || stopping_ || error == asio::error::operation_aborted) {
    return;
  }
  const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((socket->wanted & wanted) == 0) {
    return;  // a wait libcurl stopped wanting meanwhile
  }
  drive(socket->fd, error ? (event | CURL_CSELECT_ERR) : event);
  // After an error libcurl has what it needs to fail the transfer; waiting again could spin.
  if (!error) {
    arm(socket);
  }
}

// libcurl tells the one time at which it wants to be called next; each call replaces the last.
void Loop::schedule_curl_timeout(long timeout_ms) {
  curl_due_.reset();
  if (timeout_ms < 0 || stopping_) {
    return;
  }
  if (timeout_ms == 0) {
    kick();  // libcurl must not be called back from inside its own callback
    return;
  }
  const TimePoint due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  curl_due_ = due;
  // A later time than the one armed waits for the armed one and re-arms from there, which
  // saves rearming the reactor's timer on every call.
  if (!curl_timer_expiry_ || *curl_timer_expiry_ > due) {
    arm_curl_timer(due);
  }
}

void Loop::arm_curl_timer(TimePoint when) {
  curl_timer_expiry_ = when;
  const unsigned generation = ++curl_timer_generation_;
  curl_timer_.expires_at(when);
  curl_timer_.async_wait([this, generation](const std::error_code& error) {
    if (error || generation != curl_timer_generation_) {
      return;  // replaced by a sooner time
    }
    curl_timer_expiry_.reset();
    on_curl_timer();
  });
}

void Loop::on_curl_timer() {
  if (stopping_ || !curl_due_) {
    return;
  }
  if (*curl_due_ > std::chrono::steady_clock::now()) {
    arm_curl_timer(*curl_due_);
    return;
  }
  curl_due_.reset();
  drive(CURL_SOCKET_TIMEOUT, 0);
}

void Loop::kick() {
  if (kick_posted_) {
    return;
  }
  kick_posted_ = true;
  asio::post(io_, [this] {
    kick_posted_ = false;
    if (!stopping_) {
      drive(CURL_SOCKET_TIMEOUT, 0);
    }
  });
}

}  // namespace ondrel::http::detail
