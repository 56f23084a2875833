#pragma once
// AES-CBC over byte strings, and an output stream that encrypts or decrypts
// whatever is written to it in 16-byte steps, so a message is never copied whole.

#include "crypto/errors.hpp"
#include "crypto/openssl_ptr.hpp"
#include "crypto/secure_memory.hpp"

#include <array>
#include <ostream>
#include <streambuf>
#include <string>

namespace qv::crypto {

constexpr int kAesBlockSize = 16;

class AesKey {
public:
    // `size_selector` 0 takes 16 key bytes (AES-128), 1 takes 32 (AES-256); any
    // other value throws std::runtime_error "Bad AES key size.".
    AesKey(int size_selector, const unsigned char* key);
    AesKey(const AesKey&) = default;
    AesKey& operator=(const AesKey&) = default;
    // Wipes the key bytes.
    ~AesKey();

    int size() const { return size_; }
    const unsigned char* bytes() const { return bytes_.data(); }

    // `padding` 1 is PKCS#7; any other value is none, and then the input length
    // must be a multiple of 16. Failures throw qv::CertificateException.
    std::string encrypt(const unsigned char* data, int length, const unsigned char* iv,
                        int padding) const;
    std::string encrypt(const std::string& data, const unsigned char* iv, int padding) const;
    std::string decrypt(const unsigned char* data, int length, const unsigned char* iv,
                        int padding) const;
    std::string decrypt(const std::string& data, const unsigned char* iv, int padding) const;
    // For plain text that is itself a secret (a key, a passphrase): no copy of it
    // outlives the result, which wipes itself.
    SecureString decrypt_secret(const unsigned char* data, int length, const unsigned char* iv,
                                int padding) const;

private:
    // The cipher writes straight into the result, whose room is reserved up front:
    // no growing buffer leaves partial copies of the plain text behind.
    template <class Text>
    Text run(const unsigned char* data, int length, const unsigned char* iv, int direction,
             int padding) const;

    std::array<unsigned char, 32> bytes_{};
    int size_;
};

// Bytes written through this buffer gather in a 16-byte put area and go through
// the cipher each time it fills; the cipher's output goes to the sink.
class AesOutputStreamBuf : public std::streambuf {
public:
    // `direction` 1 encrypts, 0 decrypts; `iv` points to 16 bytes.
    AesOutputStreamBuf(std::ostream& sink, const AesKey& key, const unsigned char* iv,
                       int direction, bool padding);
    AesOutputStreamBuf(const AesOutputStreamBuf&) = delete;
    AesOutputStreamBuf& operator=(const AesOutputStreamBuf&) = delete;
    // Does not close: an owner that never called close() drops the buffered
    // bytes and the final block. The buffered bytes are wiped.
    ~AesOutputStreamBuf() override;

    // Writes the buffered bytes and the final block to the sink; only the first
    // call does anything. A wrong key, damaged input or a bad length shows here as
    // qv::CertificateException "EVP_DecryptFinal_ex".
    void close();

protected:
    int_type overflow(int_type character) override;
    // 0 when the sink took the output, -1 when the sink has failed.
    int sync() override;

private:
    void reset_put_area();

    std::ostream* sink_;
    CipherContextPtr context_;
    std::array<char, kAesBlockSize> input_{};
    bool open_ = true;
};

class AesOutputStream : public std::ostream {
public:
    AesOutputStream(std::ostream& sink, const AesKey& key, const unsigned char* iv, int direction,
                    bool padding);
    ~AesOutputStream() override = default;

    void close();

private:
    AesOutputStreamBuf buffer_;
};

}  // namespace qv::crypto
