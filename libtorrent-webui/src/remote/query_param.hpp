#pragma once
// The value of one parameter of a relayed request's query string. Pure; any
// thread.
#include <string>
#include <string_view>

namespace velmora::remote {

// The text after "name=" up to the next "&" for the first key that equals
// `name` byte for byte; empty when there is none. Nothing is decoded, and a
// part without "=" is not a key of its own: in "x&a=1" the key read is "x&a".
std::string query_param(std::string_view query, std::string_view name);

}  // namespace velmora::remote
