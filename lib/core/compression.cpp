/*
 * Runs zlib over a whole buffer in one call: Zlib::perform owns the stream's lifetime and the
 * output loop, while Deflate and Inflate supply the init, step and end calls for gzip output and
 * for gzip or zlib input. The two public functions check the input size before a stream is built.
 */
#include "core/compression.hpp"

#include "core/exception.hpp"

#include <zlib.h>

#include <array>
#include <limits>

namespace qv {
namespace {

// Drives one zlib stream over a whole buffer.
class Zlib {
public:
    virtual ~Zlib() = default;

    std::string perform(const std::string& input, std::size_t maximum_output) {
        z_stream stream{};
        const int initialised = init(stream);
        if (initialised != Z_OK) {
            QV_THROW_WITH(qv::GzipException, qv::FailedCall("zlib init"),
                          qv::ErrorCode(initialised));
        }
        // zlib's state is freed on every way out, a result that cannot grow included.
        const StreamEnder ender{*this, stream};
        // zlib's next_in is not const although zlib only reads the input; avail_in takes the whole
        // size at once, which expect_zlib_sized made fit in a uInt.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        std::array<char, 1024> buffer;
        std::string result;
        int status = Z_OK;
        // Each pass refills the 1024-byte buffer and keeps what zlib wrote. The loop ends on any
        // status other than Z_OK or once the result passes the limit, so the result may overshoot
        // by up to one buffer before the check below throws.
        while (status == Z_OK && result.size() <= maximum_output) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            status = step(stream);
            result.append(buffer.data(), buffer.size() - stream.avail_out);
        }
        // Only Z_STREAM_END with a result within the limit succeeds; exactly maximum_output bytes
        // is still kept. Z_BUF_ERROR, returned when zlib can make no progress, such as input
        // ending before the stream does, reads "input ends early" unless zlib set its own message.
        if (status != Z_STREAM_END || result.size() > maximum_output) {
            QV_THROW_WITH(
                qv::GzipException, qv::FailedCall("zlib"), qv::ErrorCode(status),
                qv::ErrorText(result.size() > maximum_output            ? "output above its limit"
                              : stream.msg != nullptr                   ? stream.msg
                              : status == Z_OK || status == Z_BUF_ERROR ? "input ends early"
                                                                        : "failed"));
        }
        return result;
    }

private:
    // Calls end from its destructor; perform creates it only after init returned Z_OK, so end
    // never runs on a stream that failed to initialise.
    struct StreamEnder {
        Zlib& zlib;
        z_stream& stream;
        ~StreamEnder() { zlib.end(stream); }
    };

    virtual int init(z_stream& stream) = 0;
    virtual int step(z_stream& stream) = 0;
    virtual int end(z_stream& stream) = 0;
};

class Deflate : public Zlib {
    // Window bits 15 + 16: a gzip header and trailer.
    int init(z_stream& stream) override {
        return deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    }
    int step(z_stream& stream) override { return deflate(&stream, Z_FINISH); }
    int end(z_stream& stream) override { return deflateEnd(&stream); }
};

class Inflate : public Zlib {
    // Window bits 15 + 32: a gzip or a zlib header, whichever comes.
    int init(z_stream& stream) override { return inflateInit2(&stream, 47); }
    int step(z_stream& stream) override { return inflate(&stream, Z_NO_FLUSH); }
    int end(z_stream& stream) override { return inflateEnd(&stream); }
};

void expect_zlib_sized(const std::string& input) {
    // avail_in is a uInt; a larger size would be cut short by the cast in perform.
    if (input.size() > std::numeric_limits<uInt>::max()) {
        QV_THROW_WITH(qv::GzipException, qv::ErrorText("input too large for zlib"));
    }
}

}  // namespace

std::string gzip_compress(const std::string& data) {
    expect_zlib_sized(data);
    return Deflate().perform(data, std::numeric_limits<std::size_t>::max());
}

std::string gzip_decompress(const std::string& data) {
    expect_zlib_sized(data);
    return Inflate().perform(data, kMaximumInflatedSize);
}

}  // namespace qv
