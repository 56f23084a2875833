#include "client_api/server_certificate.hpp"

#include "client_api/service_values.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qv::client_api {
namespace {

TEST(ServerCertificate, AcceptsOnlyTheServiceKeyDigest) {
    ServerCertificate validator;
    std::array<unsigned char, 32> digest{};
    std::copy(service::kCertificateKeyDigest.begin(), service::kCertificateKeyDigest.end(),
              digest.begin());
    EXPECT_TRUE(validator.validate(digest.data()));
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}}) {
        std::array<unsigned char, 32> other = digest;
        other[at] ^= 1;
        EXPECT_FALSE(validator.validate(other.data())) << "byte " << at;
    }
    EXPECT_FALSE(validator.validate(nullptr));
}

}  // namespace
}  // namespace qv::client_api
