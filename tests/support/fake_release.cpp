/*
 * Builds update packages on disk and answers requests for them from strings kept in memory. Each
 * offer method prepares its archive in the temporary folder first, then takes the mutex to publish
 * the archive's path together with the feed or configuration that points at it. The server hands
 * its requests to one routing function, which answers 404 for whatever has not been offered yet.
 * Uploaded reports go the other way: they are cut out of the request body and stored for the test
 * to read.
 */
#include "tests/support/fake_release.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "telemetry/update/appcast.hpp"
#include "telemetry/update/zip_extract.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Builds a feed with a single item. An empty `version` leaves the u:version attribute out
// altogether, so the item carries only its short version; the helper feed is made that way.
std::string feed_xml(std::string const& title, std::string const& url, std::string const& version,
                     std::string const& short_version) {
  std::string const build_attribute = version.empty() ? "" : " u:version=\"" + version + "\"";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:u=\"" +
         std::string(appcast_namespace) + "\">\n <channel><title>" + title +
         "</title>\n  <item><title>" + title + " " + short_version +
         "</title>\n   <enclosure url=\"" + url + "\"" + build_attribute +
         " u:shortVersionString=\"" + short_version +
         "\" length=\"1\" type=\"application/octet-stream\"/>\n  </item>\n </channel>\n</rss>\n";
}

}  // namespace

fake_release_service::fake_release_service(signing_key const* key) : key_(key) {
  // The handler keeps a plain `this`, so the object must outlive the server's handling of
  // requests; the destructor sees to that.
  server_.otherwise([this](recorded_request const& r) { return route(r); });
}

// Stopping comes first because the mutex and the offers are declared after the server and so are
// destroyed before it. A request still being handled would otherwise read destroyed members.
fake_release_service::~fake_release_service() { server_.stop(); }

void fake_release_service::on_request(
    std::function<void(std::string const&, std::string const&, unsigned)> f) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(f);
}

std::string fake_release_service::signed_zip(std::string const& folder, std::string const& name,
                                             std::string const& version) {
  // Signing precedes zipping so that the archive holds the folder as signed. This works on
  // `folder` itself, so callers pass a copy or a folder they made.
  if (key_ != nullptr) sign_folder(folder, version, *key_);
  std::string const archive = dir_.sub(name);
  zip_folder(folder, archive, "");
  return archive;
}

void fake_release_service::offer_release(std::string const& program_folder,
                                         std::string const& version,
                                         std::string const& short_version) {
  std::string const copy = dir_.sub("release-" + version, true);
  // Offering the same version twice must start from an empty place: files left from the first time
  // would end up in the package, and fs::copy without an overwrite option fails on a file that
  // exists.
  fs::remove_all(copy);
  fs::copy(program_folder, copy, fs::copy_options::recursive);
  std::string const archive = signed_zip(copy, "release-" + version + ".zip", version);
  std::string const path = "/release/" + version + ".zip";
  // Held only once the archive is finished, so slow file work does not block requests. Path and
  // feed change under one lock, so no request sees a feed whose package is still unknown.
  std::lock_guard lock(mutex_);
  files_.emplace_back(path, archive);
  feed_ = feed_xml("Velmora", server_.url(path), version, short_version);
}

void fake_release_service::offer_helper(std::string const& executable, std::string const& version) {
  // The archive holds "helper.app/..." at its top.
  std::string const top = dir_.sub("helper-" + version, true);
  std::string const bundle = top + "/helper.app";
  // The key goes along as a pointer because it may be null, for an unsigned bundle.
  make_helper_bundle(bundle, version, key_, executable);
  std::string const archive = dir_.sub("helper-" + version + ".zip");
  zip_folder(top, archive, "");
  std::string const path = "/helper/helper-" + version + ".zip";
  std::lock_guard lock(mutex_);
  files_.emplace_back(path, archive);
  helper_feed_ = feed_xml("Helper", server_.url(path), "", version);
}

