/*
 * Formats the exception in flight: describe_current_exception rethrows it and hands members of the
 * family to Boost's full diagnostic, while the one-line form assembles message, failed call, code,
 * text and file from the attached error information and flattens line breaks with one_line.
 */
#include "core/exception.hpp"

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include <typeinfo>

namespace qv {
namespace {

// Each run of CR and LF becomes one "; ", except a run at the start or at the end, which is
// dropped: "a\r\nb\n" gives "a; b".
std::string one_line(const std::string& text) {
    std::string line;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\n' && text[at] != '\r') {
            line += text[at];
            continue;
        }
        while (at + 1 < text.size() && (text[at + 1] == '\n' || text[at + 1] == '\r')) {
            ++at;
        }
        if (!line.empty() && at + 1 < text.size()) {
            line += "; ";
        }
    }
    return line;
}

// "qv::ParseException" for the thrown "boost::wrapexcept<qv::ParseException>".
std::string type_name(const boost::exception& error) {
    std::string name = boost::core::demangle(typeid(error).name());
    const std::string wrapper = "boost::wrapexcept<";
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

std::string describe_in_one_line(const boost::exception& error) {
    const std::string* message = boost::get_error_info<ErrorMessage>(error);
    const std::string* call = boost::get_error_info<FailedCall>(error);
    const long* code = boost::get_error_info<ErrorCode>(error);
    const std::string* code_text = boost::get_error_info<ErrorText>(error);
    const std::string* file = boost::get_error_info<ErrorFile>(error);

    std::string what;
    // A message equal to the code in decimal, as ErrorMessage("1") beside ErrorCode(1), adds
    // nothing; the fallback what() is skipped when it is the " " that Exception::what gives
    // without a message.
    if (message != nullptr && !(code != nullptr && *message == std::to_string(*code))) {
        what = *message;
    } else if (const auto* standard = dynamic_cast<const std::exception*>(&error);
               standard != nullptr && std::string(standard->what()) != " ") {
        what = standard->what();
    }
    std::string where;
    if (call != nullptr) {
        where = *call + " failed";
    }
    // Separators depend on what came before: FailedCall("zlib"), ErrorCode(-5) and
    // ErrorText("input ends early") give "zlib failed with code -5: input ends early".
    if (code != nullptr) {
        where += (where.empty() ? "code " : " with code ") + std::to_string(*code);
    }
    if (code_text != nullptr) {
        where += (where.empty() ? "" : ": ") + *code_text;
    }
    if (file != nullptr) {
        where += (where.empty() ? "file " : ", file ") + *file;
    }
    if (what.empty() && where.empty()) {
        const char* const* function = boost::get_error_info<boost::throw_function>(error);
        return type_name(error) + (function != nullptr ? std::string(" in ") + *function : "");
    }
    return what.empty() ? where : where.empty() ? what : what + ": " + where;
}

}  // namespace

// An empty message gives " " rather than "", which describe_in_one_line treats as no message.
const char* Exception::what() const noexcept {
    return message_.empty() ? " " : message_.c_str();
}

std::string describe_current_exception() {
    try {
        // Rethrowing with no exception in flight calls std::terminate. The boost::exception
        // handler comes first because the system's exceptions are also std::exception and would
        // otherwise lose their error information.
        throw;
    } catch (const boost::exception& error) {
        return boost::diagnostic_information(error, true);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown exception";
    }
}

std::string describe_current_exception_in_one_line() {
    try {
        throw;
    } catch (const boost::exception& error) {
        return one_line(describe_in_one_line(error));
    } catch (const std::exception& error) {
        return one_line(error.what());
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace qv
