// The message a second launch hands the running instance: one JSON array of
// strings. Checked: a message is taken exactly when a full JSON parse finds
// an array of strings, within the size limit, with the same strings; a taken
// message written again is no longer and reads back as the same list; what
// the instance would open from an item is a link of its three schemes or an
// absolute ".torrent" path.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/handover_message.hpp"
#include "fuzz/fuzz_check.hpp"

using velmora::fuzz::check;

namespace {

// The reference: the whole JSON parser, then the shape.
std::optional<std::vector<std::string>> reference(std::string_view message) {
  if (message.size() > velmora::max_handover_bytes) return std::nullopt;
  auto const j = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto const& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool opens_as_expected(std::string const& what) {
  for (std::string_view scheme : {"magnet:", "http://", "https://"})
    if (what.starts_with(scheme)) return true;
  return what.starts_with('/') && what.ends_with(".torrent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const message = velmora::fuzz::text(data, size);
  auto const items = velmora::parse_handover(message);
  auto const expected = reference(message);
  check(items.has_value() == expected.has_value(), "taken exactly when a full parse finds strings");
  if (!items) return 0;
  check(*items == *expected, "the same strings as the full parse");

  auto const again = velmora::encode_handover(*items);
  check(again.has_value(), "a taken list can be written again");
  check(again->size() <= message.size(), "written again it is no longer");
  auto const back = velmora::parse_handover(*again);
  check(back.has_value() && *back == *items, "written again it reads back the same");

  for (auto const& item : *items) {
    if (auto const what = velmora::item_to_open(item))
      check(opens_as_expected(*what), "only links and absolute .torrent paths are opened");
  }
  return 0;
}
