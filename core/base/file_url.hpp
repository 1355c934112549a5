#pragma once
// Turning a file path into a "file://" URL for the add-by-URL path.
#include <string>
#include <string_view>

// b when a is empty or "."; a when b is empty or "."; else a + "/" + b
// (no second "/" when a already ends with one).
std::string path_join(std::string_view a, std::string_view b);

// "file://" + the absolute path (relative paths are joined to the working
// folder), every byte other than letters, digits and "/-_!.~*()" written as
// "%xx" in lowercase hexadecimal.
std::string file_url(std::string_view path);
