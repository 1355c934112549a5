#pragma once
// The accounts file "users.conf": one account a line, five fields separated
// by white space (written with single tabs): user name, 40 hexadecimal
// digits of password hash, 20 of salt, group, local-API mark.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorrent-webui/src/auth/crypto_helpers.hpp"

namespace velmora {

struct account_record {
  sha1_digest hash{};
  account_salt salt{};
  std::int32_t group = 0;
  std::int32_t local_mark = 0;  // 1 for the local-API account
};

inline constexpr std::size_t max_account_name = 512;

// The accounts of a file's text, in file order. A line that does not hold
// exactly five valid fields is skipped; the lines after it still count.
std::vector<std::pair<std::string, account_record>> parse_accounts(std::string_view text);

// One line of the file, ending in a line feed.
std::string format_account_line(std::string_view name, account_record const& record);

}  // namespace velmora
