/*
 * Forks a child for the case and carries its figures back as text through a pipe. The parent reads
 * to end of file before it reaps the child, since a child blocked on a full pipe would never exit.
 * The text is parsed only after exit status 0.
 */
#include "child_case.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace timerbench {
namespace {

// A write may take only part of the text, so each round resumes at the first unwritten byte.
void write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    written += static_cast<std::size_t>(count);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

[[noreturn]] void run_child(int result_fd, const std::string& log_path,
                            const std::function<Figures()>& work) {
  // If the log cannot be opened, output stays on the inherited stdout.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log >= 0) {
    std::fflush(stdout);
    ::dup2(log, STDOUT_FILENO);
    ::close(log);
  }
  int status = 0;
  try {
    write_all(result_fd, work().serialise());
  } catch (const std::exception& error) {
    fmt::print(stderr, "timer_bench: {}\n", error.what());
    status = 1;
  }
  // _exit does not flush stdio, so buffered log lines would be lost without this.
  std::fflush(stdout);
  // The runtime and the engine are already torn down; exiting without static destructors
  // keeps a case's end from depending on the order they would run in.
  ::_exit(status);
}

}  // namespace

ondrel::Result<Figures> run_in_child(const std::string& log_path,
                                     const std::function<Figures()>& work) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs the case starts; one that held it would
  // delay the parent's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return ondrel::fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return ondrel::fail(fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], log_path, work);
  }
  ::close(fds[1]);
  const std::string text = read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ondrel::fail(WIFSIGNALED(status)
                            ? fmt::format("the case ended by signal {}", WTERMSIG(status))
                            : fmt::format("the case ended with status {}", WEXITSTATUS(status)));
  }
  return Figures::parse(text);
}

}  // namespace timerbench
