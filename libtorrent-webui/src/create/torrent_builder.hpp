#pragma once
// Makes a v1 torrent over a local file or folder: the file list without
// hidden names, the trackers by tier, web seeds, comment, private flag, and
// the piece hashes read from disk. Hashing gives up when asked to stop.
#include <functional>
#include <string>
#include <vector>

namespace velmora {

struct torrent_build_request {
  std::string source;   // the file or folder to share
  std::string comment;  // none when empty
  bool is_private = false;
  std::vector<std::string> trackers;  // tracker i gets tier i
  std::vector<std::string> web_seeds;
  // Asked once per hashed piece; true gives up (hashing can take minutes).
  std::function<bool()> should_stop;
};

struct torrent_build_result {
  std::vector<char> torrent;   // the bencoded ".torrent", on success
  std::string content_folder;  // the folder the source lies in (the save path)
  std::string error;           // why it failed; empty on success
  bool stopped = false;        // failed because should_stop said so

  bool ok() const { return error.empty(); }
};

// Check failures ("No files specified"), a hashing error and a stop come
// back in the result; anything else (the dictionary cannot be generated)
// throws.
torrent_build_result build_torrent(torrent_build_request const& request);

// The add_files filter: false for a path whose last element begins with ".".
bool is_shared_name(std::string const& path);

}  // namespace velmora
