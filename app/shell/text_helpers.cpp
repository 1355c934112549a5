/*
 * Converts and cuts text, and builds the form, query and multipart strings that go over the wire.
 * Input that cannot be converted gives an empty optional rather than an exception, so callers must
 * test the result. Both escaping functions share one encoder and differ only in the bytes they
 * keep. Query parsing relies on percent_unescape, and multipart bodies take their content types
 * from the MIME lookup.
 */
#include "app/shell/text_helpers.hpp"

#include <cctype>
#include <memory>
#include <stdexcept>

#include <gio/gio.h>
#include <openssl/evp.h>

#include "core/base/atomic_file.hpp"

namespace velmora::text {
namespace {

bool is_utf8(std::string_view s) {
  // The length is passed explicitly, since a view need not end in a zero. With a length given,
  // GLib also rejects zero bytes inside the text, so "%00" does not pass percent_unescape.
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != 0;
}

bool path_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string join_form(form const& fields, bool escape) {
  std::string out;
  for (auto const& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += escape ? percent_escape(k) : k;
    out.push_back('=');
    out += escape ? percent_escape(v) : v;
  }
  return out;
}

}  // namespace

std::string md5_hex(std::span<std::uint8_t const> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; it can fail where the OpenSSL configuration does not offer
  // MD5.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 unavailable");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x4f gives "4", then "f". The 16 bytes of MD5 make 32 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string md5_hex(std::string_view text) {
  return md5_hex(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

std::optional<std::string> from_std_string(std::string_view bytes) {
  auto const zero = bytes.find('\0');
  // Cut before the check, so bytes after the first zero cannot make the text invalid.
  if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
  if (!is_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> from_wide(std::u32string_view wide) {
  std::string out;
  for (char32_t c : wide) {
    // Surrogates are not characters in UTF-32, and UTF-8 has no valid form for them or for values
    // above 0x10FFFF. One such unit rejects the whole text.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    char buf[6];
    int const n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t pos(std::string_view text, std::string_view what) { return text.find(what); }

std::optional<std::string> substring_after(std::string_view text, char sep) {
  auto const p = text.find(sep);
  if (p == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(p + 1));
}

std::optional<std::string> replacing_after(std::string_view text, std::string_view replacement,
                                           char sep) {
  auto const p = text.find(sep);
  if (p == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, p + 1)) + std::string(replacement);
}

std::optional<std::string> between(std::string_view text, std::optional<std::string_view> from,
                                   std::optional<std::string_view> to) {
  // A delimiter that is given but does not occur counts as left out: "abc" with from "x" and no to
  // gives "abc". With from "=" and to ";", "a=1;b" has start 2 and end 3, which gives "1".
  std::size_t start = 0;
  std::size_t search = 0;
  if (from) {
    if (auto const p = text.find(*from); p != std::string_view::npos) {
      start = p + from->size();
      search = p;
    }
  }
  std::size_t end = text.size();
  if (to) {
    if (auto const p = text.find(*to, search); p != std::string_view::npos) end = p;
  }
  if (end <= start) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> mime_type_for_extension(std::string const& extension) {
  if (extension.empty()) return std::nullopt;
  std::string const name = "x." + extension;
  gboolean uncertain = FALSE;
  // Only the made-up file name is offered, no content, so the answer rests on the extension alone.
  // GLib returns strings the caller must free, hence the g_free deleters.
  std::unique_ptr<gchar, decltype(&g_free)> type(
      g_content_type_guess(name.c_str(), nullptr, 0, &uncertain), &g_free);
  if (!type || uncertain) return std::nullopt;
  std::unique_ptr<gchar, decltype(&g_free)> mime(g_content_type_get_mime_type(type.get()), &g_free);
  if (!mime) return std::nullopt;
  return std::string(mime.get());
}

static std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned keeps c >> 4 within 0 to 15, a valid index into hex; 0xE9 becomes
  // "%E9".
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_escape(std::string_view text) { return percent_encode(text, &path_char); }

// Separators are escaped here as well, so "a&b=c" becomes "a%26b%3Dc" and stays one value.
std::string percent_escape_value(std::string_view text) {
  return percent_encode(text, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
  });
}

std::optional<std::string> percent_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and gives
    // 4 * 16 + 1 = 65, "A". A "+" is left as it is, not turned into a space.
    if (i + 2 >= text.size()) return std::nullopt;
    int const hi = hex_value(text[i + 1]);
    int const lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!is_utf8(out)) return std::nullopt;
  return out;
}

std::map<std::string, std::string> http_parms(std::string_view query) {
  std::map<std::string, std::string> out;
  while (true) {
    auto const amp = query.find('&');
    std::string_view const piece = query.substr(0, amp);
    // Decoding comes before the split, so an escaped "=" counts as well: "a=b%3Dc" turns into
    // "a=b=c" and is skipped. A piece that fails to decode is dropped and the others still count.
    if (auto decoded = percent_unescape(piece)) {
      // Split at every "="; exactly two parts make a pair.
      auto const eq = decoded->find('=');
      if (eq != std::string::npos && decoded->find('=', eq + 1) == std::string::npos)
        out[decoded->substr(0, eq)] = decoded->substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string http_form_no_esc(form const& fields) { return join_form(fields, false); }
std::string http_form(form const& fields) { return join_form(fields, true); }

std::string multipart_form_data(std::vector<std::pair<std::string, part_value>> const& parts) {
  std::string const b(multipart_boundary);
  std::string out;
  for (auto const& [key, value] : parts) {
    out += "--" + b + "\r\n";
    if (auto const* s = std::get_if<std::string>(&value)) {
      out += "Content-Disposition: form-data; name=\"" + key + "\"\r\n";
      out += "\r\n" + *s + "\r\n";
    } else if (auto const* j = std::get_if<nlohmann::json>(&value)) {
      out += "Content-Disposition: form-data; name=\"" + key + "\"\r\n";
      out += "Content-Type: " + mime_type_for_extension("json").value_or("application/json") +
             "\r\n\r\n";
      out += j->dump() + "\r\n";
    } else if (auto const* f = std::get_if<file_part>(&value)) {
      std::string name = f->path.filename().string();
      // Added before the extension is taken, so "report.log" is sent as "report.log.txt" and typed
      // by "txt".
      if (key == "dfn") name += ".txt";
      std::string const ext = std::filesystem::path(name).extension().string();
      out += "Content-Disposition: form-data; name=\"" + key + "\"; filename=\"" + name + "\"\r\n";
      // extension() includes the dot, which substr(1) drops. A name without one passes an empty
      // string, for which the lookup returns nothing and the general binary type is used.
      out += "Content-Type: " +
             mime_type_for_extension(ext.empty() ? "" : ext.substr(1))
                 .value_or("application/octet-stream") +
             "\r\n\r\n";
      std::string bytes;
      // A true result means the bytes are not to be used: the part keeps its headers and goes out
      // with an empty body.
      if (read_file(f->path.string(), bytes, 64 * 1024 * 1024)) bytes.clear();
      out += bytes + "\r\n";
    }
  }
  out += "--" + b + "--\r\n";
  return out;
}

}  // namespace velmora::text
