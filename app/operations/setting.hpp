#pragma once
// What one edition of the product supplies: its name and log files, the
// candidate ports of its local servers, its data folders, the pieces of its
// service credential and the web resources of its settings page. Everything is
// compiled in; there is no configuration file. The host service and the entry
// depend on this interface only, never on the edition that implements it.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace config {

class Setting {
public:
    virtual ~Setting() = default;
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    // Ports the servers try in this order; 0 lets the system pick one.
    virtual std::vector<std::uint16_t> plain_server_ports() const = 0;
    virtual std::vector<std::uint16_t> tls_server_ports() const = 0;

    // The product's folder in the user's local application data and in the
    // machine's common application data, created with their parents when
    // missing. Throw qv::DirectoryNotFound when the base folder is unknown and
    // boost::filesystem::filesystem_error when the folder cannot be created.
    virtual boost::filesystem::path user_data_path() const = 0;
    virtual boost::filesystem::path common_data_path() const = 0;

    // Secret: combined into the API credential at run time only, never logged.
    virtual std::vector<unsigned char> credential_piece_a() const = 0;
    virtual std::vector<unsigned char> credential_piece_b() const = 0;

    // Embedded resources: read-only bytes that live as long as the process,
    // each followed by a zero byte that the size does not count (the
    // bad-request page counts its two).
    virtual const unsigned char* speech_bubble_data() const = 0;
    virtual int speech_bubble_size() const = 0;
    virtual const char* settings_template_data() const = 0;
    virtual int settings_template_size() const = 0;
    virtual const unsigned char* logo_data() const = 0;
    virtual int logo_size() const = 0;
    virtual const unsigned char* favicon_data() const = 0;
    virtual int favicon_size() const = 0;
    virtual const char* bad_request_page_data() const = 0;
    virtual int bad_request_page_size() const = 0;

    // Read directly by the entry.
    const std::string name;
    const std::string log_file_name;      // the name in lower case, then ".log"
    const std::string old_log_file_name;  // the name in lower case, then ".old.log"
    const std::int32_t log_size_limit;

protected:
    Setting(const std::string& product_name, std::int32_t log_size);
};

}  // namespace config
