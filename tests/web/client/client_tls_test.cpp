// TLS of the client against openssl s_server: how the server is authenticated
// (certificate chain and name, or the caller's validator), the protocol version
// and suites offered, the server name sent, and a body that ends at the close.
#include "web/client/web_client.hpp"

#include "support/free_port.hpp"
#include "support/scoped_environment.hpp"
#include "web/client/client_failure.hpp"
#include "web/client/client_tls_cache.hpp"
#include "web/peers/peers.hpp"

#include <gtest/gtest.h>
#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::web {
namespace {

using test::failure_of;
using test::kTlsDir;

class RecordingValidator : public CertificateValidator {
public:
    explicit RecordingValidator(bool answer) : answer_(answer) {}
    bool validate(const unsigned char* digest) override {
        digests.emplace_back(reinterpret_cast<const char*>(digest), 32);
        return answer_;
    }
    std::vector<std::string> digests;

private:
    bool answer_;
};

class ClientTlsTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::find_program("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
    }

    // A GET of "/" on the server at `port` under the given host name.
    static std::string get(const std::string& host, unsigned short port,
                           const boost::shared_ptr<CertificateValidator>& validator,
                           std::string* body = nullptr) {
        const Uri server("https://" + host + ":" + std::to_string(port) + "/");
        WebClient client(ProxySetting(), server, false, limits());
        if (validator) {
            client.set_certificate_validator(validator);
        }
        std::ostringstream sink;
        const std::string failure = failure_of([&] { client.get(server, "", &sink); });
        if (body) {
            *body = sink.str();
        }
        return failure;
    }

    static TransportLimits limits() {
        TransportLimits limits;
        limits.step = std::chrono::seconds(5);
        return limits;
    }
};

TEST_F(ClientTlsTest, WithoutValidatorChainAndHostNameAreVerified) {
    const auto server = test::start_tls_server({"-www"});
    struct Case {
        const char* name;
        std::string trusted;
        std::string host;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"trusted issuer, matching name", "ca.pem", "localhost", "none"},
        {"unknown issuer", "other_ca.pem", "localhost", "connect_error"},
        {"name not in the certificate", "ca.pem", "127.0.0.1", "connect_error"},
        // Would resolve as "localhost" but is not the certificate's name: a host
        // that decodes to control bytes is refused before anything is sent.
        {"name with a NUL byte", "ca.pem", "localhost%00.elsewhere.test", "SyntaxError"},
    };
    for (const Case& c : cases) {
        const qv::test::ScopedEnvironment trust("SSL_CERT_FILE", kTlsDir + c.trusted);
        std::string body;
        EXPECT_EQ(get(c.host, server->port(), nullptr, &body), c.failure) << c.name;
        if (c.failure == "none") {
            // The status page has no length: it ends with the connection.
            EXPECT_NE(body.find("</HTML>"), std::string::npos) << body;
        }
    }
}

// Reading the system's bundle is costly; a connection that reaches no server
// (the update check without a network) must not pay for it.
TEST_F(ClientTlsTest, TrustedIssuersAreReadOnlyForAHandshake) {
    // A location of its own, so that the context is a new one.
    const qv::test::ScopedEnvironment trust("SSL_CERT_FILE", kTlsDir + "./ca.pem");
    const auto certificates_held = [] {
        const auto context = client_tls_context(ServerCheck::kChain);
        return sk_X509_OBJECT_num(
            X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->native_handle())));
    };
    EXPECT_EQ(get("localhost", qv::test::free_port(), nullptr), "connect_error");
    EXPECT_EQ(certificates_held(), 0);

    const auto server = test::start_tls_server({"-www"});
    EXPECT_EQ(get("localhost", server->port(), nullptr), "none");
    EXPECT_EQ(certificates_held(), 1);
}

TEST_F(ClientTlsTest, ValidatorJudgesTheServerKeyDigest) {
    const auto server = test::start_tls_server({"-www"});
    const std::string expected_hex =
        boost::algorithm::trim_copy(qv::test::read_file(kTlsDir + "server_key.sha256"));
    // The validator replaces the chain check: an address the certificate does
    // not name, from an issuer nobody trusts, is fine when the key is.
    const qv::test::ScopedEnvironment trust("SSL_CERT_FILE", kTlsDir + "other_ca.pem");
    auto validator = boost::make_shared<RecordingValidator>(true);
    EXPECT_EQ(get("127.0.0.1", server->port(), validator), "none");
    ASSERT_EQ(validator->digests.size(), 1u);
    EXPECT_EQ(boost::algorithm::hex_lower(validator->digests[0]), expected_hex);
}

