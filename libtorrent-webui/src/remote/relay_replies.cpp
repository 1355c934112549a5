/*
 * Takes the relay's outside input apart: the address in a redirect, and the error code in a JSON
 * body. The address is cut step by step from the scheme to the port, and the first part that does
 * not fit ends the parse without a result. The JSON goes through a SAX reader that keeps a nesting
 * depth, a few flags and one string, so a large or deeply nested body builds no tree.
 */
#include "libtorrent-webui/src/remote/relay_replies.hpp"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

namespace velmora::remote {
namespace {

// Compares the unsigned value, so bytes from 0x80 up pass instead of counting as negative.
// Controls, space and DEL are refused; the host is later written into a request header.
bool host_char(char ch) {
  auto const c = static_cast<unsigned char>(ch);
  return c > 0x20 && c != 0x7f && ch != '/' && ch != '?' && ch != '#' && ch != '@' && ch != '[' &&
         ch != ']' && ch != '\\';
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Follows the top level of a document without building it: notes the last
// member "code" of a top-level object while the nesting stays shallow.
class code_reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr int max_depth = 16;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, string_t const&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    // Depth 1 is directly inside the top-level container, so a "code" nested further down is not
    // taken.
    if (depth_ == 1 && in_object_ && key_is_code_) code_ = s;
    return value();
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_is_code_ = k == "code";
      // With {"code":"x","code":5} the reset leaves nothing, since the number that follows stores
      // no string.
      if (key_is_code_) code_.reset();  // a later "code" replaces an earlier one
    }
    return true;
  }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override {
    failed_ = true;
    return false;
  }

  bool matched() const {
    return !failed_ && top_is_object_ && code_ && *code_ == "/api/attach/no_such_user";
  }

 private:
  bool value() {
    if (depth_ == 1) key_is_code_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      top_is_object_ = object;
      in_object_ = object;
    } else if (depth_ == 1) {
      // The member's value is itself a container, which ends the member as a plain value would.
      key_is_code_ = false;
    }
    // The seventeenth open container stops the parse: returning false makes sax_parse give up, and
    // failed_ keeps matched() false whatever was seen before.
    if (++depth_ > max_depth) {
      failed_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool in_object_ = false;
  bool key_is_code_ = false;
  bool failed_ = false;
  std::optional<std::string> code_;
};

}  // namespace

std::optional<relay_location> parse_location(std::string_view text) {
  auto const sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : text.substr(0, sep))
    if (!scheme_char(c)) return std::nullopt;
  auto authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto const at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  relay_location out;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto const close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto const v6 = authority.substr(1, close - 1);
    for (char c : v6)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return std::nullopt;
    out.host = std::string(v6);
    rest = authority.substr(close + 1);
  } else {
    auto const colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    // The colon stays in rest, so both branches hand the port check below the same form, ":81" or
    // nothing.
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    for (char c : out.host)
      if (!host_char(c)) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    auto const digits = rest.substr(1);
    // Five digits are enough for 65535 and cannot overflow the unsigned parse; 70000 still parses
    // and falls to the range check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The parse must reach the last character, or "80a" would pass as 80.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (port == 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

bool is_no_such_user(std::string_view body) {
  try {
    code_reader reader;
    nlohmann::json::sax_parse(body, &reader);
    return reader.matched();
  } catch (...) {
    return false;
  }
}

}  // namespace velmora::remote
