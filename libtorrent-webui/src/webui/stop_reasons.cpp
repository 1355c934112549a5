/*
 * Gives a torrent's error text, the engine's own error before the aborter's stop reason, and
 * replaces the aborter that start and the list load anew for each call.
 */
#include "libtorrent-webui/src/webui/stop_reasons.hpp"

#include "core/resume/missing_files_aborter.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

std::string torrent_error_text(lt::torrent_status const& st,
                               velmora::missing_files_aborter const* reasons) {
  if (st.errc) return st.errc.message();
  if (reasons != nullptr) {
    if (auto const reason = reasons->stop_reason(st.handle)) return reason->message();
  }
  return {};
}

}  // namespace velmora

namespace velmora {

void velmora_webui::set_stop_reasons(std::shared_ptr<missing_files_aborter> aborter) {
  stop_reasons_.store(std::move(aborter));
}

}  // namespace velmora
