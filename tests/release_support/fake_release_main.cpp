// The maker's release services on loopback, to run the program against by
// hand: the release feed and package, the wallet helper's feed and package,
// the client configuration and web-UI package, and the crash-report
// service (see tests/support/fake_release.hpp).
//
//   fake-release (--key KEY.pem | --unsigned)
//                [--release PROGRAM_FOLDER VERSION SHORT_VERSION]
//                [--helper EXECUTABLE VERSION] [--webui WEBUI_ZIP NUMBER]
//                [--features JSON]
//
// KEY.pem is an Ed25519 private key ("openssl genpkey -algorithm ed25519");
// the program must be built trusting its public key (VELMORA_UPDATE_KEYS,
// the 64 hex digits "openssl pkey -in KEY.pem -pubout -outform DER | tail -c
// 32 | xxd -p -c 64" prints). With --unsigned every package goes out
// without a signature (the program must refuse them). --features serves
// the client's feature settings ('{"/wallet/sample_percent": 100}' starts
// the wallet helper). Prints the environment and "info.json" for the
// program, then one line per request, and at the end the crash reports
// received, until SIGINT or SIGTERM. Listens on 127.0.0.1 only.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/support/fake_release.hpp"

namespace {

struct options {
  std::string key;
  bool unsigned_packages = false;
  std::string release_folder, release_version, release_short;
  std::string helper_executable, helper_version;
  std::string webui_zip;
  int webui_number = 0;
  std::string features;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--key") {
      o.key = next();
    } else if (a == "--unsigned") {
      o.unsigned_packages = true;
    } else if (a == "--release") {
      o.release_folder = next();
      o.release_version = next();
      o.release_short = next();
    } else if (a == "--helper") {
      o.helper_executable = next();
      o.helper_version = next();
    } else if (a == "--webui") {
      o.webui_zip = next();
      o.webui_number = std::stoi(next());
    } else if (a == "--features") {
      o.features = next();
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  if (o.key.empty() == !o.unsigned_packages)
    throw std::runtime_error("give --key KEY.pem or --unsigned");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // The server's threads inherit the mask; only sigwait below takes these.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    options const o = parse(argc, argv);
    std::unique_ptr<velmora::test::signing_key> key;
    if (!o.key.empty()) {
      key = std::make_unique<velmora::test::signing_key>(o.key);
      std::printf("signing with the key %s\n", velmora::to_hex(key->public_key()).c_str());
    } else {
      std::printf("packages go out unsigned\n");
    }
    velmora::test::fake_release_service service(key.get());
    if (!o.release_folder.empty())
      service.offer_release(o.release_folder, o.release_version, o.release_short);
    if (!o.helper_executable.empty()) service.offer_helper(o.helper_executable, o.helper_version);
    if (!o.webui_zip.empty()) service.offer_webui(o.webui_zip, o.webui_number);
    if (!o.features.empty()) service.offer_features(nlohmann::json::parse(o.features));
    std::mutex out;
    service.on_request(
        [&out](std::string const& method, std::string const& target, unsigned status) {
          std::lock_guard lock(out);
          std::printf("%s %s -> %u\n", method.c_str(), target.c_str(), status);
          std::fflush(stdout);
        });
    std::printf("export VELMORA_APPCAST_URL=%s\n", service.appcast_url().c_str());
    std::printf("export VELMORA_CLIENT_CONFIG_URL=%s\n", service.origin().c_str());
    std::printf("export VELMORA_RELEASE_BUILDS_URL=%s\n", service.origin().c_str());
    std::printf("export VELMORA_CRASH_URL=%s\n", service.origin().c_str());
    if (!o.features.empty())
      std::printf("export VELMORA_UPDATE_FEED_URL=%s\n", service.features_url().c_str());
    std::printf("info.json: {\"HelperFeedURL\": \"%s\"}\n", service.helper_feed_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    for (auto const& r : service.reports())
      std::printf("crash report %s (%zu bytes, %s)\n", r.name.c_str(), r.text.size(),
                  r.query.c_str());
    return 0;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "fake-release: %s\n", e.what());
    return 1;
  }
}
