// The update feed reader: the input is the feed. Whatever it holds, an item
// that comes back has an enclosure with an http(s) address or none at all,
// and the reader never reaches outside the input (no network, no files).
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "telemetry/update/appcast.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  auto const items = velmora::parse_appcast(velmora::fuzz::text(data, size), "pt-br");
  if (!items) return 0;
  for (auto const& item : *items) {
    if (!item.enclosure) continue;
    std::string url = item.url().substr(0, 8);
    for (auto& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool const http = url.rfind("http://", 0) == 0 || url == "https://";
    check(http, "an accepted enclosure has an http(s) address");
  }
  return 0;
}
