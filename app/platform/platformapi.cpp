/*
 * Passes the core's platform requests on to installed function objects and answers with a neutral
 * value when one is unset. The exception with real work is launch_web_ui, which converts each part
 * of the address with utf8_to_wide and gives the joined wide string to on_open_url. The function
 * objects are read without a lock, so they have to be installed before other threads call in. The
 * UTF-8 converters, the UUID generator and the display check are free functions that use none of
 * this state.
 */
#include "app/platform/platformapi.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/base/version.hpp"

namespace velmora {

// Decodes one sequence per round: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9. The
// first error ends the conversion, and no partial text is returned.
wide_result utf8_to_wide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto fail = [&](std::size_t at) {
    return wide_result{std::nullopt, "invalid UTF-8 at byte " + std::to_string(at)};
  };
  while (i < s.size()) {
    auto const b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    // Smallest code point that needs this length; a lower result is an overlong form. C0 80
    // decodes to 0, below 0x80, and is refused.
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
      min = 0x10000;
    } else {
      return fail(i);
    }
    // Must come before the loop below, which reads up to len - 1 bytes past the lead.
    if (i + len > s.size()) return fail(i);
    for (std::size_t k = 1; k < len; ++k) {
      auto const b = static_cast<unsigned char>(s[i + k]);
      // Reports the offending byte itself, while cut, overlong and out-of-range sequences report
      // their lead byte.
      if ((b & 0xC0) != 0x80) return fail(i + k);
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(i);
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return {std::move(out), {}};
}

// Does not fail: surrogates and values out of range are replaced by U+FFFD, which then takes the
// three-byte branch. As an example of that branch, 0x20AC gives E2 82 AC. The reserve is only a
// lower bound, since a character can need four bytes.
std::string wide_to_utf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    // A negative wchar_t lands above 0x10FFFF and becomes U+FFFD.
    auto cp = static_cast<std::uint32_t>(wc);  // NOLINT(bugprone-signed-char-misuse): see above
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

void platformapi::set_autostart(bool on) {
  if (on_set_autostart) on_set_autostart(on);
}

void platformapi::launch_web_ui(std::string const& user, std::string const& password,
                                std::string const& base_url, std::string const& media,
                                std::shared_ptr<spdlog::logger> log, bool, bool first_run) {
  // The origin is the core's own text ("http://127.0.0.1:<port>" or the
  // hosted address); one that is not UTF-8 opens nothing.
  auto base = utf8_to_wide(base_url);
  if (!base.text) {
    if (log) log->warn("Couldn't set the web UI address: {}", base.error);
    return;
  }
  std::wstring url = std::move(*base.text);
  url += L"/gui/index.html?";
  // The result is dereferenced without a test, so the version text has to be valid UTF-8. Each
  // optional part ends in "&", which lets the next one follow whether or not the parts between are
  // present.
  url += L"v=" + *utf8_to_wide(version::full).text + L"&";
  if (first_run) url += L"firstrun=1&";
  if (!media.empty()) {
    auto hash = utf8_to_wide(media);
    // Bad media text costs only this parameter; the page still opens.
    if (hash.text) {
      url += L"media=" + *hash.text + L"&";
    } else if (log) {
      log->warn("Couldn't set media infohash: {}", hash.error);
    }
  }
  auto u = utf8_to_wide(user);
  auto p = utf8_to_wide(password);
  // User and password go in together or not at all. The warning holds just a byte position, so no
  // part of the login reaches the log, and the address is still opened without it.
  if (u.text && p.text) {
    url += L"localauth=" + *u.text + L":" + *p.text;
  } else if (log) {
    log->warn("Couldn't set authentication parameter: {}", u.text ? p.error : u.error);
  }
  if (on_open_url) on_open_url(url);
}

std::string platformapi::generate_uuid() {
  return on_generate_uuid ? on_generate_uuid() : std::string();
}

// Level, code and subject are dropped. True means the message was handed on, not that it was
// shown.
bool platformapi::notify(int, std::string const& title, std::string const& message, int,
                         std::string const&, std::string const& category,
                         std::string const& label) {
  if (!on_notify) return false;
  on_notify(title, message, category, label);
  return true;
}

bool platformapi::is_default_handler(std::shared_ptr<spdlog::logger>) {
  return on_is_default_handler ? on_is_default_handler() : false;
}

bool platformapi::make_default_handler(std::shared_ptr<spdlog::logger>) {
  return on_make_default_handler ? on_make_default_handler() : false;
}

void platformapi::restart_for_update() {
  if (on_restart_for_update) on_restart_for_update();
}

std::string platformapi::pick_path(fs_picker_descriptor desc) {
  return on_pick_path ? on_pick_path(std::move(desc)) : std::string();
}

std::vector<browser_record> platformapi::list_directory(std::string const& path, bool folders,
                                                        bool files) {
  if (!on_list_directory) return {};
  // A throwing listing looks the same to the caller as an empty folder. list_volumes has no such
  // guard, so its exceptions pass through.
  try {
    return on_list_directory(path, folders, files);
  } catch (...) {
    return {};
  }
}

std::vector<browser_record> platformapi::list_volumes() {
  return on_list_volumes ? on_list_volumes() : std::vector<browser_record>{};
}

void platformapi::clear_notifications() {
  if (on_clear_notifications) on_clear_notifications();
}

// Built on the first call; C++ makes that initialisation thread-safe, but not later changes to the
// function objects.
platformapi& program_platform() {
  static platformapi instance;
  return instance;
}

std::string random_uuid_hex() {
  unsigned char b[16];
  // Anything but 1 means the buffer can't be relied on, so the call throws instead of returning an
  // id.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // Fixes the top four bits here and the top two of byte 8: 0xAB becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A variable that is set but empty counts as no display.
bool has_display() {
  char const* x = std::getenv("DISPLAY");
  char const* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace velmora
