#include <gtest/gtest.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/workers.h"

namespace echovane::server {
namespace {

using asio::ip::udp;

TEST(ServerWorkers, DefaultIsAQuarterOfTheProcessorsAndNoMoreThanTheSessions) {
  struct Case {
    std::size_t processors, sessions, expected;
  };
  const Case cases[] = {
      {1, 32, 1},  {2, 32, 1},  {4, 32, 1},   {5, 32, 2},    {8, 32, 2},
      {15, 32, 4}, {16, 32, 4}, {64, 32, 16}, {256, 32, 32},  // never more workers than sessions
      {15, 1, 1},  {15, 3, 3},                                // one session, one worker
      {0, 32, 1},  {15, 0, 1},                                // a count of nothing still runs one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "processors " << c.processors << " sessions " << c.sessions);
    EXPECT_EQ(default_workers(c.processors, c.sessions), c.expected);
  }
}

TEST(ServerWorkers, RequestedCountIsTakenUpToTheProcessorsAndRefusedBeyond) {
  struct Case {
    std::optional<std::uint32_t> requested;
    std::size_t processors;
    std::optional<std::size_t> expected;  // nothing: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, 15, 4, ""},
      {1, 15, 1, ""},
      {15, 15, 15, ""},  // every processor, more than the default's share
      {40, 64, 40, ""},  // more workers than sessions is the operator's choice
      {16, 15, std::nullopt, "--workers 16 is more than the 15 processors this process may run on"},
      {3, 2, std::nullopt, "--workers 3 is more than the 2 processors this process may run on"},
      {0, 15, std::nullopt, "--workers must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << (c.requested ? std::to_string(*c.requested) : "none")
                                    << " processors " << c.processors);
    const auto got = worker_count(c.requested, c.processors, 32);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

// Receives `count` datagrams on `sock`, noting the thread that handled each.
asio::awaitable<void> note_receiving_threads(udp::socket sock, int count,
                                             std::promise<std::vector<std::thread::id>> done) {
  std::vector<std::thread::id> threads;
  std::array<char, 64> buf{};
  for (int i = 0; i < count; ++i) {
    co_await sock.async_receive(asio::buffer(buf), asio::use_awaitable);
    threads.push_back(std::this_thread::get_id());
  }
  done.set_value(std::move(threads));
}

// The session counters have a single writer because a socket is registered with one worker's
// context and that context is run by one thread for its whole life; the sockets of a server
// are spread over the workers it kept, round-robin.
TEST(ServerWorkers, ASocketIsHandledByOneWorkerThreadForItsLife) {
  runtime::Runtime rt(4);
  rt.keep_workers(2);
  ASSERT_EQ(rt.worker_count(), 2u);
  constexpr int kSockets = 4;
  constexpr int kDatagrams = 50;
  std::vector<udp::endpoint> endpoints;
  std::vector<std::future<std::vector<std::thread::id>>> results;
  for (int s = 0; s < kSockets; ++s) {
    asio::io_context& worker = rt.next_worker();
    udp::socket sock(worker, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoints.push_back(sock.local_endpoint());
    std::promise<std::vector<std::thread::id>> done;
    results.push_back(done.get_future());
    asio::co_spawn(worker, note_receiving_threads(std::move(sock), kDatagrams, std::move(done)),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  asio::io_context here;
  udp::socket sender(here, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const char byte = 'x';
  // One at a time over the sockets, so each socket's receives are spread over the whole run.
  for (int i = 0; i < kDatagrams; ++i) {
    for (const auto& ep : endpoints) sender.send_to(asio::buffer(&byte, 1), ep);
    std::this_thread::yield();
  }
  std::vector<std::thread::id> owner;
  for (int s = 0; s < kSockets; ++s) {
    SCOPED_TRACE(testing::Message() << "socket " << s);
    ASSERT_EQ(results[s].wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a socket placed on a worker that was not kept never receives";
    const auto threads = results[s].get();
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(kDatagrams));
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    owner.push_back(threads.front());
  }
  // Round-robin over the two kept workers: sockets 0 and 2 share one thread, 1 and 3 the other.
  EXPECT_EQ(owner[0], owner[2]);
  EXPECT_EQ(owner[1], owner[3]);
  EXPECT_NE(owner[0], owner[1]);
}

}  // namespace
}  // namespace echovane::server
