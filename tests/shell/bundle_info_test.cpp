// What the program knows about itself: build constants and the lookups in
// the resources' bundle.json, with test overrides.
#include <gtest/gtest.h>

#include "app/shell/bundle_info.hpp"
#include "core/base/version.hpp"
#include "app/shell/single_instance.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

// Sets a bundle.json and overrides against the bundle_info lookups, then checks instance_lock with
// two locks on one folder. Overrides are not tied to an object in the test, so the fixture's
// destructor clears them, even when an assertion ends the body early.
class BundleInfoTest : public sandbox_test {
 protected:
  ~BundleInfoTest() override { bundle_info::clear_overrides(); }
};

TEST_F(BundleInfoTest, LookupsAnswerOnlyTextValues) {
  EXPECT_EQ(bundle_info::full_version(), version::full);
  EXPECT_FALSE(bundle_info::is_kv_web());
  EXPECT_EQ(bundle_info::tutorial_url(), std::nullopt);  // no file
  write_text(cfg().resources_folder + "/bundle.json",
             R"({"tutorialURL": "https://t.example/tut/", "tutorialVersion": 3,
                 "HelperFeedURL": "https://f.example/feed.xml"})");
  struct row {
    char const* key;
    std::optional<std::string> value;
  };
  for (auto const& r : std::vector<row>{{"tutorialURL", "https://t.example/tut/"},
                                        {"tutorialVersion", std::nullopt},  // a number
                                        {"HelperFeedURL", "https://f.example/feed.xml"},
                                        {"missing", std::nullopt}}) {
    EXPECT_EQ(bundle_info::info_string(r.key), r.value) << r.key;
  }
  // An override wins over the file in both directions: the number 3, which answered nothing, now
  // gives "4", and a nullopt override hides the URL that the file still holds.
  bundle_info::set_override("tutorialVersion", "4");
  bundle_info::set_override("tutorialURL", std::nullopt);
  EXPECT_EQ(bundle_info::tutorial_version(), "4");
  EXPECT_EQ(bundle_info::tutorial_url(), std::nullopt);
  // HelperFeedURL has no override and answered a URL above, so the empty answer shows that the
  // file is read again after a change.
  write_text(cfg().resources_folder + "/bundle.json", "not json");
  EXPECT_EQ(bundle_info::info_string("HelperFeedURL"), std::nullopt);
  EXPECT_EQ(bundle_info::json_overrides(), std::nullopt);
}

TEST_F(BundleInfoTest, AnotherInstanceRunsWhileTheLockIsHeldElsewhere) {
  auto const folder = sandbox().sub("run", true);
  instance_lock first(folder);
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(first.another_instance_running());
  // The first lock is still in scope and held here.
  instance_lock second(folder);  // another open of the lock file
  EXPECT_TRUE(second.another_instance_running());
}

}  // namespace
}  // namespace velmora::test
