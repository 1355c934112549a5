#pragma once
// Account lines with known passwords for the authentication tests.
#include <string>

#include "libtorrent-webui/src/auth/accounts_file.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"

namespace velmora::test {

// One "users.conf" line for user with password, group and mark; the salt is
// fixed by salt_byte so that tests are repeatable.
inline std::string account_line(std::string const& user, std::string const& password, int group,
                                int mark = 0, std::uint8_t salt_byte = 7) {
  account_record r;
  r.salt.fill(salt_byte);
  r.hash = salted_sha1(r.salt, password);
  r.group = group;
  r.local_mark = mark;
  return format_account_line(user, r);
}

}  // namespace velmora::test
