#pragma once
// Download locations for the update tests: the python server of peers/ serving
// a folder of its own over HTTPS on 127.0.0.1, with the test CA's certificate
// for "localhost" or with one that no trusted issuer signed, and the archives
// it publishes.

#include "support/file_contents.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"
#include "web/peers/peers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qv::update::test {

namespace fs = std::filesystem;

inline const std::string kUpdateTestDir = TEVRIN_SOURCE_DIR "/tests/update/";
// The issuer that SSL_CERT_FILE names in every update test.
inline const std::string kTrustedIssuer = qv::web::test::kTlsDir + "ca.pem";

// Writes an archive of `kind` (see data/make_update_archive.py) at `output`.
inline void make_archive(const fs::path& output, const std::string& kind, const std::string& name,
                         const std::string& path = {}) {
    const qv::test::PeerResult python =
        qv::test::run_peer({"python3", kUpdateTestDir + "data/make_update_archive.py",
                            output.string(), kind, name, path});
    ASSERT_EQ(python.exit_code, 0) << python.output;
}

class DownloadServer {
public:
    enum class Certificate { trusted, untrusted };
    // How it answers (see peers/update_server.py): as it should, never, a
    // byte every two seconds (every answer or only the archives' bodies), or
    // the control file only after two seconds.
    enum class Behaviour { serve, stall, trickle, trickle_archives, slow_control_file };

    // Serves the files below root() under the location's path "/moskel"; with
    // `status`, answers every request with it instead.
    explicit DownloadServer(Certificate certificate = Certificate::trusted, int status = 0)
        : DownloadServer(certificate, status, Behaviour::serve) {}
    explicit DownloadServer(Behaviour behaviour)
        : DownloadServer(Certificate::trusted, 0, behaviour) {}

    DownloadServer(Certificate certificate, int status, Behaviour behaviour) {
        fs::create_directories(root() / "windows");
        std::string certificate_file = qv::web::test::kTlsDir + "server.pem";
        std::string key_file = qv::web::test::kTlsDir + "server.key";
        if (certificate == Certificate::untrusted) {
            certificate_file = folder_ / "self.pem";
            key_file = folder_ / "self.key";
            const qv::test::PeerResult openssl = qv::test::run_peer(
                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_file,
                 "-out", certificate_file, "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost"});
            EXPECT_EQ(openssl.exit_code, 0) << openssl.output;
        }
        const unsigned short port = qv::test::free_port();
        std::vector<std::string> arguments{"python3",
                                           kUpdateTestDir + "peers/update_server.py",
                                           std::to_string(port),
                                           certificate_file,
                                           key_file,
                                           (folder_.path() / "site").string()};
        if (status != 0) {
            arguments.push_back(std::to_string(status));
        }
        switch (behaviour) {
            case Behaviour::serve:
                break;
            case Behaviour::stall:
                arguments.push_back("--stall");
                break;
            case Behaviour::trickle:
                arguments.push_back("--trickle");
                break;
            case Behaviour::trickle_archives:
                arguments.push_back("--trickle-archives");
                break;
            case Behaviour::slow_control_file:
                arguments.push_back("--slow-control");
                break;
        }
        peer_ = std::make_unique<qv::web::test::RunningPeer>(arguments, port);
    }

    // "//localhost:<port>/moskel": no scheme, as the edition's locations are.
    std::string location() const {
        return "//localhost:" + std::to_string(peer_->port()) + "/moskel";
    }
    fs::path root() const { return folder_.path() / "site" / "moskel"; }

    void publish_version(const std::string& version) const {
        publish_control_file("{\"version\":\"" + version + "\"}");
    }
    void publish_control_file(const std::string& text) const {
        qv::test::write_file(root() / "windows" / "update.json", text);
    }
    // The archive of version a.b.c under the edition's archive path.
    void publish_archive(const std::string& version, const fs::path& archive) const {
        const fs::path folder = root() / "windows" / version;
        fs::create_directories(folder);
        fs::copy_file(archive, folder / "MoskelDemoUpdate.zip",
                      fs::copy_options::overwrite_existing);
    }

    unsigned short port() const { return peer_->port(); }

    // The path of each request received, oldest first.
    std::vector<std::string> requests() const { return request_fields(false); }
    // The User-Agent of each request received.
    std::vector<std::string> user_agents() const { return request_fields(true); }
    // How many connections it has accepted, the probe that saw it listen included.
    int connections() const {
        std::istringstream output(peer_->output());
        int count = 0;
        for (std::string line; std::getline(output, line);) {
            count += line == "CONNECTION" ? 1 : 0;
        }
        return count;
    }

private:
    // From each "GET <path> <User-Agent>" line the server printed, the path or
    // the User-Agent.
    std::vector<std::string> request_fields(bool user_agent) const {
        std::vector<std::string> found;
        std::istringstream output(peer_->output());
        for (std::string line; std::getline(output, line);) {
            if (line.rfind("GET ", 0) != 0) {
                continue;
            }
            const std::size_t blank = line.find(' ', 4);
            found.push_back(user_agent ? line.substr(blank + 1) : line.substr(4, blank - 4));
        }
        return found;
    }

    qv::test::ScratchDirectory folder_;
    std::unique_ptr<qv::web::test::RunningPeer> peer_;
};

// A location on a loopback port where nothing listens.
inline std::string closed_location() {
    return "//localhost:" + std::to_string(qv::test::free_port()) + "/moskel";
}

}  // namespace qv::update::test
