#pragma once
// One file fetched from a download location.

#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri.hpp"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

namespace qv::update {

// What bounds the downloads of one update check, wherever on its way they are
// made (the control file, stage one's archive): none runs past `deadline`, and
// a stop requested through `stop`, from any thread, ends the one in progress
// at once with qv::web::cancelled (a file it was writing is removed). In force
// on the thread that makes it, for as long as it lives; nested, the innermost.
class DownloadBounds {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    DownloadBounds(Deadline deadline, std::stop_token stop);
    ~DownloadBounds();
    DownloadBounds(const DownloadBounds&) = delete;
    DownloadBounds& operator=(const DownloadBounds&) = delete;

    // The bounds in force on the calling thread; none when nothing was made.
    static const DownloadBounds* current();

    Deadline deadline() const { return deadline_; }
    const std::stop_token& stop() const { return stop_; }

private:
    Deadline deadline_;
    std::stop_token stop_;
    const DownloadBounds* outer_;
};

// One GET of `uri` through `proxy`, always over TLS, with the server's
// certificate chain and host name checked against the system's trusted
// certificates before the request is sent, within the thread's DownloadBounds.
// Throws the web layer's errors (qv::web::timeout when no time is left), or
// DownloadError when the answer's status is not 200.
std::string download_text(const web::ProxySetting& proxy, const web::Uri& uri,
                          const std::string& user_agent);

// The same, with the body written to a new file at `file`, readable by its
// owner only. Throws when anything stands under that name already (a link is
// never followed). The file is removed again when the download fails.
void download_file(const web::ProxySetting& proxy, const web::Uri& uri,
                   const std::string& user_agent, const std::filesystem::path& file);

}  // namespace qv::update
