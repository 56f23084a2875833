#pragma once
// Both update locations of the agent on one download server of the test's that
// stalls or trickles, publishing a newer version and its archive, and where the
// agent's update keeps its working files; for the owner's lifetime. Made after
// the AgentEnvironment, whose update locations it replaces.

#include "support/file_contents.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "update/download_server.hpp"
#include "update/working_folder.hpp"

#include <filesystem>
#include <string>

namespace tevrin::test {

class SlowUpdateHosts {
public:
    using Behaviour = qv::update::test::DownloadServer::Behaviour;

    explicit SlowUpdateHosts(Behaviour behaviour)
        : behaviour_(behaviour),
          server_(behaviour),
          locations_("TEVRIN_UPDATE_LOCATIONS", server_.location() + " " + server_.location()),
          trust_("SSL_CERT_FILE", qv::update::test::kTrustedIssuer),
          cache_("XDG_CACHE_HOME", folder_ / "cache") {
        qv::test::write_file(folder_ / "update.zip", "an archive that takes its time");
        server_.publish_version("1.14.2");
        server_.publish_archive("1.14.2", folder_ / "update.zip");
    }

    // Whether an update check is under way after the one at start-up: a second
    // connection after the start-up check's, and for a trickled archive its
    // second download, with the file it fills.
    bool later_check_under_way(int connections_before_start) const {
        if (server_.connections() < connections_before_start + 2) {
            return false;
        }
        if (behaviour_ != Behaviour::trickle_archives) {
            return true;
        }
        int archives = 0;
        for (const std::string& path : server_.requests()) {
            archives += path.ends_with(".zip") ? 1 : 0;
        }
        return archives >= 2 && std::filesystem::exists(archive());
    }

    int connections() const { return server_.connections(); }
    unsigned short port() const { return server_.port(); }

    // Where the update's download goes.
    std::filesystem::path archive() const {
        return std::filesystem::path(folder_ / "cache") / qv::update::kWorkingFolderName /
               "MoskelDemoUpdate.zip";
    }

private:
    Behaviour behaviour_;
    qv::test::ScratchDirectory folder_;
    qv::update::test::DownloadServer server_;
    qv::test::ScopedEnvironment locations_;
    qv::test::ScopedEnvironment trust_;
    qv::test::ScopedEnvironment cache_;
};

}  // namespace tevrin::test
