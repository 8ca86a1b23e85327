#include "platform/scheduler/job_id.hpp"

#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace ondrel {

namespace {

// libuuid's uuid_generate_random asks the kernel for its bytes every time, some 2.5 us a call,
// which was half of what starting a timer cost. The identifiers name jobs, nothing guards
// them, so a generator per thread, seeded once from the kernel's, serves: splitmix64, whose
// 2^64 outputs from one seed never repeat.
class IdBits {
 public:
  IdBits() {
    std::random_device kernel;
    state_ = (std::uint64_t{kernel()} << 32) ^ kernel();
  }

  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

}  // namespace

JobId JobId::random() {
  thread_local IdBits bits;
  JobId id;
  static_assert(sizeof(uuid_t) == sizeof(id.bytes_));
  const std::uint64_t high = bits.next();
  const std::uint64_t low = bits.next();
  std::memcpy(id.bytes_.data(), &high, sizeof high);
  std::memcpy(id.bytes_.data() + sizeof high, &low, sizeof low);
  // Version 4 (random) and the RFC 4122 variant, as uuid_generate_random sets them.
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
  return id;
}

std::string JobId::text() const {
  char text[TEXT_LENGTH + 1];
  uuid_unparse_lower(bytes_.data(), text);
  return std::string(text, TEXT_LENGTH);
}

}  // namespace ondrel

std::size_t std::hash<ondrel::JobId>::operator()(const ondrel::JobId& id) const noexcept {
  // The bytes are random already; folding the two halves keeps all of them in the hash.
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, id.bytes().data(), sizeof high);
  std::memcpy(&low, id.bytes().data() + sizeof high, sizeof low);
  return static_cast<std::size_t>(high ^ (low * 0x9e3779b97f4a7c15ull));
}
