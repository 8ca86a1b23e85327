#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

// The addresses of one broker cluster, as a client is given them: a comma-separated list of
// AMQP URLs, tried one after another from a point of the client's own, so that the clients of
// one cluster spread over its nodes and each finds a running node when one is down.
namespace ondrel::amqp {

// The URLs of a list. A comma starts the next URL only where one follows it (a scheme and
// "://", after optional spaces, which are dropped with those before the comma): a comma
// inside a URL, as a password may hold unencoded, stays part of it, and a text without such a
// comma is one URL, unchanged.
std::vector<std::string> split_broker_urls(std::string_view list);

// Every URL starts with amqp:// or amqps://; the error names the first that does not by its
// place in the list, without its text, which may carry a password.
Result<void> check_broker_urls(const std::vector<std::string>& urls);

// The place in the list of `count` addresses to start from, drawn at random.
std::size_t random_start(std::size_t count);

// A list in turn: the address to try now, and the next one after it fails or is lost. Never
// empty: an empty list holds the one empty URL, which fails where it is used.
class Endpoints {
 public:
  // Starts at `start`, taken modulo the count.
  Endpoints(std::vector<std::string> urls, std::size_t start);

  const std::string& current() const { return urls_[at_]; }
  // Past the last address comes the first again.
  void advance() { at_ = (at_ + 1) % urls_.size(); }
  std::size_t size() const { return urls_.size(); }

 private:
  std::vector<std::string> urls_;
  std::size_t at_;
};

// The addresses of a list, starting at a random one.
Endpoints endpoints_from(std::string_view list);

}  // namespace ondrel::amqp
