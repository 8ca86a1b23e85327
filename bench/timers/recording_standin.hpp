#pragma once

#include <filesystem>
#include <string>

#include "standin_process.hpp"

// The platform stand-in in a process of its own, recording every request to a file: the
// benchmark reads the events' arrival times from that record once the stand-in has ended.
namespace timerbench {

class RecordingStandin {
 public:
  // Starts the stand-in on a fresh record and waits until it listens; throws when it does not.
  RecordingStandin(const std::string& program, const std::string& record_path)
      : record_path_(fresh(record_path)), process_(program, 0, record_path_) {}

  std::string base_url() const { return process_.base_url(); }
  const std::string& record_path() const { return record_path_; }

  // Ends the stand-in now; the record is complete once this returns.
  void stop() { process_.stop(); }

 private:
  static std::string fresh(const std::string& path) {
    std::filesystem::remove(path);
    return path;
  }

  std::string record_path_;
  StandinProcess process_;
};

}  // namespace timerbench
