#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

// The private RabbitMQ node that ctest starts (scripts/broker), as its folder describes it.
namespace ondrel::testing {

inline std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

inline std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct TestBroker {
  std::string dir;

  static const TestBroker& get() {
    static const TestBroker broker{.dir = environment("ONDREL_TEST_BROKER_DIR")};
    if (broker.dir.empty()) {
      ADD_FAILURE() << "No broker: run through ctest, which starts one, or set "
                       "ONDREL_TEST_BROKER_DIR to the folder of `scripts/broker start`";
    }
    return broker;
  }

  std::string url() const { return read_first_line(dir + "/url"); }
  std::string url_for_vhost(const std::string& vhost) const {
    return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", port(), vhost);
  }
  std::string tls_url() const { return read_first_line(dir + "/tls_url"); }
  std::string ca_file() const { return dir + "/tls/ca.pem"; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(read_first_line(dir + "/port")));
  }
  std::uint16_t tls_port() const {
    return static_cast<std::uint16_t>(std::stoi(read_first_line(dir + "/tls_port")));
  }
  // rabbitmqctl against the node; blocks for a second or two.
  void ctl(const std::string& arguments) const {
    const std::string command = fmt::format("'{}/rabbitmqctl' {} >/dev/null", dir, arguments);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
};

}  // namespace ondrel::testing
