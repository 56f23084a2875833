#pragma once
// Hands a "tevrin:" URI to the instance that is already running. The text after
// the scheme is the Base64 form of a path and query on the running instance's
// local server; the forwarder sends it there as a plain GET on the loopback
// address, marked as a link's call, and ignores the answer. The running
// instance carries a link's call out to its end whether or not the forwarder
// still waits for it, so the forwarder waits for the answer only as long as
// its client waits for a byte (10 s), then ends. A call the instance does not
// take up (it runs as many links' calls as it lets run) is ended without a
// reply: that the forwarder reports, for the person to be told.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tevrin {

// The URI scheme this program handles.
inline constexpr std::string_view kUriScheme = "tevrin";

class ProtocolUriForwarder {
public:
    struct Patience {
        // How long to keep trying while no port answers: the running instance may
        // still be starting and not yet listening.
        std::chrono::milliseconds total{5000};
        std::chrono::milliseconds pause{100};
    };

    // `ports` are the plain local server's candidate ports, in the order the
    // running instance tries them when it binds.
    explicit ProtocolUriForwarder(std::vector<unsigned short> ports);
    ProtocolUriForwarder(std::vector<unsigned short> ports, Patience patience);

    // parse, then send when it succeeded. Returns, in one line, why the
    // running instance did not take the call up; empty when it did, and when
    // nothing was sent or no port answered, which go untold.
    std::string forward(const std::string& argument);

    // Splits the argument at its first ":"; true when the scheme is exactly
    // "tevrin" and the decoded rest is a path, that is begins with "/". (Any other
    // text after "http://127.0.0.1:<port>" would change where the request goes:
    // "@host/x" turns the loopback address into user information.)
    bool parse(const std::string& argument);

    // Sends the GET to the first port that accepts a connection, trying the whole
    // list again after a pause until the patience runs out. Stops at the first
    // port reached, whatever happens after connecting, so the request is never
    // delivered twice. Returns the body received, if any; not_taken() says
    // whether the instance ended the exchange without taking the call up.
    std::string send();
    const std::string& not_taken() const { return not_taken_; }

    const std::string& scheme() const { return scheme_; }
    const std::string& path() const { return path_; }

private:
    std::vector<unsigned short> ports_;
    Patience patience_;
    std::string scheme_;
    std::string path_;
    std::string not_taken_;
};

}  // namespace tevrin
