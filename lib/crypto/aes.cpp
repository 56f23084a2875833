#include "crypto/aes.hpp"

#include "core/exception.hpp"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qv::crypto {
namespace {

int key_length_for(int size_selector) {
    switch (size_selector) {
        case 0:
            return 16;
        case 1:
            return 32;
        default:
            BOOST_THROW_EXCEPTION(std::runtime_error("Bad AES key size."));
    }
}

const EVP_CIPHER* cbc_cipher_for(int key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            BOOST_THROW_EXCEPTION(std::runtime_error("Bad AES key size."));
    }
}

}  // namespace

AesKey::AesKey(int size_selector, const unsigned char* key) : size_(key_length_for(size_selector)) {
    std::memcpy(bytes_.data(), key, static_cast<std::size_t>(size_));
}

std::string AesKey::encrypt(const unsigned char* data, int length, const unsigned char* iv,
                            int padding) const {
    return run(data, length, iv, 1, padding);
}

std::string AesKey::encrypt(const std::string& data, const unsigned char* iv, int padding) const {
    return run(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
               iv, 1, padding);
}

std::string AesKey::decrypt(const unsigned char* data, int length, const unsigned char* iv,
                            int padding) const {
    return run(data, length, iv, 0, padding);
}

std::string AesKey::decrypt(const std::string& data, const unsigned char* iv, int padding) const {
    return run(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
               iv, 0, padding);
}

std::string AesKey::run(const unsigned char* data, int length, const unsigned char* iv,
                        int direction, int padding) const {
    std::ostringstream sink;
    {
        AesOutputStream stream(sink, *this, iv, direction, padding == 1);
        // A stream swallows what its buffer throws unless told otherwise; a
        // failing cipher must reach the caller, not leave a short result.
        stream.exceptions(std::ios::badbit);
        stream.write(reinterpret_cast<const char*>(data), length);
        stream.close();
    }
    return std::move(sink).str();
}

AesOutputStreamBuf::AesOutputStreamBuf(std::ostream& sink, const AesKey& key,
                                       const unsigned char* iv, int direction, bool padding)
    : sink_(&sink), context_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = cbc_cipher_for(key.size());
    if (!context_ ||
        EVP_CipherInit_ex(context_.get(), cipher, nullptr, key.bytes(), iv, direction) != 1) {
        QV_THROW(qv::CertificateException, "EVP_CipherInit_ex");
    }
    EVP_CIPHER_CTX_set_padding(context_.get(), padding ? 1 : 0);
    reset_put_area();
}

void AesOutputStreamBuf::reset_put_area() {
    setp(input_.data(), input_.data() + input_.size());
}

AesOutputStreamBuf::int_type AesOutputStreamBuf::overflow(int_type character) {
    if (sync() != 0) {
        return traits_type::eof();
    }
    if (traits_type::eq_int_type(character, traits_type::eof())) {
        return 0;
    }
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
}

int AesOutputStreamBuf::sync() {
    // One block of input can give at most one block beyond itself (held back
    // while decrypting with padding).
    unsigned char output[kAesBlockSize * 2];
    int output_length = 0;
    const int input_length = static_cast<int>(pptr() - pbase());
    if (EVP_CipherUpdate(context_.get(), output, &output_length,
                         reinterpret_cast<const unsigned char*>(pbase()), input_length) != 1) {
        QV_THROW(qv::CertificateException, "EVP_EncryptUpdate");
    }
    sink_->write(reinterpret_cast<const char*>(output), output_length);
    reset_put_area();
    return sink_->good() ? 0 : -1;
}

void AesOutputStreamBuf::close() {
    if (!open_) {
        return;
    }
    sync();
    unsigned char output[kAesBlockSize];
    int output_length = 0;
    if (EVP_CipherFinal_ex(context_.get(), output, &output_length) != 1) {
        open_ = false;
        QV_THROW(qv::CertificateException, "EVP_DecryptFinal_ex");
    }
    sink_->write(reinterpret_cast<const char*>(output), output_length);
    open_ = false;
}

AesOutputStream::AesOutputStream(std::ostream& sink, const AesKey& key, const unsigned char* iv,
                                 int direction, bool padding)
    : std::ostream(nullptr), buffer_(sink, key, iv, direction, padding) {
    rdbuf(&buffer_);
}

void AesOutputStream::close() {
    buffer_.close();
}

}  // namespace qv::crypto
