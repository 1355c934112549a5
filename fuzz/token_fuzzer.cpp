// The session-token check: the query's "token", else the "X-Vlweb-Token"
// header. The first byte says which parts the request has (bit 0: a query,
// bit 1: the header); then three lines: the session token, the query and
// the header's value.
// Checked: a match means the token is at most 40 characters and equals the
// query's decoded value or, when the query names no token, the header; a
// query that names a token decides alone.
#include <optional>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t const shape = data[0];
  auto const [token, rest] = velmora::fuzz::split_line(velmora::fuzz::text(data + 1, size - 1));
  auto const [query_text, header_text] = velmora::fuzz::split_line(rest);
  std::optional<std::string_view> query, header;
  if ((shape & 1) != 0) query = query_text;
  if ((shape & 2) != 0) header = header_text;

  bool const match = velmora::token_matches(query, header, token);
  auto const named =
      query ? velmora::get_query_var(*query, "token", 4096 + query->size()) : velmora::query_var{};
  if (match) {
    check(token.size() <= 40, "a matching token has at most 40 characters");
    check(named.found() ? named.value == token : header == token,
          "a match is the query's token, else the header");
  }
  if (named.found())
    check(velmora::token_matches(query, std::nullopt, token) == match,
          "a query that names a token decides alone");
  return 0;
}
