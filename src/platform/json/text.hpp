#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Compact JSON text written straight into a string, for the small flat objects that are sent
// often: building a Value first costs an allocation per member and per long string, and then
// the walk that writes it. The text is what write_compact makes of the same members: no
// whitespace, and strings escaped as it escapes them.
namespace ondrel::json {

// Compact JSON text written by its producer, put into a larger text as it stands.
struct Text {
  std::string text;
};

// Appends `text` quoted and escaped; false, with `out` unchanged, when it is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

// One object, its members in the order they are given (which the caller keeps, since a Value
// keeps them sorted by name). The names are the caller's constants. A string value that is
// not valid UTF-8 is written with each invalid sequence replaced by U+FFFD, so the text is
// always JSON; callers that must refuse such a value check it before.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& string(std::string_view name, std::string_view value);
  ObjectWriter& number(std::string_view name, std::int64_t value);
  ObjectWriter& number(std::string_view name, std::uint64_t value);

  void close() { out_.push_back('}'); }

 private:
  void name(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

}  // namespace ondrel::json
