#pragma once
// What the tutorial's tests share: small animated GIFs made here, a loopback
// site that serves the four pictures, and manager settings over a sandbox
// folder with the preference kept in memory.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/tutorial/tutorial_manager.hpp"
#include "core/base/main_loop.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace velmora::test {

// An animated GIF of width x height with `frames` frames (0.1 s each),
// coloured after seed.
std::string make_gif(int width, int height, int frames, int seed);

// The four pictures at <origin>/t/1.gif ... 4.gif.
struct tutorial_site {
  tutorial_site();
  loopback_http_server server;
  std::string base() const { return server.url("/t"); }
  std::string gif[4];
};

// Holds the replies of one path until release() (each waits at most 60 s).
class reply_gate {
 public:
  reply_gate();
  ~reply_gate() { release(); }
  reply_gate(reply_gate const&) = delete;
  reply_gate& operator=(reply_gate const&) = delete;
  // The server answers path with body once the gate is released.
  void hold(loopback_http_server& server, std::string const& path, std::string body);
  void release();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// The preference "TutorialVersion", kept in memory.
struct stored_preference {
  std::optional<std::string> value;
  int writes = 0;
};

// Settings over folder (the "Tutorial" folder), for a manager whose main
// thread runs `loop`.
tutorial::manager_options options_for(std::filesystem::path const& folder,
                                      std::optional<std::string> url,
                                      std::optional<std::string> version,
                                      std::shared_ptr<stored_preference> stored, main_loop& loop);

// Writes the four files (or the given names) with text into the image folder.
void fill_images(std::filesystem::path const& image_folder,
                 std::initializer_list<char const*> names, std::string const& text);

}  // namespace velmora::test
