// "settings.dat": bencoded text decoded under the file's limits, the way the
// settings store reads it before taking its values.
// Checked: a dictionary read, encoded again as the store writes it, decodes
// to the same values, and that encoding is stable (a second round gives the
// same bytes).
#include <iterator>
#include <string>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include "core/settings/settings_file.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using velmora::fuzz::check;

std::string encode(lt::bdecode_node const& root) {
  std::string out;
  lt::bencode(std::back_inserter(out), lt::entry(root));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text = velmora::fuzz::text(data, size);
  lt::bdecode_node root;
  lt::error_code ec;
  auto const result = velmora::decode_settings_text(text, root, ec);
  check((result == velmora::settings_text::not_decodable) == static_cast<bool>(ec),
        "an error exactly when the text does not decode");
  if (result != velmora::settings_text::dictionary) return 0;

  // The values the store takes: integers and strings at the top level.
  for (int i = 0; i < root.dict_size(); ++i) {
    auto const [key, value] = root.dict_at(i);
    if (value.type() == lt::bdecode_node::int_t) (void)value.int_value();
    if (value.type() == lt::bdecode_node::string_t)
      check(value.string_value().size() <= text.size(), "a string lies in the text");
    check(key.size() <= text.size(), "a key lies in the text");
  }

  std::string const first = encode(root);
  lt::bdecode_node again;
  check(velmora::decode_settings_text(first, again, ec) == velmora::settings_text::dictionary,
        "an encoded dictionary decodes");
  check(lt::entry(again) == lt::entry(root), "an encoded dictionary decodes to the same values");
  check(encode(again) == first, "encoding is stable");
  return 0;
}
