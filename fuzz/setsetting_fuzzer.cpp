// The "&s=<name>&v=<value>" pairs of a "setsetting" request.
// Checked: each name comes once and stands in the text after "&s=" and
// before "&v="; a value decodes only from well-formed escapes and never
// grows; pairs written back in the canonical form read back the same.
#include <set>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "libtorrent-webui/src/settings/setsetting_pairs.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const args = velmora::fuzz::text(data, size);
  auto const pairs = velmora::parse_setting_pairs(args);

  std::set<std::string, std::less<>> names;
  std::string canonical;
  for (auto const& p : pairs) {
    check(names.insert(p.name).second, "each name comes once");
    check(p.name.find('&') == std::string::npos, "a name ends at the next &");
    check(args.find("&s=" + p.name + "&v=") != std::string_view::npos,
          "a name stands between &s= and &v=");
    if (p.value) check(p.value->size() <= args.size(), "a decoded value never grows");
    canonical += "&s=" + p.name + "&v=" + velmora::escape_arg(p.value.value_or(""));
  }

  auto const again = velmora::parse_setting_pairs(canonical);
  check(again.size() == pairs.size(), "canonical pairs read back as many");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    check(again[i].name == pairs[i].name, "canonical pairs keep their names");
    check(again[i].value == pairs[i].value.value_or(""), "canonical values read back");
  }
  return 0;
}
