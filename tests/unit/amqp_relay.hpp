#pragma once

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::testing {

// A TCP relay to the broker on a thread of its own. Frozen, it forwards nothing more either
// way but keeps the sockets open: a broker that hangs. Told to, it drops the heartbeat frames
// the broker sends, so a client hears the broker only when it asks something: a broker that
// lives but beats less often than the client needs to hear it.
class Relay {
 public:
  using tcp = asio::ip::tcp;

  explicit Relay(std::uint16_t broker_port)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, accept(broker_port), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  // From the connections made after this on.
  void drop_broker_heartbeats() { drop_heartbeats_ = true; }
  // Resets every connection made through it, as a broker host that restarts does.
  void reset() {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
      for (auto& socket : held_) {
        std::error_code ignored;
        socket->set_option(tcp::socket::linger(true, 0), ignored);
        socket->close(ignored);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  static constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  using Socket = std::shared_ptr<tcp::socket>;

  asio::awaitable<void> accept(std::uint16_t broker_port) {
    for (;;) {
      auto [error, accepted] = co_await acceptor_.async_accept(use_tuple);
      if (error) {
        co_return;
      }
      auto client = std::make_shared<tcp::socket>(std::move(accepted));
      auto upstream = std::make_shared<tcp::socket>(io_);
      const tcp::endpoint broker(asio::ip::make_address("127.0.0.1"), broker_port);
      auto [connect_error] = co_await upstream->async_connect(broker, use_tuple);
      if (connect_error) {
        continue;
      }
      held_.push_back(client);
      held_.push_back(upstream);
      asio::co_spawn(io_, forward(client, upstream, false), asio::detached);
      asio::co_spawn(io_, forward(upstream, client, drop_heartbeats_.load()), asio::detached);
    }
  }

  // The frames of `pending` that are whole, but for heartbeats, moved to `out`. AMQP frames
  // from the broker: type, channel (2 bytes), size (4, big-endian), payload, end byte.
  static void take_frames(std::string& pending, std::string& out) {
    constexpr std::size_t kHeader = 7;
    constexpr char kHeartbeat = 8;
    std::size_t at = 0;
    while (pending.size() - at >= kHeader) {
      std::uint32_t size = 0;
      for (std::size_t i = 3; i < kHeader; ++i) {
        size = (size << 8) | static_cast<unsigned char>(pending[at + i]);
      }
      const std::size_t frame = kHeader + size + 1;
      if (pending.size() - at < frame) {
        break;
      }
      if (pending[at] != kHeartbeat) {
        out.append(pending, at, frame);
      }
      at += frame;
    }
    pending.erase(0, at);
  }

  asio::awaitable<void> forward(Socket from, Socket to, bool drop_heartbeats) {
    std::array<char, 16384> buffer;
    std::string pending;
    std::string whole;
    for (;;) {
      auto [error, read] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
      if (frozen_) {
        co_return;
      }
      if (error) {
        std::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      asio::const_buffer out = asio::buffer(buffer, read);
      if (drop_heartbeats) {
        pending.append(buffer.data(), read);
        whole.clear();
        take_frames(pending, whole);
        out = asio::buffer(whole);
      }
      auto [write_error, written] = co_await asio::async_write(*to, out, use_tuple);
      if (write_error) {
        co_return;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::atomic<bool> frozen_ = false;
  std::atomic<bool> drop_heartbeats_ = false;
  std::vector<Socket> held_;
  std::thread thread_;
};

}  // namespace ondrel::testing
