#pragma once
// The layered fixture every test starts from: a sandbox folder with the data,
// resources, downloads and temporary folders below it, installed as the
// process-wide configuration (engine on loopback), restored afterwards.
#include <gtest/gtest.h>

#include "core/base/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {

class scoped_config {
 public:
  explicit scoped_config(temp_dir const& root);
  ~scoped_config();
  config& get() { return current_config(); }

 private:
  config saved_;
};

// gtest fixture: sandbox() and cfg() for every test of a suite.
class sandbox_test : public ::testing::Test {
 protected:
  sandbox_test() : scoped_(dir_) {}
  temp_dir const& sandbox() const { return dir_; }
  config& cfg() { return scoped_.get(); }

 private:
  temp_dir dir_;
  scoped_config scoped_;
};

}  // namespace velmora::test
