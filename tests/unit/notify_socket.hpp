#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A datagram socket standing in for systemd's notification socket: bound to a fresh path that
// NOTIFY_SOCKET names while it lives, as systemd passes it to a Type=notify service.
namespace ondrel::testing {

class NotifySocket {
 public:
  NotifySocket() {
    folder_ = std::filesystem::temp_directory_path() /
              ("notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind the notification socket");
    }
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    std::filesystem::remove_all(folder_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or none within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    return size < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, size));
  }

  // Every datagram until none comes for `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::vector<std::string> all;
    while (std::optional<std::string> message = receive(quiet)) {
      all.push_back(std::move(*message));
    }
    return all;
  }

 private:
  static int& counter() {
    static int next = 0;
    return next;
  }

  std::filesystem::path folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace ondrel::testing
