#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// The rules the listing route serves, per trigger reference. The elements are served as they
// were given, unchecked, so a test can also hand the sensor rules it must refuse.
namespace standin {

class RulesTable {
 public:
  RulesTable();  // no rules for any trigger

  // {"core.intervaltimer": [rule, ...], ...}; or one array, served for every trigger.
  static ondrel::Result<RulesTable> from_json(const nlohmann::json& json);
  // An empty path gives the empty table.
  static ondrel::Result<RulesTable> from_file(const std::string& path);

  // The listing body for a trigger reference: {"data": [...]}, empty for an unknown one.
  const std::string& listing(std::string_view trigger_ref) const;
  const nlohmann::json& source() const { return source_; }

 private:
  nlohmann::json source_;
  std::map<std::string, std::string, std::less<>> listings_;
  std::string fallback_;
};

// The current table, replaced whole while requests read it.
class RulesStore {
 public:
  explicit RulesStore(RulesTable table)
      : table_(std::make_shared<const RulesTable>(std::move(table))) {}

  std::shared_ptr<const RulesTable> current() const {
    std::lock_guard lock(mutex_);
    return table_;
  }

  void replace(RulesTable table) {
    auto next = std::make_shared<const RulesTable>(std::move(table));
    std::lock_guard lock(mutex_);
    table_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RulesTable> table_;
};

}  // namespace standin
