#include "libtorrent-webui/src/webui/torrent_status_text.hpp"

#include <fmt/format.h>

namespace velmora {

namespace {

// The state's text for the four combinations of the auto-managed and paused
// flags.
char const* by_flags(lt::torrent_status const& st, char const* queued, char const* running,
                     char const* stopped, char const* forced) {
  bool const managed = static_cast<bool>(st.flags & lt::torrent_flags::auto_managed);
  bool const paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
  if (managed) return paused ? queued : running;
  return paused ? stopped : forced;
}

}  // namespace

std::string torrent_status_text(lt::torrent_status const& st) {
  return torrent_status_text(st, st.errc ? st.errc.message() : std::string());
}

std::string torrent_status_text(lt::torrent_status const& st, std::string_view error_text) {
  if (!error_text.empty()) return fmt::format("Error: {}", error_text);
  if (st.flags & lt::torrent_flags::upload_mode) return "Upload Mode";
  // The state numbering of libtorrent 1.2, which 2.0 keeps (0 and 6 are no
  // longer used by the engine).
  switch (static_cast<int>(st.state)) {
    case 0:
    case 7: return "Checking";
    case 1:
      return fmt::format("Checking ({}.{}%)", st.progress_ppm / 10000,
                         (st.progress_ppm % 10000) / 1000);
    case 2: return "Downloading metadata";
    case 3: return by_flags(st, "Queued", "Downloading", "Stopped", "[F] Downloading");
    case 4:
    case 5: return by_flags(st, "Queued Seed", "Seeding", "Finished", "[F] Seeding");
    case 6: return "Allocating";
    default: return "??";
  }
}

}  // namespace velmora
