#include "web/client/output_string_stream.hpp"

namespace qv::web {

void OutputStringStreamBuf::commit() {
    committed_ += static_cast<std::size_t>(pptr() - pbase());
    setp(text_.data() + committed_, text_.data() + text_.size());
}

std::streambuf::int_type OutputStringStreamBuf::overflow(int_type c) {
    commit();
    // Growth by half again, but always by at least one byte: the character that
    // did not fit must land inside the text.
    const std::size_t size = committed_ == 0 ? 16 : committed_ + (committed_ + 1) / 2;
    text_.resize(size);
    setp(text_.data() + committed_, text_.data() + text_.size());
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::string& OutputStringStreamBuf::str() {
    commit();
    text_.resize(committed_);
    setp(nullptr, nullptr);
    return text_;
}

// A put area left in place would point past the end of the emptied text.
void OutputStringStreamBuf::clear() {
    setp(nullptr, nullptr);
    text_.clear();
    committed_ = 0;
}

}  // namespace qv::web