// A new client for a server already met resumes the TLS session of the last
// one, and the validator still judges it: a resumed session is no way past the pin.
TEST_F(ClientTlsTest, SessionsAreResumedAndStillJudged) {
    const auto server = test::start_tls_server({"-www"});
    // The status page says how the session began: "New, TLSv1.2, ..." or "Reused, ...".
    const auto how_it_began = [&](const boost::shared_ptr<RecordingValidator>& validator,
                                  std::string& failure) {
        std::string body;
        failure = get("127.0.0.1", server->port(), validator, &body);
        return body.find("\nReused, ") != std::string::npos ? "reused"
               : body.find("\nNew, ") != std::string::npos  ? "new"
                                                            : "no page";
    };
    const auto accepting = boost::make_shared<RecordingValidator>(true);
    std::string failure;
    EXPECT_STREQ(how_it_began(accepting, failure), "new");
    EXPECT_STREQ(how_it_began(accepting, failure), "reused");
    EXPECT_EQ(failure, "none");
    ASSERT_EQ(accepting->digests.size(), 2u);
    EXPECT_EQ(accepting->digests[0], accepting->digests[1]);

    const auto rejecting = boost::make_shared<RecordingValidator>(false);
    how_it_began(rejecting, failure);
    EXPECT_EQ(failure, "connect_error");
    EXPECT_EQ(rejecting->digests.size(), 1u);
    // The rejected server's session is not offered again.
    EXPECT_STREQ(how_it_began(accepting, failure), "new");
}

// How many records of application data (content type 23) the server received,
// from the record headers that -msg prints.
std::size_t data_records_received(const std::string& server_output) {
    const std::string marker = "<<< TLS 1.2, RecordHeader [length 0005]\n    17 ";
    std::size_t count = 0;
    for (std::size_t at = server_output.find(marker); at != std::string::npos;
         at = server_output.find(marker, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ClientTlsTest, RejectedServerReceivesNothing) {
    const auto server = test::start_tls_server({"-www", "-msg"});
    auto rejecting = boost::make_shared<RecordingValidator>(false);
    EXPECT_EQ(get("localhost", server->port(), rejecting), "connect_error");
    EXPECT_EQ(rejecting->digests.size(), 1u);

    // A client that accepts the same server sends its request as one record,
    // and that is the only one the server ever received.
    EXPECT_EQ(get("localhost", server->port(), boost::make_shared<RecordingValidator>(true)),
              "none");
    EXPECT_EQ(data_records_received(server->output()), 1u) << server->output();
}

TEST_F(ClientTlsTest, OnlyTls12WithListedSuitesIsSpoken) {
    struct Case {
        std::vector<std::string> options;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "none"},
        {{"-tls1_2", "-cipher", "AES256-SHA"}, "none"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "connect_error"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, "connect_error"},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "connect_error"},
        {{"-tls1_3"}, "connect_error"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = c.options;
        options.push_back("-www");
        const auto server = test::start_tls_server(options);
        EXPECT_EQ(get("localhost", server->port(), boost::make_shared<RecordingValidator>(true)),
                  c.failure)
            << testing::PrintToString(c.options);
    }
}

// A TLS server in this process that answers one request and then ends the
// connection with its closing message, or cuts it without one.
class OneAnswerTlsServer {
public:
    OneAnswerTlsServer(std::string answer, bool close_notify)
        : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        context_.use_certificate_chain_file(kTlsDir + "server.pem");
        context_.use_private_key_file(kTlsDir + "server.key", boost::asio::ssl::context::pem);
        thread_ = std::thread([this, answer = std::move(answer), close_notify] {
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, context_);
            boost::system::error_code error;
            acceptor_.accept(stream.lowest_layer(), error);
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            std::string request;
            boost::asio::read_until(stream, boost::asio::dynamic_buffer(request), "\r\n\r\n",
                                    error);
            boost::asio::write(stream, boost::asio::buffer(answer), error);
            if (close_notify) {
                // Ours only: the client closes after reading it.
                SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
                stream.shutdown(error);
            }
            stream.lowest_layer().close(error);
        });
    }
    ~OneAnswerTlsServer() { thread_.join(); }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST_F(ClientTlsTest, BodyToTheCloseNeedsThePeersClosingMessage) {
    struct Case {
        const char* name;
        std::string answer;
        bool close_notify;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"to the close, closed properly", "HTTP/1.0 200 OK\r\n\r\nwhole", true, "none"},
        // Anyone on the path can end a TCP connection; only the peer can say
        // that the body is complete.
        {"to the close, cut", "HTTP/1.0 200 OK\r\n\r\nwhole", false, "read_error"},
        {"of known length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", false,
         "none"},
    };
    for (const Case& c : cases) {
        OneAnswerTlsServer server(c.answer, c.close_notify);
        std::string body;
        EXPECT_EQ(
            get("localhost", server.port(), boost::make_shared<RecordingValidator>(true), &body),
            c.failure)
            << c.name;
        if (c.failure == "none") {
            EXPECT_EQ(body, "whole") << c.name;
        }
    }
}

TEST_F(ClientTlsTest, ServerNameIsTheTargetHostNameAndNeverAnAddress) {
    // Each server refuses every server name but its own; a client that sends
    // none gives it nothing to refuse.
    struct Case {
        const char* server_name;
        std::string host;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"localhost", "localhost", "none"},
        {"elsewhere.test", "localhost", "connect_error"},
        {"elsewhere.test", "127.0.0.1", "none"},
    };
    for (const Case& c : cases) {
        const auto server = test::start_tls_server(
            {"-www", "-servername", c.server_name, "-servername_fatal", "-cert2",
             kTlsDir + "server.pem", "-key2", kTlsDir + "server.key"});
        EXPECT_EQ(get(c.host, server->port(), boost::make_shared<RecordingValidator>(true)),
                  c.failure)
            << c.server_name << " " << c.host;
    }
}

}  // namespace
}  // namespace qv::web
