#pragma once
// The Content-Type of the web UI's static files, by extension.
#include <optional>
#include <string_view>

namespace velmora {

// The type for the text after the last "." of name (compared without regard
// to ASCII case); none for other extensions, or when no "." follows the
// first character.
std::optional<std::string_view> webui_mime_type(std::string_view name);

}  // namespace velmora
