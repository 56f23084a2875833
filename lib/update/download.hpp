#pragma once
// One file fetched from a download location.

#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri.hpp"

#include <filesystem>
#include <string>

namespace qv::update {

// One GET of `uri` through `proxy`, always over TLS, with the server's
// certificate chain and host name checked against the system's trusted
// certificates before the request is sent. Throws the web layer's errors, or
// DownloadError when the answer's status is not 200.
std::string download_text(const web::ProxySetting& proxy, const web::Uri& uri,
                          const std::string& user_agent);

// The same, with the body written to a new file at `file`, readable by its
// owner only. Throws when anything stands under that name already (a link is
// never followed). The file is removed again when the download fails.
void download_file(const web::ProxySetting& proxy, const web::Uri& uri,
                   const std::string& user_agent, const std::filesystem::path& file);

}  // namespace qv::update
