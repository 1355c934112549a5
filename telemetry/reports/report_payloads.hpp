#pragma once
// The three reports that leave the client:
//  - bench_ping_payload ("bench"): one usage event as a JSON object, POSTed
//    to the benchmark endpoint;
//  - cfu_legacy_payload ("CFU"): the legacy check-for-update ping, a GET
//    with a query;
//  - ga_payload ("GA"): one measurement-protocol event, form parameters
//    POSTed to the collection endpoint (no Content-Type).
// A payload is used by one thread at a time. The client hash that every
// bench ping carries is process-wide (set_client_id of any bench ping).
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "telemetry/reports/http_report.hpp"
#include "telemetry/reports/report_query.hpp"

namespace velmora {

// The value that replaces a string member that is not valid UTF-8.
inline constexpr char invalid_utf8_redacted[] = "invalid_utf8_redacted";

class bench_ping_payload final : public http_report_payload {
 public:
  // `url`: the benchmark address of the bench id ("" when off).
  bench_ping_payload(std::string url, std::string event_name, nlohmann::json event_body);

  std::string body() override;
  std::string url() override { return url_; }
  char const* name() const override { return "bench"; }
  std::string_view method() const override { return "POST"; }
  void set_client_id(std::string const& id) override;

 private:
  void build_body();

  std::string event_name_;
  nlohmann::json event_body_;
  std::int64_t created_;  // seconds since the epoch
  std::string body_;
  std::string url_;
  bool built_ = false;
};

class cfu_legacy_payload final : public http_report_payload {
 public:
  // `endpoint`: the legacy check-for-update address ("" when off).
  cfu_legacy_payload(std::string endpoint, std::string const& client_id,
                     std::string const& local_id);

  std::string body() override { return query_; }
  std::string url() override { return endpoint_.empty() ? endpoint_ : endpoint_ + query_; }
  char const* name() const override { return "CFU"; }
  std::string_view method() const override { return "GET"; }
  void set_client_id(std::string const& id) override;

 private:
  query_params params_;
  std::string query_;
  std::string endpoint_;
};

class ga_payload final : public http_report_payload {
 public:
  struct event {
    int kind = 0;  // 0: a non-interaction event
    std::string category;
    std::string action;
    std::string label;
    int value = 0;
  };
  // `endpoint`: the collection address ("" when off). "sf" is sent only
  // for a sample percent of at most 100.
  ga_payload(std::string endpoint, std::string const& tracking_id, std::string const& client_id,
             unsigned sample_percent, event const& e);

  std::string body() override { return form_; }
  std::string url() override { return endpoint_; }
  char const* name() const override { return "GA"; }
  bool accepts_event_fields() const override { return true; }
  std::string_view method() const override { return "POST"; }
  void set_client_id(std::string const& id) override;

 private:
  query_params params_;
  std::string form_;
  std::string endpoint_;
};

// The factory of the periodic legacy report: a cfu_legacy_payload to
// `endpoint` with the context's ids.
std::unique_ptr<http_report_payload> make_cfu_payload(std::string const& endpoint, std::error_code,
                                                      http_report_user_context const& context);

}  // namespace velmora
