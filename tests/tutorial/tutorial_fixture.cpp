/*
 * Builds GIFs byte by byte in memory and puts them behind a loopback server, so a downloaded file
 * can be compared with what was served. A gate blocks chosen replies on the server's side until a
 * test opens it. Manager options are filled with closures over a folder, a fixed address and
 * version, a shared in-memory preference and the caller's main loop, which is held by reference
 * and must outlive its use.
 */
#include "tests/tutorial/tutorial_fixture.hpp"

#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

void put16(std::string& out, int v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

std::string make_gif(int width, int height, int frames, int seed) {
  // 128 colours: codes are 8 bits wide, and a clear code at least every
  // 100 pixels keeps the decoder's table (and so the width) from growing,
  // so every code is one byte.
  std::string out = "GIF89a";
  put16(out, width);
  put16(out, height);
  out += static_cast<char>(0xF6);  // global table of 2^(6+1) colours
  out += '\0';
  out += '\0';
  for (int i = 0; i < 128; ++i) {
    out += static_cast<char>((i * 2 + seed * 40) & 0xff);
    out += static_cast<char>((255 - i * 2 + seed * 70) & 0xff);
    out += static_cast<char>((i * 5 + seed * 90) & 0xff);
  }
  // The length is spelled out because the text holds zero bytes, at which a bare C string would
  // end.
  out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (int f = 0; f < frames; ++f) {
    out += std::string("\x21\xF9\x04\x00", 4);
    put16(out, 10);
    out += std::string("\x00\x00", 2);
    out += '\x2C';
    put16(out, 0);
    put16(out, 0);
    put16(out, width);
    put16(out, height);
    out += '\0';
    out += '\x07';  // minimum code size
    std::string codes;
    int since_clear = 0;
    codes += static_cast<char>(128);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // After a clear the table's next free code is 130; 100 codes add at most 99 entries and
        // reach 229, below the 256 where codes would need nine bits.
        if (since_clear == 100) {
          codes += static_cast<char>(128);
          since_clear = 0;
        }
        // Colours stay below 128, apart from the two control codes. f * 3 shifts the 8 by 8
        // blocks: with seed 0, frame 0 starts with 0 and frame 1 with 39.
        codes += static_cast<char>(((x / 8 + y / 8 + f * 3 + seed) * 13) % 128);
        ++since_clear;
      }
    codes += static_cast<char>(129);  // end of information
    // A length byte holds at most 255: a 64 by 48 frame has 3104 codes, so twelve full blocks and
    // one of 44.
    for (std::size_t at = 0; at < codes.size(); at += 255) {
      std::size_t const n = std::min<std::size_t>(255, codes.size() - at);
      out += static_cast<char>(n);
      out += codes.substr(at, n);
    }
    out += '\0';
  }
  out += '\x3B';
  return out;
}

tutorial_site::tutorial_site() {
  for (int i = 0; i < 4; ++i) {
    gif[i] = make_gif(64, 48, 3, i);
    server.on("/t/" + std::to_string(i + 1) + ".gif", http_reply::text(200, gif[i], "image/gif"));
  }
}

struct reply_gate::state {
  std::mutex mutex;  // guards open
  std::condition_variable changed;
  bool open = false;
};

reply_gate::reply_gate() : state_(std::make_shared<state>()) {}

void reply_gate::hold(loopback_http_server& server, std::string const& path, std::string body) {
  // The handler shares the state, so a reply still waiting can outlive the gate. The predicate
  // also covers a gate opened before the request came.
  server.on(path, [s = state_, body = std::move(body)](recorded_request const&) {
    std::unique_lock lock(s->mutex);
    s->changed.wait_for(lock, std::chrono::seconds(60), [&] { return s->open; });
    return http_reply::text(200, body, "image/gif");
  });
}

void reply_gate::release() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between its test and
    // its sleep.
    std::lock_guard lock(state_->mutex);
    state_->open = true;
  }
  state_->changed.notify_all();
}

tutorial::manager_options options_for(std::filesystem::path const& folder,
                                      std::optional<std::string> url,
                                      std::optional<std::string> version,
                                      std::shared_ptr<stored_preference> stored, main_loop& loop) {
  tutorial::manager_options o;
  o.location = [folder] { return std::optional<std::filesystem::path>(folder); };
  o.tutorial_url = [url] { return url; };
  o.tutorial_version = [version] { return version; };
  o.stored_version = [stored] { return stored->value; };
  o.store_version = [stored](std::string const& v) {
    stored->value = v;
    ++stored->writes;
  };
  o.transfer.loopback_only = true;
  o.transfer.timeout = std::chrono::seconds(60);
  o.post_to_main = [&loop](std::function<void()> job) { loop.post(std::move(job)); };
  return o;
}

void fill_images(std::filesystem::path const& image_folder,
                 std::initializer_list<char const*> names, std::string const& text) {
  for (auto const* n : names) write_text(image_folder / n, text);
}

}  // namespace velmora::test
