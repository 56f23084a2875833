#pragma once
// The edition "MoskelDemo": its name and log files, the ports of its local
// servers, its data folders, its credential pieces, its embedded web resources
// and the locations it updates itself from.

#include "operations/setting.hpp"

#include <string>

namespace settings {

class ProductSetting : public config::Setting {
public:
    ProductSetting();

    // 14056, 16056, 17056, 18056, 21056, 25056, 27056, 30056, 35056, 42056.
    std::vector<std::uint16_t> plain_server_ports() const override;
    // The same ports, each one higher.
    std::vector<std::uint16_t> tls_server_ports() const override;

    // The product's folder under the local (or common) application data,
    // created with any missing parent (a fresh home has no ~/.local/share) and,
    // when new, private to the user.
    boost::filesystem::path user_data_path() const override;
    boost::filesystem::path common_data_path() const override;

    std::vector<unsigned char> credential_piece_a() const override;
    std::vector<unsigned char> credential_piece_b() const override;

    const unsigned char* speech_bubble_data() const override;
    int speech_bubble_size() const override;
    const char* settings_template_data() const override;
    int settings_template_size() const override;
    const unsigned char* logo_data() const override;
    int logo_size() const override;
    const unsigned char* favicon_data() const override;
    int favicon_size() const override;
    // The 89 characters of the page and two zero bytes: 91.
    const char* bad_request_page_data() const override;
    int bad_request_page_size() const override;

    // Names the two data folders.
    const std::string product_name;
};

// Where the edition's updates come from, for the self-update's setting.
struct UpdateLocations {
    std::string default_location;   // "//<content network host>:443/moskel"
    std::string fallback_location;  // "//<download host>:443/moskel"
    std::string control_file_path;  // "windows/update.json"
    std::string archive_path_pattern;
    std::string executable_name;
    std::string archive_name;
};

// The edition's locations. TEVRIN_UPDATE_LOCATIONS, when set, replaces the
// two locations with its two whitespace-separated "//host:port/path" (tests
// point them at loopback servers); a value of another shape, a location with a
// scheme or without a port included, throws qv::ParameterException.
UpdateLocations update_locations();

}  // namespace settings
