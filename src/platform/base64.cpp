#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace ondrel::base64 {
namespace {

constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(char symbol62, char symbol63) {
  Table table{};
  table.fill(kInvalid);
  constexpr std::string_view common =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < common.size(); ++i) {
    table[static_cast<unsigned char>(common[i])] = static_cast<std::uint8_t>(i);
  }
  table[static_cast<unsigned char>(symbol62)] = 62;
  table[static_cast<unsigned char>(symbol63)] = 63;
  return table;
}

constexpr Table kUrlSafe = make_table('-', '_');
constexpr Table kStandard = make_table('+', '/');

enum class Padding { Forbidden, Required };

std::string invalid_symbol(unsigned char symbol, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
}

// Checks the symbols and the padding and leaves the number of data symbols in `data_length`.
Result<void> check_form(std::string_view text, const Table& table, Padding padding,
                        std::size_t& data_length) {
  // A run of "=" at the end is padding; a "=" anywhere else is just a wrong symbol.
  data_length = text.find_last_not_of(kPad) + 1;  // npos + 1 == 0 when all of it is padding
  const std::size_t pad_length = text.size() - data_length;
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto symbol = static_cast<unsigned char>(text[i]);
    if (table[symbol] == kInvalid) {
      return fail(invalid_symbol(symbol, i));
    }
  }
  // One symbol carries only six bits, less than a byte: no canonical encoding ends that way.
  if (data_length % 4 == 1) {
    return fail("Invalid input length.");
  }
  const std::size_t expected_pad = padding == Padding::Required ? (4 - data_length % 4) % 4 : 0;
  if (pad_length != expected_pad) {
    return fail("Invalid padding");
  }
  return {};
}

Result<std::string> decode(std::string_view text, const Table& table, Padding padding) {
  std::size_t data_length = 0;
  if (Result<void> form = check_form(text, table, padding, data_length); !form) {
    return std::unexpected(std::move(form.error()));
  }
  std::string out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    bits = (bits << 6) | table[static_cast<unsigned char>(text[i])];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xff));
    }
  }
  // What is left over must be zero bits, or two texts would decode to the same bytes.
  if ((bits & ((1u << bit_count) - 1)) != 0) {
    const std::size_t last = data_length - 1;
    return fail(fmt::format("Invalid last symbol {}, offset {}.",
                            static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace

Result<std::string> decode_url_safe_unpadded(std::string_view text) {
  return decode(text, kUrlSafe, Padding::Forbidden);
}

Result<std::string> decode_standard_padded(std::string_view text) {
  return decode(text, kStandard, Padding::Required);
}

}  // namespace ondrel::base64
