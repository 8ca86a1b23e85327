/*
 * Answers a token request with JSON holding a JWT-shaped token and its expiry. The issuer's claims
 * are serialized, encoded and joined to a fixed header, and the third segment is computed from
 * that joined text without a key. Only the serial counter changes between calls.
 */
#include "token.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace standin {
namespace {

std::string rfc3339(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// 32 bytes that follow from the signed text, so equal tokens carry equal signatures.
std::string signature_of(std::string_view signed_text) {
  std::uint64_t state = 0xcbf29ce484222325ull;  // FNV-1a over the text ...
  for (unsigned char byte : signed_text) {
    state = (state ^ byte) * 0x100000001b3ull;
  }
  std::string bytes;
  for (int word = 0; word < 4; ++word) {  // ... stretched by splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int i = 0; i < 8; ++i) {
      // Low byte first, so the result does not depend on the host's byte order.
      bytes.push_back(static_cast<char>((z >> (8 * i)) & 0xff));
    }
  }
  return bytes;
}

}  // namespace

std::string base64_url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  // Length rounded up without padding: 32 bytes give 130 / 3 = 43 characters.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  // Left-over bits are zero-filled on the right: the single byte 0x01 leaves 2 bits and becomes
  // "AQ".
  if (count > 0) {
    text += kAlphabet[(bits << (6 - count)) & 0x3f];
  }
  return text;
}

std::string TokenIssuer::issue(std::time_t now) {
  // The atomic increment gives concurrent calls distinct serials, starting at 1.
  const std::uint64_t serial = ++issued_;
  const nlohmann::json claims = {{"sub", subject_},
                                 {"iat", now},
                                 {"exp", now + lifetime_},
                                 {"jti", "standin-" + std::to_string(serial)}};
  // With replace, invalid UTF-8 in the subject becomes U+FFFD; the default handler would throw.
  const std::string signed_text =
      base64_url(R"({"alg":"HS256","typ":"JWT"})") + "." +
      base64_url(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string token = signed_text + "." + base64_url(signature_of(signed_text));
  return nlohmann::json{{"token", token}, {"expires_at", rfc3339(now + lifetime_)}}.dump();
}

}  // namespace standin
