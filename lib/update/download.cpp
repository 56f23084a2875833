#include "update/download.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "platform/system/private_folder.hpp"
#include "update/errors.hpp"
#include "update/working_folder.hpp"
#include "web/client/web_client.hpp"
#include "web/errors.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>
#include <streambuf>
#include <system_error>

namespace qv::update {
namespace {

// An output buffer that writes to a descriptor it owns. A failed write makes
// the stream bad; the caller looks at the stream after the download.
class FileSink : public std::streambuf {
public:
    explicit FileSink(platform::UniqueFd file) : file_(std::move(file)) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    // Writes what is buffered and closes the file; false when anything failed.
    bool close() {
        const bool written = sync() == 0;
        return ::close(file_.release()) == 0 && written;
    }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override {
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        if (!platform::write_all(file_.get(), pbase(), size)) {
            return -1;
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return 0;
    }

private:
    platform::UniqueFd file_;
    std::array<char, 64 * 1024> buffer_;
};

// Removes the file unless the download that fills it succeeded.
class PartialFile {
public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

thread_local const DownloadBounds* current_bounds = nullptr;

void get(const web::ProxySetting& proxy, const web::Uri& uri, const std::string& user_agent,
         std::ostream& sink, web::TransportLimits limits = {}) {
    std::stop_token stop;
    if (const DownloadBounds* bounds = DownloadBounds::current()) {
        stop = bounds->stop();
        if (stop.stop_requested()) {
            QV_THROW_OBJECT(web::failure_at(web::cancelled(), "download", uri.text()), "given up");
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            bounds->deadline() - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            QV_THROW_OBJECT(web::failure_at(web::timeout(), "download", uri.text()),
                            "no time left for the update check");
        }
        limits.exchange = std::min(limits.exchange, left);
    }
    // Forced TLS: an update is only taken from a server that proved its name.
    web::WebClient client(proxy, uri, true, limits, std::move(stop));
    client.get(uri, user_agent, &sink);
    const int status = client.get_response()->status_code();
    if (status != 200) {
        QV_THROW(DownloadError, qv::FormatString("HTTP status %s", status) + " from " + uri.text());
    }
}

}  // namespace

DownloadBounds::DownloadBounds(Deadline deadline, std::stop_token stop)
    : deadline_(deadline), stop_(std::move(stop)), outer_(current_bounds) {
    current_bounds = this;
}

DownloadBounds::~DownloadBounds() {
    current_bounds = outer_;
}

const DownloadBounds* DownloadBounds::current() {
    return current_bounds;
}

std::string download_text(const web::ProxySetting& proxy, const web::Uri& uri,
                          const std::string& user_agent) {
    std::ostringstream body;
    get(proxy, uri, user_agent, body);
    return body.str();
}

void download_file(const web::ProxySetting& proxy, const web::Uri& uri,
                   const std::string& user_agent, const std::filesystem::path& file) {
    FileSink buffer(platform::create_new_file(file));
    PartialFile partial(file);
    std::ostream sink(&buffer);
    // An archive is far larger than the web client's default cap, which suits
    // the control file; its download is bounded by what unpacking would take,
    // and may take a slow link its time (a stalled one still ends at the
    // client's limit on each read).
    web::TransportLimits limits;
    limits.response_body = kUnpackedByteLimit;
    limits.exchange = std::chrono::minutes(30);
    get(proxy, uri, user_agent, sink, limits);
    if (!sink || !buffer.close()) {
        QV_THROW_WITH(DownloadError, qv::ErrorMessage("Could not write the download"),
                      qv::ErrorFile(file.string()));
    }
    partial.keep();
}

}  // namespace qv::update
