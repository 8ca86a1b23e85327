#pragma once

#include <string>
#include <string_view>

namespace ondrel {

// The URL as it may be logged: everything between the scheme and the last "@" becomes
// "***:***", so a user name and password are hidden however they are written; a URL without
// an "@" after its scheme is returned unchanged.
std::string redact_userinfo(std::string_view url);

}  // namespace ondrel
