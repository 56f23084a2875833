/*
 * Tests resolve_before, which runs a NameResolver under a deadline and an optional stop token. The
 * first test covers the two ways a lookup can return. Endpoints must come back unchanged, and a
 * host_not_found system_error must come out as dns_error. The second test uses a resolver that
 * blocks on a shared future until the test releases it. It checks that the lookup is abandoned at
 * the deadline as connect_timeout, or on a stop from another thread as cancelled.
 */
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
        // A bare system_error would be named "system_error ..." by failure_of. Expecting
        // "dns_error" shows that resolve_before maps the resolver's host_not_found to its own
        // type.
        throw boost::system::system_error(boost::asio::error::host_not_found);
    };
    EXPECT_EQ(failure_of([&] { resolve_before(fails, "h", "443", Clock::now() + 30s); }),
              "dns_error");
}

// A lookup that never answers is left at the deadline, or at once when another
// thread asks for a stop.
TEST(ClientResolver, ResolverThatNeverAnswersIsLeftAtTheDeadlineOrAStop) {
    const struct {
        const char* name;
        std::chrono::milliseconds deadline;
        bool stop;
        const char* failure;
    } cases[] = {
        {"deadline", 200ms, false, "connect_timeout"},
        {"stop", 30s, true, "cancelled"},
    };
    for (const auto& c : cases) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The shared_future is captured by value, so the abandoned lookup keeps its shared state
        // alive after this iteration's promise is destroyed.
        const NameResolver stuck = [released](const std::string&, const std::string&) {
            released.wait();
            return Endpoints{};
        };
        std::stop_source stop;
        std::thread stopper([&] {
            if (c.stop) {
                std::this_thread::sleep_for(200ms);
                stop.request_stop();
            }
        });
        const auto start = Clock::now();
        EXPECT_EQ(failure_of([&] {
                      resolve_before(stuck, "h", "443", start + c.deadline, stop.get_token());
                  }),
                  c.failure)
            << c.name;
        const auto waited = Clock::now() - start;
        stopper.join();
        // Both cases should end near 200 ms. The deadline case ends through its 200 ms deadline.
        // The stop case ends through the stopper's 200 ms sleep, under a 30 s deadline. The 2 s
        // upper bound shows that neither case waited for the resolver itself.
        EXPECT_GE(waited, 200ms) << c.name;
        EXPECT_LT(waited, 2s) << c.name;
        // The abandoned lookup ends on its own thread, after its caller has gone.
        release.set_value();
    }
}

}  // namespace
}  // namespace qv::web
