#include "platform/private_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ondrel {
namespace {

std::unexpected<Error> system_failure(std::string_view what, const std::string& path) {
  return fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Closes on every way out, so an early return leaks no descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  // A close that fails can mean the data never reached the disk, so the writer checks it.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<void> sync_folder(const std::string& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return system_failure("Failed to open the folder", folder);
  }
  if (::fsync(fd.get()) != 0) {
    return system_failure("Failed to sync the folder", folder);
  }
  return {};
}

// Writes the temporary in full and makes it durable; the caller renames or removes it.
Result<void> fill_temporary(Descriptor& fd, const std::string& path, std::string_view content) {
  // mkostemp creates with 0600 already; fchmod makes the mode exact whatever the umask took.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return system_failure("Failed to set the mode of", path);
  }
  if (!write_all(fd.get(), content)) {
    return system_failure("Failed to write", path);
  }
  if (::fsync(fd.get()) != 0) {
    return system_failure("Failed to sync", path);
  }
  if (!fd.close()) {
    return system_failure("Failed to close", path);
  }
  return {};
}

}  // namespace

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(std::strerror(errno));
  }
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) {
      return content;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(std::strerror(errno));
    }
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > max_bytes) {
      return fail(fmt::format("longer than {} bytes", max_bytes));
    }
  }
}

void drop_trailing_line_ends(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
}

Result<void> replace_private_file(const std::string& folder, std::string_view name,
                                  std::string_view content) {
  const std::string target = folder + "/" + std::string(name);
  std::string pattern = folder + "/." + std::string(name) + ".XXXXXX";
  std::vector<char> writable(pattern.begin(), pattern.end());
  writable.push_back('\0');
  // The file exists with mode 0600 from its first moment: no other user can open it while it
  // is being written.
  Descriptor fd(::mkostemp(writable.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return system_failure("Failed to create a temporary file in", folder);
  }
  const std::string temporary(writable.data());
  Result<void> filled = fill_temporary(fd, temporary, content);
  if (filled && ::rename(temporary.c_str(), target.c_str()) != 0) {
    filled = system_failure("Failed to rename the temporary file to", target);
  }
  if (!filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  return sync_folder(folder);
}

}  // namespace ondrel
