/*
 * Fetches a URL into a temporary file and renames it to the destination after success, so a
 * partial body never appears there. The body callback and the completion handler share one
 * temp_file; when the last of them lets go of it without a commit, its destructor deletes the
 * file. Failures found before the fetch are posted to io, so done never runs inside load_file()
 * for them.
 */
#include "app/tutorial/file_transfer.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "net/http_client.hpp"
#include "net/request_builder.hpp"
#include "net/url.hpp"
#include "telemetry/reports/report_request.hpp"

namespace velmora::tutorial {
namespace {

// The temporary file of one transfer; removed unless committed.
class temp_file {
 public:
  explicit temp_file(std::filesystem::path const& folder) {
    std::string pattern = (folder / ".tutorial-part-XXXXXX").string();
    // mkostemp() writes the chosen name into pattern, so path_ is taken afterwards. On failure
    // path_ stays empty and the destructor has nothing to unlink.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ >= 0) path_ = pattern;
  }
  ~temp_file() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  temp_file(temp_file const&) = delete;
  temp_file& operator=(temp_file const&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool write(std::string_view data) {
    while (!data.empty()) {
      // write() may take less than it was given: if 6 of 10 bytes go out, the loop goes on with
      // the other 4. An interrupted call is repeated.
      auto const n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes and renames the file to `to`; true when it now lies there.
  bool commit(std::filesystem::path const& to) {
    // Closed first, since close() can still report a failed write. After a failed close or rename
    // path_ is kept, so the destructor removes the file.
    if (!close()) return false;
    if (::rename(path_.c_str(), to.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  bool close() {
    if (fd_ < 0) return true;
    int const rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

  int fd_ = -1;
  std::string path_;
};

void fail_later(boost::asio::io_context& io, transfer_done done) {
  boost::asio::post(io, [done = std::move(done)] { done(false); });
}

}  // namespace

void load_file(boost::asio::io_context& io, std::string const& source,
               std::filesystem::path const& destination, transfer_settings const& settings,
               transfer_done done) {
  std::error_code ec;
  auto where = net::parse_url(source, ec);
  if (!where || (settings.loopback_only && !is_loopback_host(where->host))) {
    fail_later(io, std::move(done));
    return;
  }
  auto const folder =
      settings.temp_folder.empty() ? destination.parent_path() : settings.temp_folder;
  auto file = std::make_shared<temp_file>(folder);
  if (!file->ok()) {
    fail_later(io, std::move(done));
    return;
  }

  net::fetch_options fo;
  fo.connect_timeout = fo.io_timeout = settings.timeout;
  fo.max_body_size = settings.max_size;
  fo.tls = settings.tls;
  fo.cancel = settings.cancel;
  if (settings.loopback_only) fo.allow_address = is_loopback_address;
  fo.on_body = [file](std::string_view piece) { return file->write(piece); };

  net::async_fetch(
      io, net::make_request("GET", std::move(*where)), std::move(fo),
      [file, destination, done = std::move(done)](std::error_code result, net::response const&) {
        // commit() runs only when the fetch reported no error.
        done(!result && file->commit(destination));
      });
}

void download_file(boost::asio::io_context& io, std::string const& source,
                   std::filesystem::path const& destination, transfer_settings const& settings,
                   transfer_done done) {
  std::error_code ignored;
  // Removes a whole folder too, which a rename could not replace with a file. As this comes before
  // the fetch, a failed download does not bring the old content back, whereas load_file() alone
  // leaves it in place.
  std::filesystem::remove_all(destination, ignored);
  load_file(io, source, destination, settings, std::move(done));
}

}  // namespace velmora::tutorial
