#pragma once
// Request methods the services route on; anything else is Other and keeps its text in the request.

#include <string_view>

namespace qm::net {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

// Case-sensitive, as HTTP method tokens are.
Method parse_method(std::string_view text);
std::string_view method_name(Method method);  // "GET", …; "" for Other

}  // namespace qm::net
