/*
 * Turns configured URL texts into endpoints, checked once in from_config, and fills the benchmark
 * pattern later for each bench id. An empty text is the off state: checked yields it for a missing
 * or unparsable URL, and bench_url passes it on unchanged.
 */
#include "telemetry/reports/report_endpoints.hpp"
#include "core/base/version.hpp"

#include "net/url.hpp"

namespace velmora {
namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // Stepping past the inserted text keeps a replacement from being searched again.
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += with.size())
    text.replace(p, what.size(), with);
}

std::string fill(std::string pattern, int bench_id) {
  replace_all(pattern, "{id}", std::to_string(bench_id));
  replace_all(pattern, "{build}", std::to_string(version::build_number));
  while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
  return pattern + "/e?i=" + std::to_string(bench_id);
}

// `url` when it parses as an http(s) URL, else "" and one line.
std::string checked(std::string const& url, std::string const& probe, char const* variable,
                    spdlog::logger* log) {
  std::error_code ec;
  // Emptiness is tested on `url`, not on the probe: an empty pattern still fills to "/e?i=4103".
  if (!url.empty() && net::parse_url(probe, ec)) return url;
  if (log) log->error("report endpoint {} is malformed; its reports are off", variable);
  return {};
}

}  // namespace

std::string report_endpoints::bench_url(int bench_id) const {
  return bench_pattern.empty() ? std::string() : fill(bench_pattern, bench_id);
}

report_endpoints report_endpoints::from_config(config const& cfg, spdlog::logger* log) {
  report_endpoints e;
  e.legacy_cfu = checked(cfg.legacy_cfu_url, cfg.legacy_cfu_url, "VELMORA_CFU_URL", log);
  e.collect = checked(cfg.collect_url, cfg.collect_url, "VELMORA_COLLECT_URL", log);
  // The pattern is parsed filled in but stored raw, so the id used here affects only the check.
  e.bench_pattern = checked(cfg.bench_url, fill(cfg.bench_url, 4103), "VELMORA_BENCH_URL", log);
  e.tracking_id = cfg.ga_tracking_id;
  return e;
}

}  // namespace velmora
