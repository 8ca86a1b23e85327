#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cases.hpp"
#include "standin_process.hpp"

// The stand-in a case sends its events to: one of the case's own, or the running one the
// settings name (Settings::standin_url), so that a caller can measure its anchors against the
// very server the case used.
namespace timerbench {

class CaseStandin {
 public:
  // A stand-in of the case's own records to a fresh `record_path`, or nothing when it is
  // empty; a running one records to Settings::standin_record, which the case then reads from
  // where it ends now. Throws when the case's own does not start.
  CaseStandin(const Settings& settings, const std::string& record_path);

  std::string base_url() const { return base_url_; }
  const std::string& record_path() const { return record_path_; }
  // Where the case's part of the record begins.
  std::uintmax_t record_start() const { return record_start_; }
  bool owned() const { return own_ != nullptr; }

  // Ends the case's own stand-in, whose record is complete once this returns. A running one
  // is left to run: it writes its record within its flush interval, which the cases' wait for
  // a quiet record covers.
  void stop();

 private:
  std::unique_ptr<StandinProcess> own_;
  std::string base_url_;
  std::string record_path_;
  std::uintmax_t record_start_ = 0;
};

}  // namespace timerbench
