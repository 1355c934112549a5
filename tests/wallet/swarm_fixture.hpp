#pragma once
// A swarm in one process: engine sessions on 127.0.0.2, .3, ... (listen and
// outgoing), DHT, LSD, UPnP and NAT-PMP off; the ones with the wallet plugin
// run the helper's stand-in with a script of their own. What each stand-in
// received, and what each plugin raised.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"
#include "tests/wallet/wallet_fixture.hpp"
#include "wallet/wallet_api.hpp"
#include "wallet/wallet_plugin.hpp"

namespace velmora::test {

// What one stand-in wrote: its log lines, every run.
class standin_log {
 public:
  explicit standin_log(std::string path) : path_(std::move(path)) {}
  std::vector<json> lines() const {
    std::vector<json> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // Messages received with this method, from line `from` on.
  std::vector<json> received(std::string const& method, std::size_t from = 0) const {
    std::vector<json> out;
    auto const all = lines();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["event"] == "recv" && all[i]["msg"]["method"] == method)
        out.push_back(all[i]["msg"]);
    return out;
  }
  std::vector<json> events(std::string const& event) const {
    std::vector<json> out;
    for (auto& l : lines())
      if (l["event"] == event) out.push_back(l);
    return out;
  }
  std::size_t size() const { return lines().size(); }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// Kills and reaps the stand-ins of the log that are still our children.
inline void reap_standins(standin_log const& log) {
  for (auto const& s : log.events("start")) {
    pid_t const pid = s["pid"].get<pid_t>();
    if (s["ppid"].get<pid_t>() != ::getpid()) continue;
    if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

struct swarm_node {
  std::string ip;
  std::unique_ptr<lt::session> ses;
  std::shared_ptr<wallet_plugin> plugin;  // none: a node without the wallet
  std::unique_ptr<standin_log> helper;
  std::shared_ptr<alert_record> alerts = std::make_shared<alert_record>();

  lt::tcp::endpoint endpoint() const {
    return {lt::make_address(ip), static_cast<std::uint16_t>(listen_port(*ses))};
  }
  wallet_stats stats(lt::torrent_handle const& h) const { return get_wallet_stats(plugin, h); }
};

class wallet_swarm_test : public ::testing::Test {
 protected:
  ~wallet_swarm_test() override {
    std::vector<std::string> logs;
    for (auto& [name, n] : nodes_) {
      if (n.helper) logs.push_back(n.helper->path());
      n.plugin.reset();  // the engine holds it until it is gone
    }
    nodes_.clear();
    for (auto const& path : logs) reap(standin_log(path));
    for (auto const& v : env_) ::unsetenv(v.c_str());
  }

  // Every stand-in's script is set before any engine thread runs: the
  // helpers inherit the environment.
  void script(std::string const& name, json s) {
    std::string const id = std::to_string(::getpid()) + "s" + name;
    s_ids_[name] = id;
    auto const log = dir_.sub("standin-" + name + ".log");
    if (s.is_array())
      for (auto& run : s) run["log"] = log;
    else
      s["log"] = log;
    std::string const var = "VELMORA_WALLET_STANDIN_" + id;
    ::setenv(var.c_str(), s.dump().c_str(), 1);
    env_.push_back(var);
  }

  // A node on 127.0.0.<host>; with the wallet when script(name) was set.
  swarm_node& node(std::string const& name, int host, lt::settings_pack extra = {},
                   lt::disk_io_constructor_type disk_io = {}) {
    swarm_node n;
    n.ip = "127.0.0." + std::to_string(host);
    extra.set_str(lt::settings_pack::listen_interfaces, n.ip + ":0");
    extra.set_str(lt::settings_pack::outgoing_interfaces, n.ip);
    extra.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
    n.ses = make_loopback_session(std::move(extra), std::move(disk_io));
    if (auto it = s_ids_.find(name); it != s_ids_.end()) {
      n.helper = std::make_unique<standin_log>(dir_.sub("standin-" + name + ".log"));
      n.plugin = create_wallet_plugin(n.ses->get_context(), VELMORA_WALLET_STANDIN,
                                      {"--", "vl_web/test", "hval/" + it->second},
                                      dir_.sub("work-" + name, true));
      set_wallet_alert_dispatcher(n.plugin,
                                  [a = n.alerts](kvtwallet::alert const& al) { a->add(al); });
      n.ses->add_extension(wallet_session_extension(n.plugin));
    }
    return nodes_[name] = std::move(n);
  }

  // A torrent of `size` bytes in pieces of 16 KiB, made in its own folder.
  made_torrent torrent(std::int64_t size, std::uint32_t seed) {
    torrent_spec spec;
    spec.name = "payload" + std::to_string(seed);
    spec.files = {{"", size}};
    spec.seed = seed;
    return make_torrent(dir_.sub("data" + std::to_string(seed), true), spec);
  }

  // Adds t to the node: over its data (a seed), or into a folder of the
  // node's own (a downloader).
  static lt::torrent_handle add(swarm_node& n, made_torrent const& t, bool with_data) {
    auto p = with_data ? t.params() : t.params_in(t.save_path + "-" + n.ip);
    p.flags &= ~lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    return n.ses->add_torrent(std::move(p));
  }
  // Until the torrent accepts peers (its check is done) and wants pieces.
  static bool downloading(lt::torrent_handle const& h) {
    return wait_for_status(
        h, [](lt::torrent_status const& s) { return s.state == lt::torrent_status::downloading; });
  }
  static bool seeding(lt::torrent_handle const& h) {
    return wait_for_status(
        h, [](lt::torrent_status const& s) { return s.is_seeding; }, std::chrono::seconds(120));
  }
  // Until the helper has registered with the names; every handshake after
  // this carries them.
  static bool registered(swarm_node const& n, std::size_t runs = 1) {
    return n.alerts->wait_count("running", runs);
  }

  static bool wait_log(std::function<bool()> const& pred) {
    return wait_until(pred, std::chrono::seconds(60));
  }

  static std::int64_t sum(std::vector<json> const& messages, char const* key) {
    std::int64_t total = 0;
    for (auto const& m : messages) total += m[key].get<std::int64_t>();
    return total;
  }

  static void reap(standin_log const& log) { reap_standins(log); }

  temp_dir dir_;
  std::map<std::string, std::string> s_ids_;
  std::vector<std::string> env_;
  std::map<std::string, swarm_node> nodes_;
};

// The stand-in's answer to "supported_hooks": two names.
inline json two_names(char const* version) {
  return {{"method", "register_extensions"},
          {"msgs", {"vl_tok", "vl_pay"}},
          {"version", version},
          {"webui_port", 0}};
}

}  // namespace velmora::test
