#include "core/resume/missing_files_aborter.hpp"

#include <boost/asio/post.hpp>
#include <libtorrent/operations.hpp>

namespace velmora {

bool missing_files_aborter::is_size_mismatch(lt::fastresume_rejected_alert const& a) {
  // Only the value is compared, as the rejection may come from any category
  // that reuses the engine's numbering.
  return a.error.value() == lt::errors::mismatching_file_size &&
         (a.op == lt::operation_t::file_stat || a.op == lt::operation_t::check_resume);
}

void missing_files_aborter::on_alert(lt::alert const* a) {
  try {
    if (auto const* removed = alert_cast<lt::torrent_removed_alert>(a)) {
      clear_reason(removed->handle);
      return;
    }
    auto const* r = alert_cast<lt::fastresume_rejected_alert>(a);
    if (r == nullptr || !is_size_mismatch(*r)) return;
    boost::asio::post(ctx_, [self = shared_from_this(), h = r->handle] { self->stop(h); });
  } catch (...) {
    // Nothing may escape into the engine; the torrent is then checked as usual.
  }
}

void missing_files_aborter::stop(lt::torrent_handle const& h) noexcept {
  try {
    if (!h.is_valid()) return;
    {
      std::lock_guard lock(mutex_);
      reasons_[h] = lt::error_code(lt::errors::mismatching_file_size, lt::libtorrent_category());
    }
    h.unset_flags(lt::torrent_flags::auto_managed);
    h.pause();
  } catch (...) {
    // The torrent went away meanwhile.
  }
}

std::optional<lt::error_code> missing_files_aborter::stop_reason(
    lt::torrent_handle const& h) const {
  std::lock_guard lock(mutex_);
  if (auto it = reasons_.find(h); it != reasons_.end()) return it->second;
  return std::nullopt;
}

void missing_files_aborter::clear_reason(lt::torrent_handle const& h) {
  std::lock_guard lock(mutex_);
  reasons_.erase(h);
}

}  // namespace velmora
