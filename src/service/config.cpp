#include "service/config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "platform/amqp/endpoints.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "service/token_file.hpp"

namespace ondrel {
namespace {

// Whether an error about a variable may quote its value.
enum class Disclosure { Quoted, Hidden };

// An unset variable is an error, but one set to an empty string is read successfully as empty.
// Hidden keeps the value out of the message and names the variable instead.
Result<std::string> read_variable(const char* name, Disclosure disclosure = Disclosure::Quoted) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) {
    return fail("environment variable not found");
  }
  if (!utf8::is_valid(raw)) {
    const std::string shown = disclosure == Disclosure::Hidden
                                  ? fmt::format("the value of {} is not shown", name)
                                  : debug_quote(raw);
    return fail("environment variable was not valid unicode: " + shown);
  }
  return std::string(raw);
}

Result<std::string> required_variable(const char* name, Disclosure disclosure) {
  return with_context(read_variable(name, disclosure),
                      fmt::format("{} environment variable is required", name));
}

std::string optional_variable(const char* name, std::string fallback) {
  // A variable set to an empty string does not take the fallback. An empty ONDREL_MQ_EXCHANGE is
  // therefore kept here and refused by validate().
  return read_variable(name).value_or(std::move(fallback));
}

constexpr const char* kTokenVariable = "ONDREL_API_TOKEN";
constexpr const char* kTokenFileVariable = "ONDREL_API_TOKEN_FILE";

// Either the token's variable or its file's: two tokens would leave the operator unsure which
// one the service uses. An empty file variable counts as unset, as for the other files.
Result<void> read_token_setting(SensorConfig& config) {
  Result<std::string> file = read_variable(kTokenFileVariable);
  if (file && !file->empty()) {
    if (std::getenv(kTokenVariable) != nullptr) {
      return fail(fmt::format("{} and {} are both set; set only one of them", kTokenVariable,
                              kTokenFileVariable));
    }
    config.api_token_file = std::move(*file);
    return {};
  }
  Result<std::string> token = required_variable(kTokenVariable, Disclosure::Hidden);
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  config.api_token = std::move(*token);
  return {};
}

// A configuration is a few hundred bytes; the bound keeps an endless or huge input from
// exhausting memory before the parser could refuse it.
constexpr std::size_t kMaxStdinBytes = 64 * 1024 * 1024;

Result<std::string> read_all_stdin() {
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
      // Checked after each chunk, so the text can pass the bound by at most one buffer before it
      // is refused. Exactly 67108864 bytes are still accepted.
      if (text.size() > kMaxStdinBytes) {
        return fail(fmt::format("input is larger than {} bytes", kMaxStdinBytes));
      }
    } else if (count == 0) {
      // A read of zero bytes is the end of the input; empty input gives an empty text, which is
      // left to the JSON parser.
      return text;
    } else if (errno != EINTR) {
      // EINTR means a signal came before any data, so the loop simply reads again.
      return fail(std::strerror(errno));
    }
  }
}

}  // namespace

Result<SensorConfig> load_from_env() {
  SensorConfig config;
  struct Required {
    const char* name;
    std::string* field;
  };
  // The token comes second, as it always has, so the first missing setting is still the one
  // reported.
  const Required before_token[] = {{"ONDREL_API_URL", &config.api_url}};
  const Required after_token[] = {{"ONDREL_SENSOR_REF", &config.sensor_ref},
                                  {"ONDREL_MQ_URL", &config.mq_url}};
  const auto read_each = [](std::span<const Required> variables) -> Result<void> {
    for (const Required& variable : variables) {
      Result<std::string> value = required_variable(variable.name, Disclosure::Quoted);
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      *variable.field = std::move(*value);
    }
    return {};
  };
  if (Result<void> read = read_each(before_token); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (Result<void> read = read_token_setting(config); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (Result<void> read = read_each(after_token); !read) {
    return std::unexpected(std::move(read.error()));
  }
  config.mq_exchange = optional_variable("ONDREL_MQ_EXCHANGE", "ondrel");
  config.log_level = optional_variable("ONDREL_LOG_LEVEL", "info");
  return with_token_from_file(std::move(config), kTokenFileVariable);
}

Result<SensorConfig> load_from_stdin() {
  Result<std::string> text = read_all_stdin();
  if (text && !utf8::is_valid(*text)) {
    text = fail("stream did not contain valid UTF-8");
  }
  if (!text) {
    return fail("Failed to read configuration from stdin", std::move(text.error()));
  }
  Result<SensorConfig> config =
      with_context(config_from_json(*text), "Failed to parse JSON configuration from stdin");
  if (!config) {
    return config;
  }
  return with_token_from_file(std::move(*config), "api_token_file");
}

Result<void> validate(const SensorConfig& config, ConfigSource source) {
  // Each setting as the operator wrote it: its variable, or its JSON member.
  const auto named = [source](std::string_view member, std::string_view variable) {
    return std::string(source == ConfigSource::environment ? variable : member);
  };
  const std::string api_url = named("api_url", "ONDREL_API_URL");
  const std::string mq_url = named("mq_url", "ONDREL_MQ_URL");
  const std::pair<const std::string*, std::string> non_empty[] = {
      {&config.api_url, api_url},
      {&config.api_token, named("api_token", "ONDREL_API_TOKEN")},
      {&config.sensor_ref, named("sensor_ref", "ONDREL_SENSOR_REF")},
      {&config.mq_url, mq_url},
      {&config.mq_exchange, named("mq_exchange", "ONDREL_MQ_EXCHANGE")},
  };
  for (const auto& [field, name] : non_empty) {
    if (field->empty()) {
      return fail(name + " cannot be empty");
    }
  }
  if (!config.api_url.starts_with("http://") && !config.api_url.starts_with("https://")) {
    return fail(api_url + " must start with http:// or https://");
  }
  if (!config.mq_url.starts_with("amqp://") && !config.mq_url.starts_with("amqps://")) {
    return fail(mq_url + " must start with amqp:// or amqps://");
  }
  // The nodes of one cluster may be listed; each must be an AMQP URL as the first is.
  if (Result<void> listed = amqp::check_broker_urls(amqp::split_broker_urls(config.mq_url));
      !listed) {
    return fail(mq_url + " lists a broker address that is not an AMQP URL",
                std::move(listed.error()));
  }
  return {};
}

}  // namespace ondrel
