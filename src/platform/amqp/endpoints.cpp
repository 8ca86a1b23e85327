#include "platform/amqp/endpoints.hpp"

#include <fmt/format.h>

#include <random>

namespace ondrel::amqp {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether `text` starts with a URL: a scheme (RFC 3986) and "://".
bool starts_with_url(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) {
    return false;
  }
  std::size_t end = 1;
  while (end < text.size() && is_scheme_char(text[end])) {
    ++end;
  }
  return text.substr(end).starts_with("://");
}

std::string_view without_leading_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

std::string_view without_trailing_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::vector<std::string> split_broker_urls(std::string_view list) {
  std::vector<std::string> urls;
  std::size_t begin = 0;
  for (std::size_t comma = list.find(','); comma != std::string_view::npos;
       comma = list.find(',', comma + 1)) {
    const std::string_view after = without_leading_spaces(list.substr(comma + 1));
    if (!starts_with_url(after)) {
      continue;
    }
    urls.emplace_back(without_trailing_spaces(list.substr(begin, comma - begin)));
    begin = list.size() - after.size();
    comma = begin - 1;
  }
  urls.emplace_back(list.substr(begin));
  return urls;
}

Result<void> check_broker_urls(const std::vector<std::string>& urls) {
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!urls[i].starts_with("amqp://") && !urls[i].starts_with("amqps://")) {
      return fail(
          fmt::format("address {} of {} must start with amqp:// or amqps://", i + 1, urls.size()));
    }
  }
  return {};
}

std::size_t random_start(std::size_t count) {
  if (count <= 1) {
    return 0;
  }
  std::random_device source;
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(source);
}

Endpoints::Endpoints(std::vector<std::string> urls, std::size_t start) : urls_(std::move(urls)) {
  if (urls_.empty()) {
    urls_.emplace_back();
  }
  at_ = start % urls_.size();
}

Endpoints endpoints_from(std::string_view list) {
  std::vector<std::string> urls = split_broker_urls(list);
  const std::size_t start = random_start(urls.size());
  return Endpoints(std::move(urls), start);
}

}  // namespace ondrel::amqp