void fake_release_service::offer_webui(std::string const& webui_zip, int number) {
  std::error_code ec;
  std::string const folder = zip_extract(webui_zip, dir_.str(), zip_limits{}, ec);
  if (ec) throw std::runtime_error("cannot unpack " + webui_zip + ": " + ec.message());
  // The version text changes below, so a signature that came with the archive would no longer
  // match; without a key it would even stay in the package.
  fs::remove_all(fs::path(folder) / "SIGNATURE");
  // Line ends are trimmed before the number is put on. For a text without '=', they would
  // otherwise land in the middle: "a\n" would become "a\n=7" instead of "a=7".
  std::string text = read_text(fs::path(folder) / "webui_version.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Everything from the last '=' on is replaced: with number 7, "a=12" becomes "a=7". A text
  // without '=' is kept whole and gets "=7" appended.
  text = text.substr(0, text.rfind('=') == std::string::npos ? text.size() : text.rfind('=')) +
         "=" + std::to_string(number);
  write_text(fs::path(folder) / "webui_version.txt", text);
  std::string const archive =
      signed_zip(folder, "webui-" + std::to_string(number) + ".zip", std::to_string(number));
  fs::remove_all(folder);
  std::string const path = "/vlweb/web-vui/" + std::to_string(number) + "/webui.zip";
  std::lock_guard lock(mutex_);
  files_.emplace_back(path, archive);
  config_ =
      nlohmann::json{{"url", server_.url("/web-vui/" + std::to_string(number) + "/webui.zip")}}
          .dump();
}

void fake_release_service::offer_features(nlohmann::json features) {
  std::string const body = nlohmann::json{{"features", std::move(features)}}.dump();
  std::lock_guard lock(mutex_);
  features_ = body;
}

std::vector<received_report> fake_release_service::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

http_reply fake_release_service::confirm_report(recorded_request const& r) {
  // One part: its head, an empty line, the report, the closing delimiter.
  auto const start = r.body.find("\r\n\r\n");
  // Searched from the end, so the same bytes inside the report do not cut it short. The first CRLF
  // of the empty line may also be the delimiter's: with `start` 50 and `end` 52 there is no room
  // for a report and the answer is 400, while `end` 54 is a valid report of size 0.
  auto const end = r.body.rfind("\r\n--boundary_xyz--");
  if (r.method != "POST" || start == std::string::npos || end == std::string::npos ||
      end < start + 4)
    return http_reply::text(400, "{\"error\": \"not a report\"}", "application/json");
  received_report report;
  report.query = r.target.substr(r.target.find('?') == std::string::npos ? r.target.size()
                                                                         : r.target.find('?') + 1);
  // A file name counts only within the part's head, before `start`, so the same text inside the
  // report is ignored. The 10 added below is the length of the searched text.
  auto const name_at = r.body.find("filename=\"");
  if (name_at != std::string::npos && name_at < start) {
    auto const from = name_at + 10;
    report.name = r.body.substr(from, r.body.find('"', from) - from);
  }
  report.text = r.body.substr(start + 4, end - (start + 4));
  // Taken before the report is moved into the list, since the reply is built from it afterwards.
  std::size_t const size = report.text.size();
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  return http_reply::text(200, nlohmann::json{{"status", std::to_string(size)}}.dump(),
                          "application/json");
}

http_reply fake_release_service::route(recorded_request const& r) {
  std::string const path = r.path();
  http_reply reply = http_reply::text(404, "not found");
  // Handled outside the lock because confirm_report takes the same mutex, which is not recursive.
  if (path == "/upload") {
    reply = confirm_report(r);
  } else {
    std::lock_guard lock(mutex_);
    if (path == "/appcast.xml" && !feed_.empty()) {
      reply = http_reply::text(200, feed_, "application/rss+xml");
    } else if (path == "/helper/appcast.xml" && !helper_feed_.empty()) {
      reply = http_reply::text(200, helper_feed_, "application/rss+xml");
    } else if (path == "/features.json" && !features_.empty()) {
      reply = http_reply::text(200, features_, "application/json");
    } else if (path.rfind("/v1/config/", 0) == 0 && !config_.empty()) {
      reply = http_reply::text(200, config_, "application/json");
    } else {
      // There is no early exit, so the latest of several entries with one path wins. The archive
      // is read from disk for each request and must stay in the temporary folder.
      for (auto const& [p, archive] : files_)
        if (p == path) reply = http_reply::text(200, read_text(archive), "application/zip");
    }
  }
  std::function<void(std::string const&, std::string const&, unsigned)> report;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that it runs without the lock; a callback that calls reports() or makes a new
    // offer would otherwise deadlock. It runs before the reply is returned to the server.
    report = on_request_;
  }
  if (report) report(r.method, r.target, reply.status);
  return reply;
}

}  // namespace velmora::test
