#pragma once

#include <sys/types.h>

#include <string>

// The platform stand-in in a process of its own, recording every request to a file: the
// benchmark reads the events' arrival times from that record once the stand-in has ended.
namespace timerbench {

class RecordingStandin {
 public:
  // Starts the stand-in and waits until it listens; throws when it does not.
  RecordingStandin(const std::string& program, const std::string& record_path);
  // Ends it (SIGTERM), which writes out the rest of the record.
  ~RecordingStandin();
  RecordingStandin(const RecordingStandin&) = delete;
  RecordingStandin& operator=(const RecordingStandin&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& record_path() const { return record_path_; }

  // Ends the stand-in now; the record is complete once this returns.
  void stop();

 private:
  int wait_for_port() const;

  std::string record_path_;
  std::string port_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace timerbench
