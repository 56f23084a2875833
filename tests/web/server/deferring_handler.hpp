#pragma once
// A request handler that answers some requests later, when the test says so,
// and tells what became of the work of each.

#include "web/server/request_handler.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qv::web::test {

// Answers "/later..." later, when the test says so, or at once with "refused"
// when the server lets no more answers wait (unless told to defer beyond the
// bound all the same); "/later/lasting..." is work that goes on when its peer
// leaves; a "Share" header names the share the request counts in; "/drop" is deferred and then
// forgotten; anything else at once with its path.
class DeferringHandler : public HttpRequestHandler {
public:
    enum class Bound { kRespected, kIgnored };

    explicit DeferringHandler(Bound bound = Bound::kRespected) : bound_(bound) {}

    bool handle_request(const HttpRequest& request, WebReply& reply) override {
        reply.set_uri(request.uri());
        reply.set_content(SharedBuffer(request.uri().path()));
        return true;
    }

    void start_request(const HttpRequest& request, WebReply& reply,
                       ReplyChannel& channel) override {
        const std::string path = request.uri().path();
        if (path == "/drop") {
            channel.defer();
            return;
        }
        if (path.rfind("/later", 0) != 0) {
            handle_request(request, reply);
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto share = request.get_header("Share")) {
            channel.count_in_share(*share);
        }
        const bool lasting = path.rfind("/later/lasting", 0) == 0;
        const ReplyChannel::Room room =
            lasting ? channel.room_to_defer_beyond_peer() : channel.room_to_defer();
        if (bound_ == Bound::kRespected && room != ReplyChannel::Room::kFree) {
            ++refused_;
            refused_rooms_.push_back(room);
            reply.set_uri(request.uri());
            reply.set_content(SharedBuffer(std::string("refused")));
            return;
        }
        pending_.push_back(
            {request.uri(), lasting ? channel.defer_beyond_peer() : channel.defer()});
        abandoned_.push_back(pending_.back().later.abandoned());
    }

    std::size_t pending() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    std::size_t refused() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }
    // Which bound refused each request refused, in their order.
    std::vector<ReplyChannel::Room> refused_rooms() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return refused_rooms_;
    }
    // Waits until `count` requests wait for their answer; false after 10 s.
    bool wait_for_pending(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pending() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Whether the work of the `n`-th deferred request (from 0, in the order
    // they came) was abandoned.
    bool abandoned(std::size_t n) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return abandoned_.at(n).stop_requested();
    }

    // Answers the oldest waiting request, from a thread of its own, with
    // `content`, or makes it fail.
    void answer_oldest(const std::string& content) {
        const Pending oldest = take_oldest();
        std::thread([oldest, content] {
            WebReply reply;
            reply.set_uri(oldest.uri);
            reply.set_content(SharedBuffer(content));
            oldest.later.answer(reply);
        }).join();
    }
    void fail_oldest() {
        take_oldest().later.fail(std::make_exception_ptr(std::runtime_error("work failed")));
    }

private:
    struct Pending {
        Uri uri;
        LaterReply later;
    };
    Pending take_oldest() {
        const std::lock_guard<std::mutex> lock(mutex_);
        Pending oldest = pending_.front();
        pending_.erase(pending_.begin());
        return oldest;
    }

    const Bound bound_;
    std::mutex mutex_;
    std::vector<Pending> pending_;
    std::vector<std::stop_token> abandoned_;
    std::size_t refused_ = 0;
    std::vector<ReplyChannel::Room> refused_rooms_;
};

}  // namespace qv::web::test
