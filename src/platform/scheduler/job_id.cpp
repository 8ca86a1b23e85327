#include "platform/scheduler/job_id.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace ondrel {

JobId JobId::random() {
  JobId id;
  static_assert(sizeof(uuid_t) == sizeof(id.bytes_));
  uuid_generate_random(id.bytes_.data());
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
