#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Tokens shaped as the platform issues them, with whatever claims a test needs; the signature
// is a placeholder, as nothing here checks it.
namespace ondrel::testing {

// URL-safe Base64 without padding, as tokens carry their claims.
inline std::string encode_url_safe(std::string_view bytes) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) {
    out.push_back(alphabet[(bits << (6 - count)) & 63]);
  }
  return out;
}

inline std::string token_with_payload(std::string_view payload_segment) {
  return "eyJhbGciOiJIUzI1NiJ9." + std::string(payload_segment) + ".c2lnbmF0dXJl";
}

inline std::string token_with_claims(std::string_view claims_json) {
  return token_with_payload(encode_url_safe(claims_json));
}

}  // namespace ondrel::testing
