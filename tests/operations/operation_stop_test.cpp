// An operation whose call stops while its exchange with the service is under
// way: the exchange is cut at once, the operation fails, and one line says
// which exchange was cut, where, and why.
#include "client_api/simulator_log.hpp"
#include "operations/call.hpp"
#include "operations/configured_context.hpp"
#include "operations/session_operations.hpp"
#include "simulator/auth_service.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <thread>

namespace tevrin {
namespace {

using namespace std::chrono_literals;

// Counts the captured lines that contain the text anywhere, so a line with two matches counts
// once. The test compares counts taken before and after a run.
std::size_t log_lines_with(const std::string& text) {
    std::size_t found = 0;
    for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
        found += line.find(text) != std::string::npos ? 1U : 0U;
    }
    return found;
}

// Runs twice, stopping the exchange once through the call's own stop source and once through the
// context's stop_operations, and expects the same cut either way except for the reason given.
TEST(OperationStop, AnExchangeCutByItsPageOrByTheEndSaysWhichAndWhy) {
    // Added before any thread of the operation logs.
    qv::test::CapturedLog::instance();
    qv::test::AuthServiceSimulator simulator;
    qv::test::ScratchDirectory folder;
    for (const bool page : {true, false}) {
        SCOPED_TRACE(page ? "page gone" : "program ending");
        const auto context =
            test::make_configured_context(folder.path() / (page ? "page" : "program"));
        // The handshake's reply keeps the exchange waiting.
        simulator.plan(R"([{"delay": 3}])");
        // The requests logged before this round. The stopper waits until one more arrives, the
        // handshake, before it stops anything.
        const std::size_t heard = qv::test::parse_simulator_log(simulator.log()).size();
        const std::size_t failures = log_lines_with("Operation failed");
        std::stop_source page_gone;
        // The call watches two tokens, the page's and the context's, and a stop on either is
        // expected to end the exchange.
        Call call(page_gone.get_token(), context->stop_token());
        const auto operation =
            AssociateOperation::create(context, qv::web::Uri(simulator.base_uri()), "c-1", "s-1");
        std::thread stopper([&] {
            qv::test::eventually(
                [&] { return qv::test::parse_simulator_log(simulator.log()).size() > heard; }, 5s);
            if (page) {
                page_gone.request_stop();
            } else {
                context->stop_operations();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        operation->execute(call);
        const auto took = std::chrono::steady_clock::now() - start;
        // Joined before the checks, so the stop has been requested by then.
        stopper.join();

        // The planned reply is held back 3 s, so finishing under 2 s shows that the exchange was
        // cut instead of waiting for the reply.
        EXPECT_LT(took, 2s);
        EXPECT_EQ(operation->result(), kResultFailure);
        EXPECT_EQ(
            log_lines_with("Exchange with 127.0.0.1:" + std::to_string(simulator.port()) +
                           " (POST /clientapi/5/associate) cut during its request 1 after it went "
                           "out in part or whole, before any reply (the service may have "
                           "applied it): " +
                           (page ? "its page has gone" : "the program is ending")),
            1u);
        // The cut is reported only by the exchange line, with no extra "Operation failed" line.
        EXPECT_EQ(log_lines_with("Operation failed"), failures);
    }
}

}  // namespace
}  // namespace tevrin
