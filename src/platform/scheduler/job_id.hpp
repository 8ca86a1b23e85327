#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The name the scheduler gives a job: a random (version 4) UUID, written in lower case as
// 8-4-4-4-12 hexadecimal digits. Kept as its 16 bytes, so a table of many jobs stays small
// and the text is made only when printed.
namespace ondrel {

class JobId {
 public:
  static constexpr std::size_t TEXT_LENGTH = 36;

  // 122 random bits, from a generator of the calling thread's seeded from the kernel's.
  static JobId random();

  // The lower-case 8-4-4-4-12 text.
  std::string text() const;

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  friend bool operator==(const JobId&, const JobId&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ondrel

template <>
struct std::hash<ondrel::JobId> {
  std::size_t operator()(const ondrel::JobId& id) const noexcept;
};

template <>
struct fmt::formatter<ondrel::JobId> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const ondrel::JobId& id, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(id.text(), context);
  }
};
