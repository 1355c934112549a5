/*
 * Finds crash reports in a folder, posts the unsent ones to a service and renames those that are
 * dealt with. The work sits in a shared state object, which queued scans and reply callbacks keep
 * alive by their own shared_ptr. A scan lists the folder, derives a key from each report and
 * either renames the file or passes it to upload_crashdump; the answer returns through on_reply,
 * which does the last rename. The stopped flag, kept under the mutex, is checked before each
 * report, transfer and reply.
 */
#include "app/crash/crash_log_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crash/crash_report.hpp"
#include "app/shell/text_helpers.hpp"
#include "core/base/config.hpp"
#include "net/http_client.hpp"
#include "net/io_thread.hpp"
#include "telemetry/reports/report_request.hpp"

namespace velmora {
namespace {

// The extension of "X.uploaded.crash" is still ".crash", so scan() needs this longer ending to
// tell finished reports from new ones. It must agree with crash::uploaded_name().
constexpr std::string_view uploaded_suffix = "uploaded.crash";

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

struct crash_log_manager::state : std::enable_shared_from_this<state> {
  explicit state(options given) : o(std::move(given)) {}

  void log(std::string const& line) const {
    if (o.log) {
      o.log(line);
    } else {
      std::fprintf(stderr, "velmora: %s\n", line.c_str());
    }
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return is_stopped;
  }
  void scan();
  void upload_crashdump(std::filesystem::path const& report, std::string const& build,
                        std::string const& hash);
  void on_reply(std::filesystem::path const& report, std::error_code ec, std::string const& body);
  void https_upload(net::io_thread& transfers, crash_upload_request req, crash_upload_done done);
  std::filesystem::path mark_as_processed(std::filesystem::path const& report) const;

