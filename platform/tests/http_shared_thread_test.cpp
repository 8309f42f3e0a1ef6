// Many clients, one HTTP thread: a process that runs many spaces (two clients each) must not
// grow a thread per client, and one client going away must not touch the others' transfers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "http_test_server.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "test_support/eventually.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;
using runtime::Async;
using test_server::Exchange;
using test_support::eventually;

constexpr auto kHangGuard = 20s;

// The process's threads that carry the HTTP thread's name.
std::size_t http_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "hx-http") ++count;
  }
  return count;
}

// A joined thread's task can still be listed for a moment after the join returns.
bool http_threads_end() {
  return eventually([] { return http_threads() == 0; }, 2s);
}

Async<void> echo(Exchange& exchange) {
  const test_server::Reply reply{200, exchange.request().body, {}};
  co_await exchange.respond(reply);
}

Async<void> never_answer(Exchange& exchange) { co_await exchange.wait_for_hangup(); }

class HttpSharedThreadTest : public testing::Test {
 protected:
  HttpSharedThreadTest() {
    server_.route("/echo", echo);
    server_.route("/never", never_answer);
  }

  Request request(std::string_view path, std::string body = {}) const {
    Request made;
    made.method = body.empty() ? "GET" : "POST";
    made.url = server_.url(path);
    made.body = std::move(body);
    return made;
  }

  std::future<Result<Response>> send(Client& client, Request made) {
    return boost::asio::co_spawn(runtime_.make_strand(), client.send(std::move(made)), boost::asio::use_future);
  }

  static Result<Response> get_in_time(std::future<Result<Response>>& future) {
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the request never ended";
      std::abort();  // it still refers to the test's locals
    }
    return future.get();
  }

  runtime::Runtime runtime_{2, 1};
  test_server::Server server_;
};

ClientOptions stream_like() { return ClientOptions{.user_agent = "stream", .http1_only = true, .reuse_connections = false}; }

TEST_F(HttpSharedThreadTest, ManyClientsShareOneThreadAndKeepTheirOwnOptions) {
  ASSERT_TRUE(http_threads_end()) << "a client of an earlier test is still alive";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(i % 2 == 0 ? ClientOptions{.user_agent = fmt::format("client-{}", i)}
                                                          : stream_like()));
  }
  EXPECT_EQ(http_threads(), 1u);

  std::vector<std::future<Result<Response>>> replies;
  for (std::size_t i = 0; i < clients.size(); ++i) replies.push_back(send(*clients[i], request("/echo", fmt::format("from {}", i))));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto reply = get_in_time(replies[i]);
    ASSERT_TRUE(reply) << fmt::format("{:#}", reply.error());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, fmt::format("from {}", i));
  }
  // Each request went out with its own client's user agent.
  for (const auto& received : server_.requests()) {
    const std::size_t index = received.body.back() - '0';
    EXPECT_EQ(received.header("User-Agent"), index % 2 == 0 ? fmt::format("client-{}", index) : "stream") << index;
  }

  // A client that reuses no connection still opens one per request, on the shared thread too.
  const int before = server_.connections();
  for (int i = 0; i < 3; ++i) {
    auto reply_future = send(*clients[1], request("/echo"));
    auto reply = get_in_time(reply_future);
    ASSERT_TRUE(reply) << fmt::format("{:#}", reply.error());
  }
  EXPECT_EQ(server_.connections(), before + 3);
  EXPECT_EQ(http_threads(), 1u);

  clients.clear();
  EXPECT_TRUE(http_threads_end()) << "the last client stops the thread";
  // And the next one starts it again.
  Client again;
  EXPECT_EQ(http_threads(), 1u);
  auto reply_future = send(again, request("/echo", "again"));
  auto reply = get_in_time(reply_future);
  ASSERT_TRUE(reply) << fmt::format("{:#}", reply.error());
  EXPECT_EQ(reply->body, "again");
}

// Whichever client goes first, only its own transfers end (as cancelled), and the survivors keep
// working on the thread they share.
TEST_F(HttpSharedThreadTest, DestroyingClientsInAnyOrderEndsOnlyTheirOwnTransfers) {
  const std::vector<std::vector<int>> orders{{0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(fmt::format("order {}{}{}", order[0], order[1], order[2]));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(i == 2 ? stream_like() : ClientOptions{}));
    const std::size_t asked = server_.requests().size();
    std::vector<std::future<Result<Response>>> waiting;
    for (auto& client : clients) waiting.push_back(send(*client, request("/never")));
    ASSERT_TRUE(eventually([&] { return server_.requests().size() == asked + 3; }, kHangGuard));

    std::vector<bool> gone(3, false);
    for (const int index : order) {
      clients[index].reset();
      gone[index] = true;
      auto ended = get_in_time(waiting[index]);
      ASSERT_FALSE(ended);
      EXPECT_EQ(transport_error_kind(ended.error()), Kind::kCancelled);
      for (int other = 0; other < 3; ++other) {
        if (gone[other]) continue;
        EXPECT_EQ(waiting[other].wait_for(0s), std::future_status::timeout) << "client " << other << " lost its request";
        auto reply_future = send(*clients[other], request("/echo", "still here"));
        auto reply = get_in_time(reply_future);
        ASSERT_TRUE(reply) << fmt::format("{:#}", reply.error());
        EXPECT_EQ(reply->body, "still here");
      }
    }
    EXPECT_TRUE(http_threads_end());
  }
}

}  // namespace
}  // namespace platform::http
