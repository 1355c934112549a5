/*
 * Carries command-line arguments from a second launch to the running instance as JSON text and
 * decides what may be opened at the far end. handover_item and encode_handover are the sending
 * half, parse_handover and item_to_open the receiving half. Nothing is kept between calls, and
 * refused input comes back as an empty optional, not an exception. item_to_open judges each item
 * afresh and does not rely on the sender having used handover_item.
 */
#include "app/shell/handover_message.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// Accepts only [ "…", "…", … ]: anything nested or not a string fails the
// parse at once, so no deep structure is ever built.
class string_array_sax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> items;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, string_t const&) override { return false; }
  bool string(string_t& val) override {
    // depth_ is 1 only between the outer brackets, so a bare top-level string arrives with depth_
    // 0 and is refused.
    if (depth_ != 1) return false;
    items.push_back(std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    // A nested array arrives with depth_ 1 and stops the parse. seen_ stays set after the closing
    // bracket, so one object accepts one array.
    if (depth_ != 0 || seen_) return false;
    seen_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override {
    return false;
  }

 private:
  int depth_ = 0;
  bool seen_ = false;
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           // The casts matter: tolower is undefined for negative char values, which bytes above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-", "."; then ":".
// One letter is not taken for a scheme.
bool has_url_scheme(std::string_view s) {
  auto const colon = s.find(':');
  // In "ab:c" the colon is at 2 and the test goes on; in "a:b" it is at 1 and in ":b" at 0, so
  // both count as paths.
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

struct g_free_deleter {
  void operator()(void* p) const { g_free(p); }
};

}  // namespace

std::optional<std::string> encode_handover(std::vector<std::string> const& items) {
  std::string out;
  try {
    out = nlohmann::json(items).dump();
  } catch (nlohmann::json::exception const&) {
    return std::nullopt;  // not UTF-8: handover_item never gives such text
  }
  // The limit applies to the encoded text, where brackets, quotes and escapes count too: one item
  // holding a single double quote takes 6 bytes.
  if (out.size() > max_handover_bytes) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> parse_handover(std::string_view message) {
  if (message.size() > max_handover_bytes) return std::nullopt;
  string_array_sax sax;
  // The last argument makes the parse strict, so text after the closing bracket fails it. A
  // handler that returns false ends the parse and makes ok false.
  bool const ok = nlohmann::json::sax_parse(message.begin(), message.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(sax.items);
}

std::string handover_item(std::string const& arg, std::filesystem::path const& cwd) {
  std::error_code ec;
  // An existing file wins over a link: a file named "ab:c" in cwd is sent as a path. If the lookup
  // itself fails, exists gives false and the argument goes out as a link.
  if (has_url_scheme(arg) && !std::filesystem::exists(cwd / arg, ec)) return arg;
  std::filesystem::path const p =
      std::filesystem::path(arg).is_absolute() ? std::filesystem::path(arg) : cwd / arg;
  // Normalizing works on the text alone: "/a/b/../c" becomes "/a/c" without following symbolic
  // links.
  std::string path = p.lexically_normal().string();
  if (g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return path;
  std::unique_ptr<char, g_free_deleter> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  // A failed conversion gives an empty string, for which item_to_open returns nothing.
  return uri ? std::string(uri.get()) : std::string();
}

std::optional<std::string> item_to_open(std::string const& item) {
  // JSON can carry a NUL inside a string. The C calls below would stop at it and see a shorter
  // name than the std::string holds.
  if (item.find('\0') != std::string::npos) return std::nullopt;
  for (std::string_view scheme : {"magnet:", "http://", "https://"}) {
    if (starts_with_nocase(item, scheme)) {
      std::string out(scheme);
      out.append(item, scheme.size());
      return out;
    }
  }
  std::string path;
  if (starts_with_nocase(item, "file:")) {
    // Percent escapes are decoded here, so the extension test below sees the real file name.
    std::unique_ptr<char, g_free_deleter> p(g_filename_from_uri(item.c_str(), nullptr, nullptr));
    if (!p) return std::nullopt;
    path = p.get();
  } else if (!item.empty() && item.front() == '/') {
    path = item;
  } else {
    return std::nullopt;
  }
  // Only torrent files: the extension exactly "torrent".
  if (std::filesystem::path(path).extension() != ".torrent") return std::nullopt;
  return path;
}

}  // namespace velmora
