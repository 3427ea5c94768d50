#pragma once

#include <map>
#include <string>
#include <string_view>

// Reading the per-method concurrency limits of ServerOptions. Pure function, safe from any thread.
namespace rpc::detail {

// Parses "Service.Method=N, Service.Method=N" (blanks and a trailing comma tolerated; the method is
// what follows the last '.'). N is a whole number >= 0 (0 = no limit). False with `error` set on bad
// syntax or a name given twice.
bool parse_method_limits(std::string_view text, std::map<std::string, int>* out, std::string* error);

}  // namespace rpc::detail
