/*
 * Swaps the process environment for the span of one test: building the fixture makes the folders,
 * notes what each variable held and overwrites it, and destroying it puts the old values back.
 */
#pragma once
// Each shell test gets its own HOME and XDG_* folders: set in this process
// for the test's lifetime and handed to the children it starts.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velmora::test {

class shell_env_test : public ::testing::Test {
 protected:
  shell_env_test() {
    env_ = {{"HOME", dir_.sub("home", true)},
            {"XDG_RUNTIME_DIR", dir_.sub("run", true)},
            {"XDG_CONFIG_HOME", dir_.sub("config", true)},
            {"XDG_DATA_HOME", dir_.sub("data", true)},
            {"XDG_CACHE_HOME", dir_.sub("cache", true)},
            {"VELMORA_LOOPBACK", "1"}};
    ::chmod(env_["XDG_RUNTIME_DIR"].c_str(), 0700);
    for (auto const& [k, v] : env_) {
      char const* old = std::getenv(k.c_str());
      // Copied before setenv, which may invalidate the pointer from getenv; nullopt marks a
      // variable that was unset, so the destructor removes it instead of leaving it empty.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~shell_env_test() override {
    for (auto const& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

  temp_dir const& sandbox() const { return dir_; }
  std::map<std::string, std::string> const& env() const { return env_; }
  // Only names the folder; the fixture doesn't create it.
  std::string runtime_dir() const { return env_.at("XDG_RUNTIME_DIR") + "/velmora"; }

 private:
  // Declared first, so it is destroyed last, after the environment has stopped naming its folders.
  temp_dir dir_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmora::test
