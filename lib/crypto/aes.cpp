/*
 * Runs AES-CBC through OpenSSL behind a std::ostream. Bytes written to an AesOutputStream gather
 * in its buffer's 16-byte put area, and each full area goes through EVP_CipherUpdate to the sink.
 * AesKey::run sets this up for a whole message, using a TextSink that appends straight into the
 * result. close() must come last: only it feeds the partial block and the final block through
 * EVP_CipherFinal_ex.
 */
#include "crypto/aes.hpp"

#include "core/exception.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace qv::crypto {
namespace {

// Selector 0 gives a 16-byte key and 1 a 32-byte key; that length sizes the key copy and picks the
// cipher.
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

// An output stream buffer that appends to a string of any kind.
template <class Text>
class TextSink : public std::streambuf {
public:
    explicit TextSink(Text& text) : text_(text) {}

protected:
    // Reached only when there is no put area. EOF is not stored and is still reported as success
    // through not_eof.
    int_type overflow(int_type character) override {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            text_.push_back(traits_type::to_char_type(character));
        }
        return traits_type::not_eof(character);
    }
    // Takes a whole run in one call, which is how stream.write reaches this buffer, since it has
    // no put area.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        text_.append(data, static_cast<std::size_t>(count));
        return count;
    }

private:
    Text& text_;
};

}  // namespace

AesKey::AesKey(int size_selector, const unsigned char* key) : size_(key_length_for(size_selector)) {
    std::memcpy(bytes_.data(), key, static_cast<std::size_t>(size_));
}

AesKey::~AesKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string AesKey::encrypt(const unsigned char* data, int length, const unsigned char* iv,
                            int padding) const {
    return run<std::string>(data, length, iv, 1, padding);
}

std::string AesKey::encrypt(const std::string& data, const unsigned char* iv, int padding) const {
    return run<std::string>(reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()), iv, 1, padding);
}

std::string AesKey::decrypt(const unsigned char* data, int length, const unsigned char* iv,
                            int padding) const {
    return run<std::string>(data, length, iv, 0, padding);
}

std::string AesKey::decrypt(const std::string& data, const unsigned char* iv, int padding) const {
    return run<std::string>(reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()), iv, 0, padding);
}

SecureString AesKey::decrypt_secret(const unsigned char* data, int length, const unsigned char* iv,
                                    int padding) const {
    return run<SecureString>(data, length, iv, 0, padding);
}

template <class Text>
Text AesKey::run(const unsigned char* data, int length, const unsigned char* iv, int direction,
                 int padding) const {
    // For example, 20 bytes encrypted with padding reserve 36 bytes, and the cipher gives 32.
    Text result;
    // The output is never longer than the input and one block of padding.
    result.reserve(static_cast<std::size_t>(std::max(length, 0)) + kAesBlockSize);
    TextSink<Text> sink_buffer(result);
    std::ostream sink(&sink_buffer);
    {
        // The inner scope destroys the cipher stream, wiping its buffered bytes, before the result
        // is returned.
        AesOutputStream stream(sink, *this, iv, direction, padding == 1);
        // A stream swallows what its buffer throws unless told otherwise; a
        // failing cipher must reach the caller, not leave a short result.
        stream.exceptions(std::ios::badbit);
        stream.write(reinterpret_cast<const char*>(data), length);
        // Pushes the last partial block and the final block; a decrypt with a wrong key or damaged
        // input throws here.
        stream.close();
    }
    return result;
}

AesOutputStreamBuf::AesOutputStreamBuf(std::ostream& sink, const AesKey& key,
                                       const unsigned char* iv, int direction, bool padding)
    : sink_(&sink), context_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = cbc_cipher_for(key.size());
    if (!context_ ||
        EVP_CipherInit_ex(context_.get(), cipher, nullptr, key.bytes(), iv, direction) != 1) {
        QV_THROW(qv::CertificateException, "EVP_CipherInit_ex");
    }
    // Set on the initialised context. With padding off, the final step fails unless the total
    // input is a multiple of 16.
    EVP_CIPHER_CTX_set_padding(context_.get(), padding ? 1 : 0);
    reset_put_area();
}

AesOutputStreamBuf::~AesOutputStreamBuf() {
    OPENSSL_cleanse(input_.data(), input_.size());
}

void AesOutputStreamBuf::reset_put_area() {
    setp(input_.data(), input_.data() + input_.size());
}

// Called when the 16-byte put area is full: that block goes through the cipher first, then the
// character becomes the first byte of the emptied area. An EOF argument only flushes and returns
// 0, which the stream takes as success.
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
    // The output can be empty, as when decrypting with padding, where the last block is held back
    // until the final step.
    sink_->write(reinterpret_cast<const char*>(output), output_length);
    OPENSSL_cleanse(output, sizeof(output));
    reset_put_area();
    return sink_->good() ? 0 : -1;
}

void AesOutputStreamBuf::close() {
    if (!open_) {
        return;
    }
    // Flushes the partial block first, so the final step has seen every input byte.
    sync();
    unsigned char output[kAesBlockSize];
    int output_length = 0;
    if (EVP_CipherFinal_ex(context_.get(), output, &output_length) != 1) {
        // Marked closed before throwing, so a later close() does not run the final step again.
        open_ = false;
        QV_THROW(qv::CertificateException, "EVP_DecryptFinal_ex");
    }
    sink_->write(reinterpret_cast<const char*>(output), output_length);
    OPENSSL_cleanse(output, sizeof(output));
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
