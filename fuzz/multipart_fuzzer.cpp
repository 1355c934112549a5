// The ".torrent" upload: the first line is the request's Content-Type, the
// rest its multipart body.
// Checked: a torrent found is the engine's reading of bytes of the body (its
// info dictionary lies in the body), and nothing is found without
// "multipart/form-data" and a boundary.
#include <libtorrent/torrent_info.hpp>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/webui/torrent_upload.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  auto const [content_type, body] = velmora::fuzz::split_line(velmora::fuzz::text(data, size));
  lt::add_torrent_params params;
  lt::error_code ec;
  bool const found = velmora::find_torrent_part(body, content_type, params, ec);
  if (!found) return 0;
  check(!ec, "no error with a torrent found");
  check(content_type.find("multipart/form-data") != std::string_view::npos &&
            content_type.find("boundary=") != std::string_view::npos,
        "only a multipart form holds a torrent");
  check(params.ti != nullptr && params.ti->is_valid(), "a torrent found is a valid torrent");
  auto const info = params.ti->info_section();
  check(!info.empty() &&
            body.find(std::string_view(info.data(), static_cast<std::size_t>(info.size()))) !=
                std::string_view::npos,
        "the torrent's info dictionary lies in the body");
  return 0;
}
