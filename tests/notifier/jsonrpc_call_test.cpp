// The JSON-RPC client against a loopback server: what each kind of reply
// gives the callback, a server that never answers (the call ends at its
// deadline and nothing stays behind), the Host rule and the id counter.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "media/notifier/jsonrpc_call.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// Runs one io_context on a background thread, so a test can start a call and block on its outcome
// while the handlers run elsewhere. The declaration order matters: io_ and work_ must exist before
// thread_ starts running them.
class jsonrpc_test : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no call is pending, which is the state between
  // two calls of a test.
  jsonrpc_test() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~jsonrpc_test() override {
    work_.reset();
    // stop() makes run() return even with handlers still queued. The join has to follow before the
    // members go, because destroying a joinable std::thread terminates the process.
    io_.stop();
    thread_.join();
  }

  // One call to the server's "/rpc"; waits (bounded) for its outcome.
  jsonrpc_result call(std::chrono::milliseconds deadline = jsonrpc_call::default_deadline) {
    std::promise<jsonrpc_result> done;
    auto outcome = done.get_future();
    jsonrpc_call::start(
        io_, {boost::asio::ip::make_address("127.0.0.1"), server_.port()}, "/rpc", "ping",
        {{"a", 1}}, [&done](jsonrpc_result r) { done.set_value(std::move(r)); }, deadline);
    // A lost callback becomes code 0 with its own text, which no test expects, so the test fails
    // with a message instead of hanging. The 20 s must stay above any deadline passed in.
    if (outcome.wait_for(20s) != std::future_status::ready) return jsonrpc_error{0, "no outcome"};
    return outcome.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  loopback_http_server server_;
};

TEST(jsonrpc_reply, each_kind_of_reply) {
  struct row {
    unsigned status;
    std::string body;
    jsonrpc_result expected;
  };
  // Neither "jsonrpc" nor "id" is needed in a reply, as the second row shows. The array parses but
  // holds no result, so it gives -1. In the last row the status wins over a usable result.
  std::vector<row> const rows = {
      {200, R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})", nlohmann::json{{"ok", true}}},
      {200, R"({"error":{"code":-32601,"message":"Method not found"}})",
       velmora::jsonrpc_error{-32601, "Method not found"}},
      {200, R"({"jsonrpc":"2.0","id":3})", velmora::jsonrpc_error{-1, "no result"}},
      {200, R"([1,2])", jsonrpc_error{-1, "no result"}},
      {404, R"({"result":1})", jsonrpc_error{404, "HTTP error"}},
  };
  for (auto const& r : rows)
    EXPECT_EQ(jsonrpc_call::read_reply(r.status, r.body), r.expected) << r.body;

  // Unreadable replies carry the JSON library's error id and text.
  for (std::string body :
       {"{not json", R"({"error":{"code":"x","message":"m"}})", R"({"error":{"code":1}})"}) {
    auto const got = jsonrpc_call::read_reply(200, body);
    ASSERT_TRUE(std::holds_alternative<jsonrpc_error>(got)) << body;
    // The JSON library numbers its exceptions from 101 up, so a code above 100 cannot be the -1 of
    // a reply without a result.
    EXPECT_GT(std::get<jsonrpc_error>(got).code, 100) << body;
    EXPECT_NE(std::get<jsonrpc_error>(got).message.find("json"), std::string::npos) << body;
  }
}

TEST(jsonrpc_request, body_and_host) {
  // Nothing may take an id between these two calls: if the first body got id 7, the second must
  // carry exactly 8.
  auto const a = nlohmann::json::parse(jsonrpc_call::next_body("m", {{"z", 1}, {"a", "\xc3\xa9"}}));
  auto const b = jsonrpc_call::next_body("m", nlohmann::json::object());
  auto const id = a.at("id").get<std::uint64_t>();
  EXPECT_EQ(b,
            R"({"id":)" + std::to_string(id + 1) + R"(,"jsonrpc":"2.0","method":"m","params":{}})");
  // Members come out sorted, so "a" precedes "z" although it was given last, and the two UTF-8
  // bytes stay unescaped.
  EXPECT_EQ(a.at("params").dump(), "{\"a\":\"\xc3\xa9\",\"z\":1}");

  auto const local = boost::asio::ip::make_address("127.0.0.1");
  EXPECT_EQ(jsonrpc_call::host_header({local, 8080}), "127.0.0.1:8080");
  // Port 80 is the HTTP default and is left out of the header.
  EXPECT_EQ(jsonrpc_call::host_header({local, 80}), "127.0.0.1");
}

TEST_F(jsonrpc_test, replies_reach_the_callback) {
  server_.on("/rpc", [](recorded_request const& r) {
    auto const req = nlohmann::json::parse(r.body);
    // A wrong parameter is answered with 400, so the expected -32601 also proves that the params
    // arrived.
    if (req.at("params").at("a") != 1) return http_reply::text(400, "");
    return http_reply::text(200, R"({"error":{"code":-32601,"message":"no ping here"}})",
                            "application/json");
  });
  EXPECT_EQ(call(), velmora::jsonrpc_result(velmora::jsonrpc_error{-32601, "no ping here"}));

  server_.on("/rpc", http_reply::text(404, "gone"));
  EXPECT_EQ(call(), velmora::jsonrpc_result(velmora::jsonrpc_error{404, "HTTP error"}));

  server_.on("/rpc", http_reply::text(200, R"({"result":[1]})", "application/json"));
  EXPECT_EQ(call(), velmora::jsonrpc_result(nlohmann::json::array({1})));
  // One connection per call, closed after it.
  EXPECT_EQ(server_.connections(), 3u);
  // Polled, because call() returns as soon as the promise is set, which may be before the count
  // drops.
  EXPECT_TRUE(wait_until([] { return jsonrpc_call::in_flight() == 0; }));
}

TEST_F(jsonrpc_test, a_server_that_never_answers_costs_one_deadline) {
  // The server would hold a request for 30 s, a hundred times the 300 ms deadline, so it is the
  // client that ends each call.
  server_.set_stall_limit(30s);
  server_.on("/rpc", http_reply::stalled());
  std::vector<std::future<velmora::jsonrpc_result>> outcomes;
  // call() blocks its thread, so each call gets one of its own and the five can wait on the shared
  // io_ together.
  for (int i = 0; i < 5; ++i)
    outcomes.push_back(std::async(std::launch::async, [&] { return call(300ms); }));
  for (auto& o : outcomes) {
    auto const r = o.get();
    ASSERT_TRUE(std::holds_alternative<std::error_code>(r));
    EXPECT_TRUE(std::get<std::error_code>(r)) << "a transport error";
  }
  EXPECT_TRUE(wait_until([] { return jsonrpc_call::in_flight() == 0; }));
  // The connections are closed, not left to the server.
  EXPECT_TRUE(server_.wait_for_closed_by_client(5));
}

TEST_F(jsonrpc_test, a_refused_connection_is_a_transport_error) {
  // Read before stop(), so the call goes to a port where the server no longer listens.
  std::uint16_t const port = server_.port();
  server_.stop();
  std::promise<velmora::jsonrpc_result> done;
  auto outcome = done.get_future();
  jsonrpc_call::start(io_, {boost::asio::ip::make_address("127.0.0.1"), port}, "/rpc", "ping", {},
                      [&done](jsonrpc_result r) { done.set_value(std::move(r)); });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto const r = outcome.get();
  ASSERT_TRUE(std::holds_alternative<std::error_code>(r));
  EXPECT_TRUE(std::get<std::error_code>(r));
}

}  // namespace

}  // namespace velmora
