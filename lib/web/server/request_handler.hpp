#pragma once
// What a local server calls for every complete request it reads.

#include "web/http/http_request.hpp"
#include "web/server/web_reply.hpp"

#include <boost/core/noncopyable.hpp>

#include <exception>
#include <memory>
#include <stop_token>
#include <string>

namespace qv::web {

// The answer to a request that its handler gives later, from any thread.
// Copies share one answer: the first answer() or fail() counts, later ones do
// nothing. When the last copy goes without either, the connection ends
// without a reply, as after fail().
class LaterReply {
public:
    // What the server puts behind the handle.
    class Target {
    public:
        virtual ~Target() = default;
        virtual void answer(WebReply reply) = 0;
        virtual void fail(std::exception_ptr error) = 0;
        // Requested once nobody can receive the answer any more.
        virtual std::stop_token abandoned() const = 0;
    };

    explicit LaterReply(std::shared_ptr<Target> target) : target_(std::move(target)) {}

    // Sends `reply` (its content and Uri; the server adds the headers).
    void answer(WebReply reply) const { target_->answer(std::move(reply)); }
    // Ends the connection without a reply; the server logs `error`.
    void fail(std::exception_ptr error) const { target_->fail(std::move(error)); }
    // Requested once the answer can no longer reach its page: the peer closed or
    // reset the connection, or the server ended it (made room at its cap, ended
    // a failed connection, stopped). The work for it stops then; an answer given
    // after is dropped without a word. A half-close is the peer leaving too:
    // browsers never send one while they wait, and a page that gives up closes.
    // For an answer deferred with ReplyChannel::defer_beyond_peer() only the
    // server's own end of the connection counts. Stop callbacks run on the
    // server's I/O thread, or on the thread that destroys a server never run,
    // and must not wait.
    std::stop_token abandoned() const { return target_->abandoned(); }

private:
    std::shared_ptr<Target> target_;
};

// Offered to the handler with each request.
class ReplyChannel {
public:
    // Leaves the reply to the returned handle instead of the reply filled by
    // the call: the server goes on serving others on its thread, and the
    // connection waits for the answer without a time limit of its own (the
    // handler bounds its work) while it counts against the connection cap.
    // Meanwhile the server watches the peer: bytes it sends are dropped, and
    // its leaving requests the handle's abandoned().
    virtual LaterReply defer() = 0;
    // Whether defer() is still welcome: false once the server has as many
    // answers outstanding as it lets wait (ServerLimits::deferred), so that
    // requests answered at once always find room, or once the request's share
    // holds as many of them as one share may (ServerLimits::deferred_per_share).
    // The handler then answers at once. A connection deferred all the same may
    // be ended to make room at the connection cap, like one that waits for its
    // request.
    virtual bool may_defer() const = 0;

    // Which bound keeps defer() from being welcome, for the handler to say.
    // kBeyondPeerFull: as many answers deferred beyond their peer run on with
    // their peer gone as the server lets (ServerLimits::beyond_peer).
    enum class Room { kFree, kServerFull, kShareFull, kBeyondPeerFull };
    virtual Room room_to_defer() const { return may_defer() ? Room::kFree : Room::kServerFull; }

    // The share of the server's places that the request counts in, for
    // room_to_defer() and the defer that follows: the site of the page that
    // sent it (site_of_caller of its Origin and Referer) unless the handler
    // names another here, for requests it knows to come from elsewhere.
    virtual void count_in_share(std::string share) { static_cast<void>(share); }

    // As defer(), for work that is to run to its end although the peer leaves:
    // the request of a program that hands it over and does not wait for the
    // outcome. The peer's leaving closes the connection but abandons nothing.
    // While the peer stays, the connection holds its place among the answers
    // that wait, as any; once the peer has gone it holds one of the few places
    // of work whose peer has gone (ServerLimits::beyond_peer), apart from
    // those of callers that wait, or keeps its own when they are all taken,
    // until the answer comes (and is then dropped) or the server ends it. So
    // such work is bounded in number as the rest, and in time by the handler.
    virtual LaterReply defer_beyond_peer() { return defer(); }
    // room_to_defer() for defer_beyond_peer(): none while the places of work
    // whose peer has gone are all taken, as the next such work would find
    // none when its peer goes.
    virtual Room room_to_defer_beyond_peer() const { return room_to_defer(); }

protected:
    virtual ~ReplyChannel() = default;
};

class HttpRequestHandler : private boost::noncopyable {
public:
    virtual ~HttpRequestHandler() = default;

    // Fills `reply` (content and the request's Uri). The result is not used by
    // the server.
    virtual bool handle_request(const HttpRequest& request, WebReply& reply) = 0;

    // Asked on the server's I/O thread once the head of `head` is read (its
    // content still empty): whether its body is stored for the handler, up to
    // the parser's limit. Otherwise the body is read and dropped, and the
    // request reaches the handler with an empty content; most requests carry
    // none worth a megabyte of memory per connection.
    virtual bool reads_body(const HttpRequest& head) const {
        static_cast<void>(head);
        return false;
    }

    // Answers `request`: at once by filling `reply`, or later through
    // `channel.defer()`. Called on the server's I/O thread, so it must never
    // wait: work that can wait (for a peer, for the user) defers and runs
    // elsewhere, with a copy of what it needs of the request, which is gone
    // once this call returns. Handlers shared by several servers are called
    // from each of their threads. The default answers at once through
    // handle_request.
    virtual void start_request(const HttpRequest& request, WebReply& reply, ReplyChannel& channel) {
        static_cast<void>(channel);
        handle_request(request, reply);
    }
};

}  // namespace qv::web
