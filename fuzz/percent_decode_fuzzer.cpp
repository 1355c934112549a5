// Percent-decoding: of request paths (escapes kept when malformed), of action
// arguments ("+" a blank, a malformed escape ends the value) and of setting
// values (a malformed escape refuses the value).
// Checked: decoding never grows the text; the input's bytes, encoded, decode
// back to the same bytes through each decoder; a setting value that decodes
// is exactly what the argument decoder gives.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "core/base/uri_decode.hpp"
#include "libtorrent-webui/src/settings/setsetting_pairs.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const in = velmora::fuzz::text(data, size);

  std::string const path = velmora::percent_decode_path(in);
  check(path.size() <= in.size(), "a decoded path never grows");
  std::string const arg = velmora::unescape_arg(in);
  check(arg.size() <= in.size(), "a decoded argument never grows");
  std::string setting;
  if (velmora::decode_setting_value(in, setting))
    check(setting == arg, "a setting value decodes as an argument does");

  std::string const escaped = velmora::escape_arg(in);
  check(velmora::unescape_arg(escaped) == in, "an escaped argument decodes back");
  check(velmora::percent_decode_path(escaped) == in, "an escaped path decodes back");
  check(velmora::decode_setting_value(escaped, setting) && setting == in,
        "an escaped setting value decodes back");
  return 0;
}
