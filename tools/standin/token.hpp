#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Tokens shaped like HS256 JWTs. Nobody checks their signature, neither the stand-in nor the
// sensor, so the third segment only has the length of one.
namespace standin {

// Base64 with the URL-safe alphabet and no padding, as JWT segments are written.
std::string base64_url(std::string_view bytes);

class TokenIssuer {
 public:
  TokenIssuer(std::string subject, long lifetime_seconds)
      : subject_(std::move(subject)), lifetime_(lifetime_seconds) {}

  // The refresh answer, {"expires_at": ..., "token": ...}, with a token issued `now` that no
  // earlier call returned: its claims are "sub", "iat", "exp" = iat + lifetime and a "jti"
  // counting up.
  std::string issue(std::time_t now);

 private:
  std::string subject_;
  long lifetime_;
  std::atomic<std::uint64_t> issued_ = 0;
};

}  // namespace standin
