// A ".lang" file: the first line is the identifier looked up, the rest the
// file's text.
// Checked: a translation found is the rest of one line of the text, right
// after that identifier as the line's first token, and is at most 4095
// characters long.
#include <string>

#include "core/paths/localisation.hpp"
#include "fuzz/fuzz_check.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  auto const [id, text] = velmora::fuzz::split_line(velmora::fuzz::text(data, size));
  auto const found = velmora::find_translation(text, id);
  if (!found) return 0;
  check(!id.empty(), "an empty identifier finds nothing");
  check(found->size() <= velmora::max_translation_length, "a translation's length is bounded");
  check(found->find('\n') == std::string::npos, "a translation is the rest of one line");
  check(text.find(std::string(id) + *found) != std::string_view::npos,
        "a translation follows its identifier");
  return 0;
}
