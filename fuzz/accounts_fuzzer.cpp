// The accounts file "users.conf".
// Checked: an account read has a name of at most 512 characters without
// white space and a group of at least 0; written back as a line of the file,
// each account reads back as exactly itself.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/auth/accounts_file.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  for (auto const& [name, record] : velmora::parse_accounts(velmora::fuzz::text(data, size))) {
    check(!name.empty() && name.size() <= velmora::max_account_name, "a name's length is bounded");
    check(name.find_first_of(" \t\r\n\v\f") == std::string::npos, "a name holds no white space");
    check(record.group >= 0, "a group is not negative");
    auto const again = velmora::parse_accounts(velmora::format_account_line(name, record));
    check(again.size() == 1 && again[0].first == name && again[0].second.hash == record.hash &&
              again[0].second.salt == record.salt && again[0].second.group == record.group &&
              again[0].second.local_mark == record.local_mark,
          "an account written back reads back as itself");
  }
  return 0;
}
