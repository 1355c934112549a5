#pragma once
// What the program learns about itself and the machine: the interface
// language the user prefers, its own identifier and version, the kernel's
// version.
#include <string>
#include <string_view>

namespace velmora {

// The user's first preferred interface language from LANGUAGE (its first
// entry), LC_ALL, LC_MESSAGES or LANG, the first that is set: "en", "de",
// "zh-cn", "pt-br"... (velmora::language_from_locale).
std::string preferred_language();

// The part of the bundle identifier after its last "." ("vlweb"); "" when
// it has no ".".
std::string bundle_identifier();

// "<version>.<build number>", e.g. "1.5.0.6261".
std::string app_version_string();

// "<major>.<minor>.<patch>" of the running kernel; "0.0.0" when unknown.
std::string os_version_string();

// The interface language of a POSIX locale name or LANGUAGE entry
// ("language[_REGION][.codeset][@modifier]", also with "-" and a script
// part). Chinese and Portuguese keep their region: "zh_CN" -> "zh-cn",
// "pt_BR" -> "pt-br"; without a region Chinese takes it from the script
// (Hant -> "tw", else "cn") and Portuguese becomes "pt-pt". Every other
// language is its lower-case code alone. "C", "POSIX", "" and anything that
// is not a locale name give "en".
std::string language_from_locale(std::string_view locale);

// The part after the last "." ("" when there is none).
std::string_view last_dot_component(std::string_view identifier);

// "6.1.0-18-amd64" -> "6.1.0"; missing or unreadable numbers are 0.
std::string os_version_from_release(std::string_view release);

}  // namespace velmora
