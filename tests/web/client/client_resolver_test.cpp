#include "web/client/client_resolver.hpp"

#include "web/client/client_failure.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

namespace qv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::failure_of;

TEST(ClientResolver, AnswerFailureAndSilenceEachEndTheirOwnWay) {
    const Endpoints loopback{{boost::asio::ip::make_address("127.0.0.1"), 443}};
    const NameResolver answers = [&](const std::string&, const std::string&) { return loopback; };
    EXPECT_EQ(resolve_before(answers, "h", "443", Clock::now() + 30s), loopback);

    const NameResolver fails = [](const std::string&, const std::string&) -> Endpoints {
        throw boost::system::system_error(boost::asio::error::host_not_found);
    };
    EXPECT_EQ(failure_of([&] { resolve_before(fails, "h", "443", Clock::now() + 30s); }),
              "dns_error");
}

TEST(ClientResolver, ResolverThatNeverAnswersIsLeftAtTheDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const NameResolver stuck = [released](const std::string&, const std::string&) {
        released.wait();
        return Endpoints{};
    };
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] { resolve_before(stuck, "h", "443", start + 200ms); }),
              "connect_timeout");
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    // The abandoned lookup ends on its own thread, after its caller has gone.
    release.set_value();
}

TEST(ClientResolver, StopFromAnotherThreadLeavesTheResolverAtOnce) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const NameResolver stuck = [released](const std::string&, const std::string&) {
        released.wait();
        return Endpoints{};
    };
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] { resolve_before(stuck, "h", "443", start + 30s, stop.get_token()); }),
              "cancelled");
    const auto waited = Clock::now() - start;
    stopper.join();
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    release.set_value();
}

}  // namespace
}  // namespace qv::web
