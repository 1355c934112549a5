#pragma once
// Interface texts in the user's language. The language files lie under
// "localization/" in the resources folder, one "<language>.lang" per
// language; each line holds the FNV-1a identifier of the English text
// (16 hex digits), whitespace, and the translation.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Replaces the process-wide interface language; "" turns translation off.
// Any thread may call it.
void set_language(std::string_view language);

// The translation of the English text key in the current language, with the
// whitespace that separates it from the identifier; the key itself when the
// language is off or has no valid name, its file is missing or unreadable, or
// the entry is missing or longer than 4095 characters. The file is read again
// on every call.
std::string translate(std::string_view key);

inline constexpr std::size_t max_translation_length = 4095;

// The current interface language.
std::string interface_language();

// Whether language can name a language file: 1 to 16 ASCII letters, digits,
// "-" or "_" (so it never leaves the localization folder).
bool is_language_tag(std::string_view language);

// The rest of the line whose first token is id, in the text of a language
// file; nothing when no line has it or the rest exceeds
// max_translation_length.
std::optional<std::string> find_translation(std::string_view file_text, std::string_view id);

}  // namespace velmora
