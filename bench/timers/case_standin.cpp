/*
 * Settles which server a case uses: a configured URL wins and starts no process, otherwise a child
 * is spawned and its port awaited.
 */
#include "case_standin.hpp"

#include <filesystem>
#include <system_error>

namespace timerbench {

CaseStandin::CaseStandin(const Settings& settings, const std::string& record_path) {
  if (!settings.standin_url.empty()) {
    base_url_ = settings.standin_url;
    record_path_ = settings.standin_record;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(record_path_, error);
    // A record file that does not exist yet gives an error here, so reading starts at 0.
    record_start_ = error ? 0 : size;
    return;
  }
  record_path_ = record_path;
  if (!record_path_.empty()) {
    std::filesystem::remove(record_path_);
  }
  own_ = std::make_unique<StandinProcess>(settings.standin, 0, record_path_);
  base_url_ = own_->base_url();
}

void CaseStandin::stop() {
  if (own_) {
    // own_ stays set, so owned() remains true after a stop.
    own_->stop();
  }
}

}  // namespace timerbench
