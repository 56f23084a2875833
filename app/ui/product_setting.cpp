#include "ui/product_setting.hpp"

#include "client_api/service_values.hpp"
#include "core/exception.hpp"
#include "core/known_folders.hpp"
#include "ui/embedded_resources.hpp"
#include "web/uri/uri.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace settings {
namespace {

constexpr const char* kProductName = "MoskelDemo";
constexpr std::int32_t kLogSizeLimit = 500000;
constexpr std::uint16_t kPlainPorts[] = {14056, 16056, 17056, 18056, 21056,
                                         25056, 27056, 30056, 35056, 42056};
// The explicit zero byte and the literal's own make the 91 bytes the size has
// always been.
constexpr char kBadRequestPage[] =
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>\0";
static_assert(sizeof kBadRequestPage == 91);

// Each missing folder of the path, the XDG ones above the product's included,
// is made for its owner alone whatever the umask (which only takes bits away
// from mkdir's mode); folders that exist are left as they are.
boost::filesystem::path product_folder(const boost::filesystem::path& base,
                                       const std::string& product_name) {
    const std::filesystem::path folder = std::filesystem::path(base.string()) / product_name;
    std::filesystem::path partial;
    for (const auto& element : folder) {
        partial /= element;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        const int error = errno;
        std::error_code ignored;
        if (error == EEXIST && std::filesystem::is_directory(partial, ignored)) {
            continue;
        }
        const std::string why = error == EEXIST ? partial.string() + " is a file, not a folder"
                                                : partial.string() + ": " + std::strerror(error);
        throw std::runtime_error("cannot make the data folder " + folder.string() + " (" + why +
                                 ")");
    }
    return boost::filesystem::path(folder.string());
}

template <std::size_t N>
std::vector<unsigned char> bytes_of(const std::array<unsigned char, N>& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

ProductSetting::ProductSetting()
    : config::Setting(kProductName, kLogSizeLimit), product_name(kProductName) {}

std::vector<std::uint16_t> ProductSetting::plain_server_ports() const {
    return {std::begin(kPlainPorts), std::end(kPlainPorts)};
}

std::vector<std::uint16_t> ProductSetting::tls_server_ports() const {
    std::vector<std::uint16_t> ports = plain_server_ports();
    for (std::uint16_t& port : ports) {
        ++port;
    }
    return ports;
}

boost::filesystem::path ProductSetting::user_data_path() const {
    return product_folder(qv::local_app_data_path(), product_name);
}

boost::filesystem::path ProductSetting::common_data_path() const {
    return product_folder(qv::common_app_data_path(), product_name);
}

std::vector<unsigned char> ProductSetting::credential_piece_a() const {
    return bytes_of(qv::client_api::service::kCredentialPieceA);
}

std::vector<unsigned char> ProductSetting::credential_piece_b() const {
    return bytes_of(qv::client_api::service::kCredentialPieceB);
}

const unsigned char* ProductSetting::speech_bubble_data() const {
    return resources::kSpeechBubble.data;
}

int ProductSetting::speech_bubble_size() const {
    return resources::kSpeechBubble.size;
}

const char* ProductSetting::settings_template_data() const {
    return reinterpret_cast<const char*>(resources::kSettingsTemplate.data);
}

int ProductSetting::settings_template_size() const {
    return resources::kSettingsTemplate.size;
}

const unsigned char* ProductSetting::logo_data() const {
    return resources::kLogo.data;
}

int ProductSetting::logo_size() const {
    return resources::kLogo.size;
}

const unsigned char* ProductSetting::favicon_data() const {
    return resources::kFavicon.data;
}

int ProductSetting::favicon_size() const {
    return resources::kFavicon.size;
}

const char* ProductSetting::bad_request_page_data() const {
    return kBadRequestPage;
}

int ProductSetting::bad_request_page_size() const {
    return static_cast<int>(sizeof kBadRequestPage);
}

namespace {

// An address the update can ask, written as the edition's own are: no scheme
// (the update speaks TLS whatever one would say), a host and a port (without
// one, TLS would go to port 80; port 0 reaches nobody).
bool is_location(const std::string& location) {
    try {
        const qv::web::Uri uri(location);
        const std::string port = uri.port();
        return uri.scheme().empty() && !uri.host().empty() && !port.empty() &&
               port.find_first_not_of('0') != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

UpdateLocations update_locations() {
    UpdateLocations locations{
        std::string("//") + qv::client_api::service::kUpdateDefaultHost + ":443/moskel",
        std::string("//") + qv::client_api::service::kUpdateFallbackHost + ":443/moskel",
        "windows/update.json",
        "windows/%1%.%2%.%3%/MoskelDemoUpdate.zip",
        // The installed program's own file name: stage two copies the update
        // over the file of this name beside the old one.
        "moskeldemo",
        "MoskelDemoUpdate.zip",
    };
    if (const char* forced = std::getenv("TEVRIN_UPDATE_LOCATIONS")) {
        std::istringstream words(forced);
        std::string first;
        std::string second;
        std::string extra;
        if (!(words >> first >> second) || (words >> extra)) {
            QV_THROW(qv::ParameterException,
                     std::string("TEVRIN_UPDATE_LOCATIONS needs two locations "
                                 "(\"//host:port/path\" each, separated by a blank), not \"") +
                         forced + "\"");
        }
        for (const std::string* location : {&first, &second}) {
            if (!is_location(*location)) {
                QV_THROW(qv::ParameterException, "TEVRIN_UPDATE_LOCATIONS: \"" + *location +
                                                     "\" is not a location \"//host:port/path\"");
            }
        }
        locations.default_location = first;
        locations.fallback_location = second;
    }
    return locations;
}

}  // namespace settings
