#pragma once
// The host service of the edition, running for one test: its data folders in
// a scratch folder, its servers on ports the system picks, no proxy from the
// machine's settings, and plain HTTP and HTTPS requests to it.

#include "host/host_service.hpp"
#include "support/agent_data_environment.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"
#include "ui/product_setting.hpp"
#include "web/server/loopback_client.hpp"

#include <boost/make_shared.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tevrin::test {

// The edition with ports the system picks, so tests never meet a running agent.
class TestProductSetting : public settings::ProductSetting {
public:
    std::vector<std::uint16_t> plain_server_ports() const override { return {0}; }
    std::vector<std::uint16_t> tls_server_ports() const override { return {0}; }
};

// Where the host keeps its data, and an empty proxy configuration.
class HostEnvironment {
public:
    const qv::test::ScratchDirectory& folder() const { return folder_; }

private:
    qv::test::ScratchDirectory folder_;
    qv::test::AgentDataEnvironment data_{folder_.path()};
};

struct HttpAnswer {
    std::string raw;  // everything the server sent; empty when it sent nothing
    std::string head() const { return raw.substr(0, raw.find("\r\n\r\n") + 4); }
    std::string body() const {
        const std::size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : raw.substr(end + 4);
    }
};

class RunningHost {
public:
    explicit RunningHost(std::chrono::milliseconds wait_limit = std::chrono::minutes(10))
        : host_("1.14.1", boost::make_shared<TestProductSetting>()) {
        host_.set_user_wait_limit(wait_limit);
        host_.start();
    }
    ~RunningHost() {
        host_.stop();
        host_.join();
    }
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;

    host::HostService& host() { return host_; }
    std::string token() { return host_.instance().url_token(); }

    // One request on the plain server, as raw bytes both ways.
    HttpAnswer send(const std::string& request) {
        qv::web::test::LoopbackClient client(host_.plain_port());
        return {client.exchange(request)};
    }
    HttpAnswer get(const std::string& target) {
        return send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    HttpAnswer post(const std::string& target, const std::string& form) {
        return send("POST " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    // The same over TLS, through curl trusting only the test root.
    HttpAnswer get_tls(const std::string& target) {
        const auto run =
            qv::test::run_peer({"curl", "-s", "-S", "-i", "--max-time", "20", "--cacert",
                                std::string(TEVRIN_SOURCE_DIR) + "/resources/tls/root-ca.pem",
                                "https://127.0.0.1:" + std::to_string(host_.tls_port()) + target});
        return {run.output};
    }

private:
    host::HostService host_;
};

}  // namespace tevrin::test
