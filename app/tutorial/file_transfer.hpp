#pragma once
// One tutorial picture over HTTP(S): fetched into a temporary file beside
// the image folder, renamed into place when the whole body arrived. A body
// over the size cap, an error or a cancel leaves no file at the destination
// (and no temporary one). The HTTP status is not looked at: whatever body
// arrives is stored, an error page too.
//
// Threads: start from any thread; `done` runs once on the io_context's
// thread (never inside the call).
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "net/cancel_signal.hpp"
#include "net/tls_context.hpp"

namespace velmora::tutorial {

struct transfer_settings {
  std::uint64_t max_size = 32 * 1024 * 1024;
  // Connect and each read or write; an idle server fails the file.
  std::chrono::milliseconds timeout{60000};
  // Only 127.0.0.0/8 and ::1 are reached (the program's loopback mode).
  bool loopback_only = false;
  net::tls_options tls;
  // Where the temporary file goes (same volume as the destination); empty:
  // the destination's folder.
  std::filesystem::path temp_folder;
  // Cancels the transfer from any thread; `done` then gets false.
  std::shared_ptr<net::cancel_signal> cancel;
};

using transfer_done = std::function<void(bool stored)>;

// Fetches `source` to `destination`, replacing what lies there once the
// body is complete; done(true) when the file now lies at the destination.
void load_file(boost::asio::io_context& io, std::string const& source,
               std::filesystem::path const& destination, transfer_settings const& settings,
               transfer_done done);

// Removes whatever lies at `destination` first (failures ignored), then
// load_file: a failed transfer leaves nothing older behind.
void download_file(boost::asio::io_context& io, std::string const& source,
                   std::filesystem::path const& destination, transfer_settings const& settings,
                   transfer_done done);

}  // namespace velmora::tutorial
