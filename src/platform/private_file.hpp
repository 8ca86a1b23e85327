#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// Small files that hold a secret: read whole within a bound, and replaced in one step so that
// a reader, or a start after a crash, finds the old content or the new one, never a mix.
namespace ondrel {

// The whole content; a file longer than `max_bytes` is an error rather than a large read.
// Errors give the path and the system's reason, never the content.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

// The text without the line ends that editors and secret stores leave after a one-line value.
void drop_trailing_line_ends(std::string& text);

// Replaces `folder`/`name` with `content`, readable and writable by the owner alone: a
// temporary file in the same folder, created with that mode, is written and synced, renamed
// over the name, and the folder synced so the rename itself survives a power cut. On failure
// the old file stays as it was and no temporary is left behind.
Result<void> replace_private_file(const std::string& folder, std::string_view name,
                                  std::string_view content);

}  // namespace ondrel
