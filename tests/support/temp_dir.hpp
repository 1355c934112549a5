#pragma once
// A fresh folder below /tmp for one test, removed with everything in it.
#include <filesystem>
#include <string>

namespace velmora::test {

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(temp_dir const&) = delete;
  temp_dir& operator=(temp_dir const&) = delete;

  std::filesystem::path const& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path()/name, with parents created when make_dir is true.
  std::string sub(std::string const& name, bool make_dir = false) const;

 private:
  std::filesystem::path path_;
};

// Writes text to a file (creating parents); throws on failure.
void write_text(std::filesystem::path const& p, std::string const& text);
std::string read_text(std::filesystem::path const& p);

}  // namespace velmora::test
