#include "platform/utf8.hpp"

namespace ondrel::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence length (0 for a byte that cannot lead) and the
// range allowed for the second byte, which is what rules out overlong forms and surrogates.
struct Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

Lead classify(unsigned char lead) noexcept {
  if (lead < 0x80) {
    return {1, 0, 0};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0};
}

// How many leading bytes of `text` form a valid prefix of the sequence its lead byte starts.
std::size_t valid_prefix(std::string_view text, const Lead& lead) noexcept {
  std::size_t length = 1;
  while (length < lead.length && length < text.size()) {
    const auto byte = static_cast<unsigned char>(text[length]);
    const unsigned char low = length == 1 ? lead.low : 0x80;
    const unsigned char high = length == 1 ? lead.high : 0xBF;
    if (byte < low || byte > high) {
      break;
    }
    ++length;
  }
  return length;
}

}  // namespace

std::size_t sequence_length(std::string_view text) noexcept {
  if (text.empty()) {
    return 0;
  }
  const Lead lead = classify(static_cast<unsigned char>(text[0]));
  if (lead.length <= 1) {
    return lead.length;
  }
  return valid_prefix(text, lead) == lead.length ? lead.length : 0;
}

bool is_valid(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = sequence_length(text);
    if (length == 0) {
      // Replace the lead byte together with the continuation bytes that still fitted it.
      length = valid_prefix(text, classify(static_cast<unsigned char>(text[0])));
      out.append(kReplacement);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace ondrel::utf8
