/*
 * Runs a server program as a child process that records into a given file, and learns its port
 * from a second file beside the record. The constructor returns only once a port has been read;
 * stop() ends the child and reaps it, and the destructor calls it too. A pid_ above 0 means there
 * is a child to end, so a second stop() does nothing.
 */
#include "recording_standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace timerbench {

RecordingStandin::RecordingStandin(const std::string& program, const std::string& record_path)
    : record_path_(record_path), port_path_(record_path + ".port") {
  std::filesystem::remove(record_path_);
  // A port file left by an earlier run would be taken for this child's port.
  std::filesystem::remove(port_path_);
  std::vector<std::string> args = {program,    "--host",     "127.0.0.1",   "--port",  "0",
                                   "--record", record_path_, "--port-file", port_path_};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("cannot start " + program);
  }
  if (pid_ == 0) {
    // The server must not outlive a benchmark that crashes, nor write into its log.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  port_ = wait_for_port();
}

RecordingStandin::~RecordingStandin() {
  stop();
  std::filesystem::remove(port_path_);
}

void RecordingStandin::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal may interrupt the wait, so EINTR tries again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int RecordingStandin::wait_for_port() const {
  // 500 tries 10 ms apart, so about 5 s before giving up.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream file(port_path_);
    int port = 0;
    if (file >> port && port > 0) {
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the stand-in did not start listening");
}

}  // namespace timerbench
