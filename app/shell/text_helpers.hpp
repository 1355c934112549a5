#pragma once
// Small text, digest and form helpers of the shell and its reports; the
// multipart body and the query codecs are formats peers rely on, kept byte
// for byte. Pure functions; any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::text {

// MD5 (RFC 1321) as 32 lowercase hexadecimal characters.
std::string md5_hex(std::span<std::uint8_t const> data);
std::string md5_hex(std::string_view text);

// Text up to the first zero byte; nothing when it is not UTF-8.
std::optional<std::string> from_std_string(std::string_view bytes);
// UTF-32 units (as the core's wide strings hold them) to UTF-8; nothing on
// an invalid code point.
std::optional<std::string> from_wide(std::u32string_view wide);

// Position of the first occurrence of what, or std::string::npos.
std::size_t pos(std::string_view text, std::string_view what);
// The text after the first sep; nothing when sep does not occur.
std::optional<std::string> substring_after(std::string_view text, char sep);
// The text up to and including the first sep, then replacement; nothing
// when sep does not occur.
std::optional<std::string> replacing_after(std::string_view text, std::string_view replacement,
                                           char sep);
// The text between the first `from` and the first `to` after it (either may
// be absent: start or end of the text); nothing when that is empty.
std::optional<std::string> between(std::string_view text, std::optional<std::string_view> from,
                                   std::optional<std::string_view> to);

// The MIME type registered for a file-name extension; nothing when none.
std::optional<std::string> mime_type_for_extension(std::string const& extension);

// Percent-encodes every byte outside RFC 3986's path characters.
std::string percent_escape(std::string_view text);
// Percent-encodes every byte outside RFC 3986's unreserved characters (a
// query value).
std::string percent_escape_value(std::string_view text);
// Decodes percent-encodings; nothing for a broken one or a result that is
// not UTF-8.
std::optional<std::string> percent_unescape(std::string_view text);

// An ordered list of form fields (keys keep the order given).
using form = std::vector<std::pair<std::string, std::string>>;
// "a=b&c=d" split at "&", each piece decoded, then split at "="; pieces of
// other than two parts are skipped; a later key replaces an earlier one.
std::map<std::string, std::string> http_parms(std::string_view query);
// key=value joined with "&", nothing escaped.
std::string http_form_no_esc(form const& fields);
// The same with keys and values percent-escaped.
std::string http_form(form const& fields);

// A part of a multipart body: text, a JSON object, a file, or anything else
// (which leaves only its boundary line).
struct file_part {
  std::filesystem::path path;
};
struct other_part {};
using part_value = std::variant<std::string, nlohmann::json, file_part, other_part>;
inline constexpr std::string_view multipart_boundary = "boundary_xyz";
// The body, in the order of parts; the caller announces the boundary in its
// Content-Type header. The file of key "dfn" is sent as "<name>.txt".
std::string multipart_form_data(std::vector<std::pair<std::string, part_value>> const& parts);

}  // namespace velmora::text