  // Const, so the scan and the transfer thread can read it without taking the mutex.
  options const o;
  std::mutex mutex;  // guards is_stopped and io
  bool is_stopped = false;
  std::shared_ptr<net::io_thread> io;  // made with the first HTTPS upload
};

crash_log_manager::crash_log_manager(options o) : s_(std::make_shared<state>(std::move(o))) {}

crash_log_manager::~crash_log_manager() { stop(); }

void crash_log_manager::check_for_crash_logs_and_upload() {
  if (!s_->o.background) return s_->scan();
  s_->o.background([s = s_] {
    if (!s->stopped()) s->scan();
  });
}

void crash_log_manager::scan() { s_->scan(); }

void crash_log_manager::upload_crashdump(std::filesystem::path const& report,
                                         std::string const& build, std::string const& hash) {
  s_->upload_crashdump(report, build, hash);
}

std::filesystem::path crash_log_manager::mark_as_processed(std::filesystem::path const& report) {
  return s_->mark_as_processed(report);
}

void crash_log_manager::state::scan() {
  std::error_code ec;
  std::filesystem::directory_iterator it(o.folder, ec);
  if (ec) return;  // no folder yet: nothing crashed
  // Listed in full before anything is renamed: whether a name changed during the iteration turns
  // up in it is unspecified.
  std::vector<std::filesystem::path> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto const name = it->path().filename().string();
    if (name.rfind(o.app_name, 0) != 0 || it->path().extension() != ".crash") continue;
    if (ends_with(name, uploaded_suffix)) {
      log("already uploaded \"" + name + "\"");
      continue;
    }
    candidates.push_back(it->path());
  }
  for (auto const& report : candidates) {
    if (stopped()) return;
    crash::crash_info info;
    if (crash::crash_info_of(report, info) == crash::read_result::too_large) {
      log("crash report too large, skipped \"" + report.filename().string() + "\"");
      continue;
    }
    auto const key = crash::crash_key(info);
    // The key comes from the report's contents, not its file name. Without a defaults store no key
    // is remembered, and only the rename keeps a report from being sent again.
    if (o.defaults != nullptr && o.defaults->get_bool(key, false)) {
      log("already uploaded {similar to} \"" + report.filename().string() + "\"");
      mark_as_processed(report);
      continue;
    }
    upload_crashdump(report, crash::build_of(info.version), key);
  }
}

void crash_log_manager::state::upload_crashdump(std::filesystem::path const& report,
                                                std::string const& build, std::string const& hash) {
  if (o.service_origin.empty()) return;
  crash_upload_request req;
  req.url = o.service_origin + "/upload?cl=vlweb&ver=" + text::percent_escape_value(build) + "U";
  req.content_type = "multipart/form-data; boundary=" + std::string(text::multipart_boundary);
  req.body = text::multipart_form_data({{"dfn", text::file_part{report}}});
  // Remembered before it is sent: a report the service chokes on is renamed
  // unsent next time instead of being sent at every launch.
  if (o.defaults != nullptr) o.defaults->set(hash, true);

  // The reply comes on the transfer's thread.
  auto done = [self = shared_from_this(), report](std::error_code ec, std::string const& body) {
    self->on_reply(report, ec, body);
  };
  // A reference of its own: stop() may move io out of the state as soon as the lock is released,
  // and the thread object must outlive the call below.
  std::shared_ptr<net::io_thread> transfers;
  {
    std::lock_guard lock(mutex);
    // Checked under the lock that also creates the thread. stop() sets the flag and takes io under
    // the same lock, so no thread can appear after stop() has looked.
    if (is_stopped) return;
    if (!o.upload) {
      if (!io) io = std::make_shared<net::io_thread>();
      transfers = io;
    }
  }
  // Called with the mutex free: done may run right here, as https_upload does for a bad URL, and
  // on_reply locks the mutex again through stopped().
  if (o.upload) {
    o.upload(std::move(req), std::move(done));
  } else {
    https_upload(*transfers, std::move(req), std::move(done));
  }
}

void crash_log_manager::state::on_reply(std::filesystem::path const& report, std::error_code ec,
                                        std::string const& body) {
  if (stopped()) return;
  if (ec) {
    if (ec == std::errc::network_unreachable) {
      log("NSURLSession bad connection");
    } else {
      log("NSURLSession error: " + ec.message());
    }
    return;
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
  // object test.
  auto const reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return;
  auto const status = reply.find("status");
  if (status == reply.end() || !status->is_string()) return;
  std::error_code size_ec;
  auto const size = std::filesystem::file_size(report, size_ec);
  // The service confirms with the byte count as a JSON string: a report of 5120 bytes needs
  // {"status":"5120"}, and the bare number 5120 is not accepted. A mismatch leaves the file under
  // its old name.
  if (size_ec || status->get<std::string>() != std::to_string(size)) return;
  mark_as_processed(report);
}

void crash_log_manager::state::https_upload(net::io_thread& transfers, crash_upload_request req,
                                            crash_upload_done done) {
  std::error_code ec;
  auto where = net::parse_url(req.url, ec);
  // done must get a real error here, because on_reply takes an empty one to mean that a response
  // came.
  if (!where) return done(ec ? ec : make_error_code(net::errc::bad_url), {});
  bool const loopback_only = current_config().loopback;
  if (loopback_only && !is_loopback_host(where->host))
    return done(make_error_code(net::errc::address_refused), {});

  net::request r;
  r.method = "POST";
  // The header values are taken from where and req.body before both are moved into the request
  // below.
  r.headers = {{"Host", where->authority()},
               {"Content-Type", req.content_type},
               {"Content-Length", std::to_string(req.body.size())},
               {"Connection", "close"}};
  r.where = std::move(*where);
  r.body = std::move(req.body);
  net::fetch_options fo;
  fo.connect_timeout = fo.io_timeout = fo.total_timeout = std::chrono::seconds(120);
  fo.max_body_size = 64 * 1024;
  if (loopback_only) fo.allow_address = is_loopback_address;

  net::async_fetch(transfers.context(), std::move(r), std::move(fo),
                   [done = std::move(done)](std::error_code result, net::response const& res) {
                     done(result, res.body);
                   });
}

std::filesystem::path crash_log_manager::state::mark_as_processed(
    std::filesystem::path const& report) const {
  auto target = crash::uploaded_name(report);
  std::error_code ec;
  std::filesystem::rename(report, target, ec);
  if (ec) {
    log("renaming crash log failed");
    return {};
  }
  return target;
}

void crash_log_manager::stop() {
  std::shared_ptr<net::io_thread> io;
  {
    std::lock_guard lock(s_->mutex);
    s_->is_stopped = true;
    // Taken under the lock but stopped after it is released: a reply running on that thread needs
    // the mutex in stopped(), so joining it with the mutex held would deadlock. A second stop()
    // finds io empty.
    io = std::move(s_->io);
  }
  // Answers still pending are dropped; the thread is joined.
  if (io) io->stop();
}

}  // namespace velmora
