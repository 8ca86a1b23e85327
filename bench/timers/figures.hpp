#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The named numbers one case measured, as a case's child process hands them to the parent.
namespace timerbench {

class Figures {
 public:
  // Replaces a figure of the same name.
  void set(std::string_view name, double value);
  std::optional<double> get(std::string_view name) const;
  bool empty() const { return values_.empty(); }

  // One "name value" line each; names hold no white space.
  std::string serialise() const;
  static Figures parse(std::string_view text);

 private:
  std::vector<std::pair<std::string, double>> values_;
};

}  // namespace timerbench
