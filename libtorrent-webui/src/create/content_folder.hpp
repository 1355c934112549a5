#pragma once
// The folder a shared file or folder lies in, computed the way the engine
// computes a parent path: one trailing separator is ignored and the result
// keeps its own trailing separator ("/data/folder/" and "/data/folder" both
// give "/data/").
#include <string>
#include <string_view>

namespace velmora {

// "" for "", "/" and a name without a separator; '/' and '\\' both separate.
std::string content_folder_of(std::string_view path);

}  // namespace velmora
