#pragma once

#include <string>
#include <string_view>

namespace ondrel {

// The text in double quotes the way a debugging print shows it, so a reader of a log line or
// an error sees exactly where it starts and ends: backslash escapes for the quote, the
// backslash, \n, \r and \t; \u{hex} for other control characters (C0, DEL, C1); \xHH for each
// byte that is not part of valid UTF-8.
std::string debug_quote(std::string_view text);

}  // namespace ondrel
