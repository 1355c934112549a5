// What the wallet reads of a peer: its extension handshake (a bencoded
// dictionary with "m"), and what it writes back in its own handshake.
// Input: first byte = how many wallet names (0-3 of "a", "b", "vl_pay"),
// the rest = the peer's handshake, also used as the engine's own "m".
// Checked: a wallet peer has an id from 1 to 255 for every name; our own
// ids are one byte, consecutive after the largest id already there; an
// extended message built for any of them is framed exactly.
#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>

#include <libtorrent/bdecode.hpp>

#include "fuzz/fuzz_check.hpp"
#include "wallet/extension_ids.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  static std::array<std::string, 3> const all = {"a", "b", "vl_pay"};
  std::size_t const count = data[0] % 4;
  std::span<std::string const> const names(all.data(), count);
  std::string_view const bytes(reinterpret_cast<char const*>(data + 1), size - 1);

  lt::error_code ec;
  auto const handshake = lt::bdecode(bytes, ec, nullptr, 100, 2000000);
  if (ec) return 0;

  if (auto const ids = velmora::wallet::peer_ids_for(handshake, names)) {
    check(ids->size() == count, "every name has an id");
    for (auto const& [name, id] : *ids) {
      check(id >= 1 && id <= velmora::wallet::max_extension_id, "ids are 1..255");
      auto const frame = velmora::wallet::extended_message(id, name);
      check(frame && frame->size() == name.size() + 6 && (*frame)[4] == 20 &&
                static_cast<std::uint8_t>((*frame)[5]) == id,
            "an extended message is framed for the id");
    }
  }

  lt::entry ours(lt::entry::dictionary_t);
  if (handshake.type() == lt::bdecode_node::dict_t) {
    if (auto const m = handshake.dict_find_dict("m")) {
      lt::entry& em = ours["m"];
      em = lt::entry(lt::entry::dictionary_t);
      for (int i = 0; i < m.dict_size(); ++i) {
        auto const [k, v] = m.dict_at(i);
        if (v.type() == lt::bdecode_node::int_t) em[std::string(k)] = v.int_value();
      }
    }
  }
  std::int64_t largest = 0;
  if (auto const* m = ours.find_key("m"))
    for (auto const& [k, v] : m->dict()) largest = std::max(largest, v.integer());
  std::map<int, std::string> own;
  velmora::wallet::advertise_names(ours, names, own);
  int expected = static_cast<int>(std::min<std::int64_t>(largest, 1 << 20)) + 1;
  for (auto const& [id, name] : own) {
    check(id >= 1 && id <= velmora::wallet::max_extension_id, "own ids are 1..255");
    check(id == expected++, "own ids follow the largest id there");
  }
  return 0;
}
