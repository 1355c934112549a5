#pragma once
// Query text of report requests: built from a name-ordered map, every byte
// outside RFC 3986's unreserved set percent-encoded (upper-case hex), so a
// value holding "&", "=", "#", "?" or CR LF stays one parameter; parsed back
// with the decoding done after the split. Pure functions, any thread.
#include <map>
#include <string>
#include <string_view>

namespace velmora {

using query_params = std::map<std::string, std::string>;

// "a=1&b=2" in name order; pairs with an empty value are left out.
std::string build_query(query_params const& params);
// The same with a leading "?"; empty when no pair is written.
std::string build_url_query(query_params const& params);
// Splits at "&" and "?" (text before the first separator is ignored), skips
// segments without "=" or with an empty value, then decodes names and
// values; a later pair replaces an earlier one of the same name.
query_params parse_query(std::string_view text);

// Percent-encodes every byte but A-Z a-z 0-9 "-" "." "_" "~".
std::string percent_encode(std::string_view text);

// A URL (or any label) without the local login: every "localauth" parameter
// of its query and fragment goes, and the user information of its
// authority. "http://h/gui/?localauth=u:p" gives "http://h/gui/".
std::string without_local_login(std::string_view label);

}  // namespace velmora
