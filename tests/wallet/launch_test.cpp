// Launching the helper: its command line, working directory and
// descriptors, the first messages, a helper that is missing, and who may
// connect to the helper port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <iostream>

#include "tests/wallet/wallet_fixture.hpp"

namespace velmora::test {
namespace {

TEST_F(wallet_test, launch_passes_argv_canonical_cwd_and_only_standard_descriptors) {
  // A descriptor of ours without close-on-exec must not reach the helper.
  int const ours = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ours, 3);
  std::string const gate = dir_.sub("gate");
  start({{"wait_file", gate}}, quick(), VELMORA_WALLET_STANDIN, work_dir_ + "/../work/.");
  ::close(ours);
  // Stored while there is no connection, sent on the next one.
  run_on_io([&] { session_->set_unchoke_slots(7); });
  write_text(gate, "");
  ASSERT_TRUE(wait_registered(1));
  ASSERT_TRUE(wait_log([&] { return received().size() >= 2; }));

  auto const starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto const argv = starts[0]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], VELMORA_WALLET_STANDIN);
  int const port = std::stoi(argv[1]);
  EXPECT_EQ(argv[1], std::to_string(port));  // decimal, no leading zeros
  EXPECT_GT(port, 0);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()), extra_args());
  auto const canonical = std::filesystem::canonical(work_dir_).string();
  EXPECT_EQ(starts[0]["cwd"], canonical);
  EXPECT_EQ(on_io<std::string>([&] { return session_->working_dir(); }), canonical);
  EXPECT_EQ(starts[0]["fds"], json::array({0, 1, 2}));
  EXPECT_EQ(starts[0]["pid"], on_io<pid_t>([&] { return session_->helper_pid(); }));

  auto const msgs = received();
  EXPECT_EQ(msgs[0],
            (json{{"method", "supported_hooks"},
                  {"hooks",
                   {"unchoke_slots", "on_extension_handshake", "on_extended", "sent_unchoke",
                    "sent_piece", "supported_hooks", "sent_interested", "sent_request",
                    "on_piece_pass", "on_peer_disconnected", "peer_not_interested"}}}));
  EXPECT_EQ(msgs[1], (json{{"method", "unchoke_slots"}, {"slots", 7}}));
  EXPECT_EQ(alerts_.briefs(), std::vector<std::string>{"running(standin-1)"});
  EXPECT_FALSE(on_io<bool>([&] { return session_->failed(); }));
  std::cout << "stand-in log:\n" << read_text(log_path());
}

TEST_F(wallet_test, missing_helper_stops_the_session_until_start) {
  std::string const helper = dir_.sub("helper");
  ::setenv(("VELMORA_WALLET_STANDIN_" + id_).c_str(), "{}", 1);
  io_thread_ = std::thread([this] { ios_.run(); });
  // Built on the network thread, so that the receiver is in place before the
  // aborted accept reports.
  run_on_io([&] {
    session_ = std::make_unique<wallet::session>(ios_, helper, extra_args(), work_dir_, quick());
    session_->alert_receiver = [this](auto const& a) { alerts_.add(a); };
  });
  ASSERT_TRUE(alerts_.wait_count("status", 1));
  auto const first = alerts_.all();
  ASSERT_EQ(alerts_.briefs(), (std::vector<std::string>{"lost", "status(false)"}));
  EXPECT_EQ(first[0].error, boost::asio::error::operation_aborted);
  EXPECT_TRUE(on_io<bool>([&] { return session_->stopped(); }));
  EXPECT_EQ(on_io<pid_t>([&] { return session_->helper_pid(); }), -1);

  // Once the helper is installed, start launches it.
  std::filesystem::copy_file(VELMORA_WALLET_STANDIN, helper);
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  run_on_io([&] { session_->start(); });
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(alerts_.briefs(2), std::vector<std::string>{"running(standin-1)"});
  EXPECT_EQ(events("start").size(), 1u);
}

// A local process that reaches the helper port first is not taken for the
// helper; a helper whose own child connects is.
TEST_F(wallet_test, impostor_is_refused_and_the_helper_accepted) {
  std::string const gate = dir_.sub("gate");
  start({{"wait_file", gate}});
  auto const port = on_io<std::uint16_t>([&] { return session_->listen_port(); });
  ASSERT_NE(port, 0);

  int const impostor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(impostor, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(impostor, reinterpret_cast<sockaddr const*>(&addr), sizeof addr), 0);
  pollfd p{impostor, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(impostor, &byte, 1, 0), 0);  // closed, not a byte sent
  ::close(impostor);

  write_text(gate, "");
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(alerts_.briefs(), std::vector<std::string>{"running(standin-1)"});
}

TEST_F(wallet_test, helper_whose_child_connects_is_accepted) {
  start({{"via_child", true}});
  ASSERT_TRUE(wait_registered(1));
  auto const started = events("start");
  auto const connected = events("connected");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0]["pid"], started[0]["pid"]);
  EXPECT_EQ(alerts_.briefs(), std::vector<std::string>{"running(standin-1)"});
}

}  // namespace
}  // namespace velmora::test
