#include "tests/support/test_env.hpp"

namespace velmora::test {

scoped_config::scoped_config(temp_dir const& root) : saved_(current_config()) {
  config& c = current_config();
  c = config{};  // the system's constants, then the sandbox folders
  c.data_folder = root.sub("data");
  c.resources_folder = root.sub("resources", true);
  c.downloads_folder = root.sub("downloads", true);
  c.temp_folder = root.sub("tmp", true);
  c.log_file = root.sub("vlweb.log");
  c.loopback = true;
  c.forward_to_local = true;  // as loopback mode has it: every origin is local
}

scoped_config::~scoped_config() { current_config() = saved_; }

}  // namespace velmora::test
