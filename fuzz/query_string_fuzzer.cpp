// Query strings of requests to the web UI: the first byte picks a name, the
// rest is the raw query, read by every reader of queries: the server's
// value lookup (as mg_get_var), the action argument map and list scan, and
// the download query.
// Checked: a value found fits its buffer and does not depend on the buffer's
// size; "too long" means the value is longer than the buffer; every view a
// reader returns lies inside the query; decoded values never grow.
#include <array>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "libtorrent-webui/src/download/download_query.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace {

using velmora::fuzz::check;

constexpr std::array<char const*, 9> names = {"token", "localauth", "action", "hash", "s",
                                              "v",     "ih",        "file",   "list"};

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_query_var(std::string_view query, char const* name, std::size_t buffer_size) {
  auto const v = velmora::get_query_var(query, name, buffer_size);
  auto const roomy = velmora::get_query_var(query, name, query.size() + 2);
  check(roomy.status != velmora::query_var::state::too_long, "a buffer longer than the query fits");
  check((v.status == velmora::query_var::state::absent) ==
            (roomy.status == velmora::query_var::state::absent),
        "the buffer's size does not decide whether a value is there");
  if (v.found()) {
    check(v.value.size() < buffer_size, "a value found fits its buffer");
    check(v.value == roomy.value, "a value found does not depend on the buffer");
  }
  if (v.status == velmora::query_var::state::too_long)
    check(roomy.value.size() >= buffer_size - 1, "too long means longer than the buffer");
  if (roomy.found()) check(roomy.value.size() <= query.size(), "a decoded value never grows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  char const* const name = names[data[0] % names.size()];
  std::string_view const query = velmora::fuzz::text(data + 1, size - 1);

  check_query_var(query, name, 41);
  check_query_var(query, name, 128);

  for (auto const& [key, value] : velmora::parse_action_args(query)) {
    check(query.find(key) != std::string_view::npos, "an argument's name is in the query");
    check(value.size() <= query.size(), "a decoded argument never grows");
  }
  for (auto const& value : velmora::scan_list_arg(query, name))
    check(value.size() <= query.size(), "a decoded list value never grows");

  auto const param = velmora::find_query_param(query, name);
  if (param.data() != nullptr) {
    check(inside(param, query), "a parameter is a view into the query");
    check(param.find('&') == std::string_view::npos, "a parameter ends at the next &");
  }
  if (auto const d = velmora::parse_download_query(query)) {
    check(d->info_hash.size() == 40, "an info-hash has 40 characters");
    check(inside(d->info_hash, query), "the info-hash is a view into the query");
  }
  return 0;
}
