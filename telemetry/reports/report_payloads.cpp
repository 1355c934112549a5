/*
 * Builds the text that each report kind sends. The two parameter-based payloads keep their map and
 * rebuild the encoded text when the client id changes, so body() only returns a stored string. The
 * bench ping instead builds its JSON on the first body() call and takes its hash from one
 * process-wide value, shared under a mutex.
 */
#include "telemetry/reports/report_payloads.hpp"

#include <chrono>
#include <mutex>

#include "telemetry/reports/report_platform.hpp"
#include "telemetry/reports/report_version.hpp"
#include "telemetry/reports/utf8_check.hpp"

namespace velmora {
namespace {

struct client_hash {
  std::mutex mutex;  // guards value
  std::string value;
};

client_hash& shared_hash() {
  // Made on first use; the language makes this initialization safe when several threads arrive
  // together.
  static client_hash h;
  return h;
}

std::string current_hash() {
  auto& h = shared_hash();
  std::lock_guard lock(h.mutex);
  // The copy is made before the lock is released, so no caller holds a reference into the shared
  // value.
  return h.value;
}

}  // namespace

// The time is taken here, so "cts" tells when the ping was made, however late its body is built.
bench_ping_payload::bench_ping_payload(std::string url, std::string event_name,
                                       nlohmann::json event_body)
    : event_name_(std::move(event_name)),
      event_body_(std::move(event_body)),
      created_(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()),
      url_(std::move(url)) {}

std::string bench_ping_payload::body() {
  // A failed build leaves built_ false: each later call tries again and returns the last good
  // text, or "" if there was none.
  if (!built_) build_body();
  return body_;
}

void bench_ping_payload::set_client_id(std::string const& id) {
  {
    // This scope must close before build_body runs, because current_hash locks the same
    // non-recursive mutex.
    auto& h = shared_hash();
    std::lock_guard lock(h.mutex);
    h.value = id;
  }
  // An unbuilt ping picks the hash up later; other pings already built keep their old text.
  if (built_) build_body();
}

void bench_ping_payload::build_body() {
  try {
    nlohmann::json o = {{"h", current_hash()},
                        {"cl", "vlweb"},
                        {"osarch", os_architecture()},
                        {"osv", macos_product_version()},
                        {"ostype", "macos"},
                        {"v", report_version::packed},
                        {"rev", report_version::build},
                        {"cts", created_},
                        {"eventName", event_name_}};
    if (event_body_.is_object()) {
      // Event members are written after the standard ones, so an event key such as "v" replaces
      // the standard value.
      for (auto const& [key, value] : event_body_.items()) {
        if (value.is_string() && !is_valid_utf8(value.get_ref<std::string const&>()))
          o[key] = invalid_utf8_redacted;
        else
          o[key] = value;
      }
    } else if (!event_body_.is_null()) {
      built_ = false;  // neither an object nor null
      return;
    }
    // Invalid UTF-8 deeper down makes the writer throw: the body stays as it was.
    body_ = o.dump();
    built_ = true;
  } catch (nlohmann::json::exception const&) {
    built_ = false;
  }
}

// query_ can be built from params_ here because the class declares params_ first.
cfu_legacy_payload::cfu_legacy_payload(std::string endpoint, std::string const& client_id,
                                       std::string const& local_id)
    : params_{{"cl", "vlweb_mac"},
              {"h", client_id},
              {"v", std::to_string(report_version::packed)},
              {"prodv", std::string(report_version::text())},
              {"iid", local_id},
              {"osv", macos_product_version()}},
      query_(build_url_query(params_)),
      endpoint_(std::move(endpoint)) {}

void cfu_legacy_payload::set_client_id(std::string const& id) {
  params_["h"] = id;
  query_ = build_url_query(params_);
}

ga_payload::ga_payload(std::string endpoint, std::string const& tracking_id,
                       std::string const& client_id, unsigned sample_percent, event const& e)
    : params_{{"v", "1"},
              {"tid", tracking_id},
              {"cid", client_id},
              {"t", "event"},
              {"ec", e.category},
              {"ea", e.action},
              {"el", e.label},
              {"ev", e.value == 0 ? "1" : "0"},
              {"ni", e.kind == 0 ? "1" : "0"},
              {"an", "vlweb"},
              {"av", std::string(report_version::text())}},
      endpoint_(std::move(endpoint)) {
  // A percent of 0 is still sent, as "sf=0"; this must precede build_query to reach the form.
  if (sample_percent <= 100) params_["sf"] = std::to_string(sample_percent);
  form_ = build_query(params_);
}

void ga_payload::set_client_id(std::string const& id) {
  params_["cid"] = id;
  form_ = build_query(params_);
}

std::unique_ptr<http_report_payload> make_cfu_payload(std::string const& endpoint, std::error_code,
                                                      http_report_user_context const& context) {
  // The error code is ignored and the result is never null, so an endpoint that is off shows only
  // in the payload's empty url().
  return std::make_unique<cfu_legacy_payload>(endpoint, context.client_id, context.local_id);
}

}  // namespace velmora
