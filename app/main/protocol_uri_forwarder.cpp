#include "main/protocol_uri_forwarder.hpp"

#include "core/encoding.hpp"
#include "host/host_request_handler.hpp"
#include "web/client/output_string_stream.hpp"
#include "web/client/web_client.hpp"
#include "web/errors.hpp"
#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri.hpp"

#include <boost/exception/get_error_info.hpp>

#include <thread>
#include <utility>

namespace tevrin {
namespace {

const char* const kSeparator = ":";
const char* const kUrlPrefix = "http://127.0.0.1:";

// Loopback either accepts or refuses at once; a time-out here means something
// swallows the connection attempt, and the next port is worth more.
const qv::web::TransportLimits kLimits{std::chrono::seconds(2), std::chrono::seconds(2),
                                       std::chrono::seconds(10)};

enum class Attempt { not_listening, reached, not_taken, unusable };

Attempt get(unsigned short port, const std::string& path, qv::web::OutputStringStream& sink) {
    const std::string port_text = std::to_string(port);
    qv::web::Uri target;
    try {
        target = qv::web::Uri(kUrlPrefix + port_text + path);
    } catch (...) {
        return Attempt::unusable;
    }
    if (target.host() != "127.0.0.1" || target.port() != port_text) {
        return Attempt::unusable;
    }
    try {
        qv::web::WebClient client(qv::web::ProxySetting(), target, false, kLimits);
        // The call goes on once this process has gone: the wait below is only
        // for an answer that comes soon.
        client.get(target, "", &sink, {{host::kLinkCallHeader, "1"}});
        return Attempt::reached;
    } catch (const qv::web::connect_error&) {
        return Attempt::not_listening;
    } catch (const qv::web::connect_timeout&) {
        return Attempt::not_listening;
    } catch (const qv::web::read_error& failure) {
        // The instance ends the exchange without a byte only when it did not
        // take the call up (no room for it, or it is ending); a call it runs
        // is answered, or outlasts the wait.
        const bool* started = boost::get_error_info<qv::web::ReplyStarted>(failure);
        return started != nullptr && !*started ? Attempt::not_taken : Attempt::reached;
    } catch (...) {
        // Connected, then failed or timed out: the request may have been taken.
        return Attempt::reached;
    }
}

}  // namespace

ProtocolUriForwarder::ProtocolUriForwarder(std::vector<unsigned short> ports)
    : ProtocolUriForwarder(std::move(ports), Patience{}) {}

ProtocolUriForwarder::ProtocolUriForwarder(std::vector<unsigned short> ports, Patience patience)
    : ports_(std::move(ports)), patience_(patience) {}

std::string ProtocolUriForwarder::forward(const std::string& argument) {
    if (parse(argument)) {
        send();
    }
    return not_taken_;
}

bool ProtocolUriForwarder::parse(const std::string& argument) {
    const std::size_t separator = argument.find(kSeparator);
    if (separator == std::string::npos) {
        return false;
    }
    scheme_ = argument.substr(0, separator);
    if (scheme_ != kUriScheme) {
        return false;
    }
    path_ = qv::base64_decode(argument.substr(separator + 1));
    return !path_.empty() && path_.front() == '/';
}

std::string ProtocolUriForwarder::send() {
    not_taken_.clear();
    qv::web::OutputStringStream sink;
    if (path_.empty() || path_.front() != '/') {
        return {};
    }
    const auto give_up = std::chrono::steady_clock::now() + patience_.total;
    for (;;) {
        for (unsigned short port : ports_) {
            switch (get(port, path_, sink)) {
                case Attempt::not_listening:
                    continue;
                case Attempt::reached:
                    return sink.str();
                case Attempt::not_taken:
                    not_taken_ = "the agent on 127.0.0.1:" + std::to_string(port) +
                                 " ended the exchange without taking the call up (it runs as "
                                 "many links' calls as it lets run, or is ending)";
                    return sink.str();
                case Attempt::unusable:
                    return {};
            }
        }
        if (std::chrono::steady_clock::now() + patience_.pause > give_up) {
            return sink.str();
        }
        std::this_thread::sleep_for(patience_.pause);
    }
}

}  // namespace tevrin
