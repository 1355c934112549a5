// The rights of the three classes and of the open store.
#include <gtest/gtest.h>

#include "libtorrent-webui/src/auth/no_auth.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"

namespace velmora {
namespace {

std::string rights(permissions_interface const& p) {
  // The order of these calls gives each position of the result its meaning. The first four are
  // start, stop, recheck and setprio, the last is local_control, so a call added or moved here
  // shifts the expected strings below.
  bool const r[] = {p.allow_start(),        p.allow_stop(),        p.allow_recheck(),
                    p.allow_setprio(),      p.allow_list(),        p.allow_add(),
                    p.allow_remove(),       p.allow_removedata(),  p.allow_queue(),
                    p.allow_getsettings(3), p.allow_setsetting(3), p.allow_file_data(),
                    p.allow_status(),       p.allow_open_folder(), p.allow_local_control()};
  std::string s;
  for (bool b : r) s += b ? 'y' : 'n';
  return s;
}

TEST(permissions, each_class_answers_its_table) {
  EXPECT_EQ(rights(full_permissions::instance()), "yyyyyyyyyyyyyyn");
  // By position, the y's stand for list, getsettings, file_data, status and open_folder.
  EXPECT_EQ(rights(read_only_permissions::instance()), "nnnnynnnnynyyyn");
  EXPECT_EQ(rights(localapi_permissions::instance()), "yyyyyyyyyyyyyyy");
}

TEST(no_auth, lets_everybody_in_with_full_rights_and_has_no_token) {
  no_auth const a;
  auto const* p = a.find_user("anyone", "anything");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(rights(*p), "yyyyyyyyyyyyyyn");
  // Compares pointers, so both logins must get the same object, not merely equal rights.
  EXPECT_EQ(a.find_user("", ""), p);
  EXPECT_TRUE(a.token.empty());
  EXPECT_TRUE(a.cookie_name().empty());
}

}  // namespace
}  // namespace velmora
