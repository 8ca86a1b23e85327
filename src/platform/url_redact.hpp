#pragma once

#include <string>
#include <string_view>

namespace ondrel {

// The URL as it may be logged: a user name and password in its authority become "***:***";
// a URL without them is returned unchanged.
std::string redact_userinfo(std::string_view url);

}  // namespace ondrel
