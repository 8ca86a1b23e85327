#pragma once

#include <cstdint>
#include <string>

// The name an owner gives a job for the scheduler's log lines, such as "order 42": a word and
// a number, kept as they are and written out only when a line names the job. Each job keeps
// one for its life, and a text of its own would cost every job 32 bytes to serve a line that
// few of them ever get.
namespace ondrel {

// The word of a label. Taken only from a constant (a string literal), so it outlives every
// job that names it and a label is never left pointing at a freed text.
class LabelWord {
 public:
  consteval LabelWord(const char* text) : text_(text) {}

  const char* text() const noexcept { return text_; }

 private:
  const char* text_;
};

class JobLabel {
 public:
  // No label: the scheduler names the job by its identifier.
  JobLabel() = default;
  JobLabel(LabelWord word, std::int64_t number) noexcept : word_(word.text()), number_(number) {}

  // Whether there is no label: no word, or an empty one, which names nothing.
  bool empty() const noexcept { return word_ == nullptr || *word_ == '\0'; }

  // The word and the number, as "order 42"; empty when there is no label.
  std::string text() const;

 private:
  const char* word_ = nullptr;
  std::int64_t number_ = 0;
};

}  // namespace ondrel
