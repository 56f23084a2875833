#pragma once
// An output stream that writes straight into a string it owns, growing it by
// half again whenever it is full.

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

namespace qv::web {

class OutputStringStreamBuf : public std::streambuf {
public:
    OutputStringStreamBuf() = default;
    ~OutputStringStreamBuf() override = default;

    // Everything written so far. The put area is given up, so the next write
    // grows the text again.
    std::string& str();
    // Empties the text and gives up the put area with it.
    void clear();

protected:
    int_type overflow(int_type c) override;

private:
    // Counts the bytes written into the put area as part of the text.
    void commit();

    std::string text_;
    std::size_t committed_ = 0;
};

class OutputStringStream : public std::ostream {
public:
    OutputStringStream() : std::ostream(&buffer_) {}

    std::string& str() { return buffer_.str(); }
    void clear_text() { buffer_.clear(); }
    OutputStringStreamBuf& buffer() { return buffer_; }

private:
    OutputStringStreamBuf buffer_;
};

}  // namespace qv::web
