#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The platform stand-in run as a separate process, so the benchmark's own CPU time is the
// client's alone; its CPU time is read from /proc to show how busy the server was.
class StandinProcess {
 public:
  // `threads` 0 leaves the number of the stand-in's event loops to the stand-in. A `record`
  // file makes it record every request there, as it does when a benchmark reads the record.
  StandinProcess(const std::string& program, unsigned threads, const std::string& record = {}) {
    // One name per stand-in, so that several in one process do not share a port file.
    static std::atomic<unsigned> started = 0;
    port_file_ = std::filesystem::temp_directory_path() /
                 ("standin_port_" + std::to_string(::getpid()) + "_" + std::to_string(started++));
    std::filesystem::remove(port_file_);
    std::vector<std::string> args = {program,
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     "0",
                                     "--threads",
                                     std::to_string(threads),
                                     "--port-file",
                                     port_file_.string()};
    if (record.empty()) {
      args.emplace_back("--quiet");
    } else {
      args.insert(args.end(), {"--record", record});
    }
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
      // The server must not outlive a benchmark that crashes, nor write into its table.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    port_ = wait_for_port();
  }

  ~StandinProcess() {
    stop();
    std::filesystem::remove(port_file_);
  }

  // Ends the stand-in (SIGTERM) and waits for it; a record it keeps is complete once this
  // returns. Later calls do nothing.
  void stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // User plus system CPU seconds the server has used so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) {
        user = std::stoull(field);
      } else if (index == 15) {
        system = std::stoull(field);
        break;
      }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  int wait_for_port() {
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::ifstream file(port_file_);
      int port = 0;
      if (file >> port && port > 0) {
        return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the stand-in did not start listening");
  }

  pid_t pid_ = -1;
  std::filesystem::path port_file_;
  int port_ = 0;
};
