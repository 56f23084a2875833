/*
 * Checks the product edition's fixed settings: names, log file names and size limit, server ports,
 * and credential pieces that match the service's own constants. It also checks the per-user and
 * common data folders, which are built under bases taken from environment variables. The embedded
 * resources must have the expected image headers, icon directory, template markers and error page.
 * The update locations must come from the edition or from a strict environment override. Images
 * are checked by reading their PNG headers directly.
 */
#include "ui/product_setting.hpp"

#include "client_api/service_values.hpp"
#include "core/exception.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "ui/embedded_resources.hpp"

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace settings {
namespace {

using qv::test::ScopedEnvironment;
using qv::test::ScratchDirectory;

// Reads four bytes as one unsigned number, most significant byte first; {0, 0, 0, 60} gives 60.
std::uint32_t big_endian(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
}

struct PngHeader {
    std::uint32_t width;
    std::uint32_t height;
    int bit_depth;
    int colour_type;
};

// The IHDR of a PNG; a zero header for anything else.
PngHeader png_header(const resources::EmbeddedResource& image) {
    static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 33 bytes is the least a PNG with its header chunk can have: an 8-byte signature, a 4-byte
    // length, the 4-byte chunk type "IHDR", 13 bytes of header data and a 4-byte CRC. Width and
    // height sit at offsets 16 and 20, bit depth at 24 and colour type at 25.
    if (image.size < 33 || std::memcmp(image.data, kSignature, 8) != 0 ||
        std::memcmp(image.data + 12, "IHDR", 4) != 0) {
        // A zero header never matches an expected size, so a resource that is not a PNG fails the
        // checks.
        return {};
    }
    return {big_endian(image.data + 16), big_endian(image.data + 20), image.data[24],
            image.data[25]};
}

TEST(ProductSettingTest, EditionNamesAndPorts) {
    const ProductSetting setting;
    EXPECT_EQ(setting.name, "MoskelDemo");
    EXPECT_EQ(setting.product_name, "MoskelDemo");
    EXPECT_EQ(setting.log_file_name, "moskeldemo.log");
    EXPECT_EQ(setting.old_log_file_name, "moskeldemo.old.log");
    EXPECT_EQ(setting.log_size_limit, 500000);
    const std::vector<std::uint16_t> plain = {14056, 16056, 17056, 18056, 21056,
                                              25056, 27056, 30056, 35056, 42056};
    EXPECT_EQ(setting.plain_server_ports(), plain);
    // Each TLS port is the plain port plus one, so 14056 pairs with 14057.
    std::vector<std::uint16_t> tls = plain;
    for (auto& port : tls) {
        ++port;
    }
    EXPECT_EQ(setting.tls_server_ports(), tls);
}

TEST(ProductSettingTest, CredentialPiecesAreTheOnesTheServiceKnows) {
    const ProductSetting setting;
    const auto& a = qv::client_api::service::kCredentialPieceA;
    const auto& b = qv::client_api::service::kCredentialPieceB;
    // The pieces must equal the service's constants byte for byte, and piece A must be 44 bytes.
    EXPECT_EQ(setting.credential_piece_a(), std::vector<unsigned char>(a.begin(), a.end()));
    EXPECT_EQ(setting.credential_piece_b(), std::vector<unsigned char>(b.begin(), b.end()));
    EXPECT_EQ(setting.credential_piece_a().size(), 44u);
}

TEST(ProductSettingTest, DataFoldersAreMadeWithTheirParentsAndPrivate) {
    const ScratchDirectory home;
    // A fresh account: neither the base folders nor their parents exist yet.
    const ScopedEnvironment local("TEVRIN_LOCAL_APP_DATA", home / ".local/share");
    const ScopedEnvironment common("TEVRIN_COMMON_APP_DATA", home / ".local/state");
    const ProductSetting setting;
    for (const auto& [path, base] :
         {std::pair{setting.user_data_path(), home / ".local/share"},
          std::pair{setting.common_data_path(), home / ".local/state"}}) {
        EXPECT_EQ(path, boost::filesystem::path(base) / "MoskelDemo");
        EXPECT_TRUE(boost::filesystem::is_directory(path));
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // Only the permission bits are compared: 0700 means read, write and search for the owner
        // and nothing for anyone else.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    // Asked again, the same folder, unchanged.
    std::ofstream(setting.user_data_path() / "kept").put('x');
    EXPECT_EQ(setting.user_data_path(), boost::filesystem::path(home / ".local/share/MoskelDemo"));
    EXPECT_TRUE(boost::filesystem::exists(setting.user_data_path() / "kept"));
}

TEST(ProductSettingTest, FileInThePlaceOfTheDataFolderIsAnError) {
    const ScratchDirectory home;
    const ScopedEnvironment local("TEVRIN_LOCAL_APP_DATA", home.path().string());
    std::ofstream(home / "MoskelDemo").put('x');
    try {
        // A plain file already sits where the folder should be, so the call must throw;
        // ADD_FAILURE reports the case where it returns instead.
        ProductSetting().user_data_path();
        ADD_FAILURE() << "a file was taken for the data folder";
    } catch (const std::runtime_error& error) {
        // The message must name the offending path followed by " is a file".
        EXPECT_NE(
            std::string(error.what()).find((home.path() / "MoskelDemo").string() + " is a file"),
            std::string::npos)
            << error.what();
    }
}

TEST(ProductSettingTest, ResourcesHaveTheirFormats) {
    const ProductSetting setting;
    struct Case {
        const char* name;
        const unsigned char* data;
        int size;
        PngHeader expected;
    };
    const Case images[] = {
        {"logo", setting.logo_data(), setting.logo_size(), {60, 60, 8, 6}},
        {"speech bubble",
         setting.speech_bubble_data(),
         setting.speech_bubble_size(),
         {9, 66, 8, 6}},
    };
    for (const Case& image : images) {
        const PngHeader header = png_header({image.data, image.size});
        EXPECT_EQ(header.width, image.expected.width) << image.name;
        EXPECT_EQ(header.height, image.expected.height) << image.name;
        EXPECT_EQ(header.bit_depth, 8) << image.name;
        EXPECT_EQ(header.colour_type, 6) << image.name;  // RGBA
        // Each image's data is followed by a zero byte just past its stated size.
        EXPECT_EQ(image.data[image.size], 0) << image.name;
    }
    for (int frame = 0; frame < resources::kTrayFrameCount; ++frame) {
        const PngHeader header = png_header(resources::kTrayFrames[frame]);
        EXPECT_EQ(header.width, 32u) << frame;
        EXPECT_EQ(header.height, 32u) << frame;
        EXPECT_EQ(header.colour_type, 6) << frame;
    }

    // An icon file: reserved 0, type 1, one image of 64 x 64 at 32 bits.
    const unsigned char* icon = setting.favicon_data();
    ASSERT_EQ(setting.favicon_size(), 16958);
    const unsigned char directory[] = {0, 0, 1, 0, 1, 0, 64, 64, 0, 0, 1, 0, 32, 0};
    EXPECT_EQ(std::memcmp(icon, directory, sizeof directory), 0);

    // The string stops at the first zero byte, so an equal size shows that the template has no
    // zero byte inside and that its size leaves out the terminator.
    const std::string page(setting.settings_template_data());
    EXPECT_EQ(page.size(), static_cast<std::size_t>(setting.settings_template_size()));
    // Each placeholder and fixed fragment must appear verbatim, spelling included, in the page
    // text.
    for (const char* marker : {"{{TITLE}}",
                               "{{HOST_LABLE}}",
                               "{{PORT_LABLE}}",
                               "{{USERNAME_LABLE}}",
                               "{{PASSWORD_LABLE}}",
                               "{{SAVESETTING_BUTTON}}",
                               "{{TEXT_BODY}}",
                               "{{PROXY_HOST}}",
                               "{{PROXY_PORT}}",
                               "{{PROXY_USERNAME}}",
                               "{{PROXY_PASSWORD}}",
                               "{{#PROXY_TYPES}}",
                               "{{/PROXY_TYPES}}",
                               "{{TYPE_VALUE}}",
                               "{{TYPE_SELECTED}}",
                               "{{TYPE_NAME}}",
                               "<title>Tevrin</title>",
                               R"(<form method="POST" action="settings.html">)",
                               R"(src="logo.png")",
                               R"(src="speech_bubble.png")",
                               "save saveHover",
                               "save saveDown"}) {
        EXPECT_NE(page.find(marker), std::string::npos) << marker;
    }

    EXPECT_EQ(setting.bad_request_page_size(), 91);
    // Building a string stops at the first zero byte, so this pins down the text itself; the
    // stated size and the zero byte at index 90 are checked separately.
    EXPECT_EQ(std::string(setting.bad_request_page_data()),
              "<html><head><title>Bad Request</title></head><body><h1>400 Bad "
              "Request</h1></body></html>");
    EXPECT_EQ(setting.bad_request_page_data()[90], '\0');
}

TEST(UpdateLocationsTest, EditionLocationsAndTheirOverride) {
    {
        // With the override unset, the edition's own locations apply. They are scheme-less, begin
        // with "//" and end with the explicit port and path ":443/moskel", 11 characters.
        const ScopedEnvironment unset("TEVRIN_UPDATE_LOCATIONS", std::nullopt);
        const UpdateLocations locations = update_locations();
        EXPECT_EQ(locations.default_location.substr(0, 2), "//");
        EXPECT_EQ(locations.default_location.substr(locations.default_location.size() - 11),
                  ":443/moskel");
        EXPECT_EQ(locations.fallback_location.substr(locations.fallback_location.size() - 11),
                  ":443/moskel");
        EXPECT_NE(locations.default_location, locations.fallback_location);
        EXPECT_EQ(locations.control_file_path, "windows/update.json");
        EXPECT_EQ(locations.archive_path_pattern, "windows/%1%.%2%.%3%/MoskelDemoUpdate.zip");
        EXPECT_EQ(locations.executable_name, "moskeldemo");
        EXPECT_EQ(locations.archive_name, "MoskelDemoUpdate.zip");
    }
    {
        // The override is trimmed and split on white space, tabs included, into exactly two
        // locations: the default first, then the fallback. The paths that are not locations still
        // come from the edition.
        const ScopedEnvironment forced("TEVRIN_UPDATE_LOCATIONS",
                                       " //127.0.0.1:1/a\t//localhost:2/b ");
        const UpdateLocations locations = update_locations();
        EXPECT_EQ(locations.default_location, "//127.0.0.1:1/a");
        EXPECT_EQ(locations.fallback_location, "//localhost:2/b");
        EXPECT_EQ(locations.control_file_path, "windows/update.json");
    }
    // A scheme would be ignored (the update speaks TLS), and without a port TLS
    // would go to port 80: both are refused rather than taken for something else.
    for (const char* value :
         {"", "one", "a b c", "//h:1/p moskel", "//h:99999/p //h:1/p", "https://h:1/p //h:1/p",
          "//h:1/p ftp://h:1/p", "//h/p //h:1/p", "//h:1/p //h:/p", "//h:0/p //h:1/p"}) {
        const ScopedEnvironment forced("TEVRIN_UPDATE_LOCATIONS", value);
        EXPECT_THROW(update_locations(), qv::ParameterException) << value;
    }
}

}  // namespace
}  // namespace settings
