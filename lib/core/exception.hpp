#pragma once
// The root of every error the system raises, the error information it carries,
// the throw idiom and the description of the exception in flight.

#include <boost/current_function.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>
#include <utility>

namespace qv {

// The message of a failure travels as error information, not as what(): what()
// of nearly every exception of the system is a single blank.
struct tag_message;
using ErrorMessage = boost::error_info<tag_message, std::string>;

// What failed, beside the fixed message text: the library function or system
// call, its error code and the code's text (or the library's own message), and
// the file concerned. Each shows as a line of the description.
struct tag_failed_call;
using FailedCall = boost::error_info<tag_failed_call, std::string>;
struct tag_error_code;
using ErrorCode = boost::error_info<tag_error_code, long>;
struct tag_error_text;
using ErrorText = boost::error_info<tag_error_text, std::string>;
struct tag_file;
using ErrorFile = boost::error_info<tag_file, std::string>;

class Exception : public virtual std::exception, public virtual boost::exception {
public:
    Exception() = default;
    Exception(const Exception&) = default;
    ~Exception() override = default;

    // The message when one was set by a derived constructor, otherwise " ".
    const char* what() const noexcept override;

protected:
    std::string message_;
};

// Declares `name` deriving virtually from `base` with nothing of its own.
#define QV_DECLARE_EXCEPTION(name, base) \
    class name : public virtual base {}

QV_DECLARE_EXCEPTION(ParseException, Exception);
QV_DECLARE_EXCEPTION(CertificateException, Exception);
QV_DECLARE_EXCEPTION(NotFound, Exception);
QV_DECLARE_EXCEPTION(DirectoryNotFound, NotFound);
QV_DECLARE_EXCEPTION(ParameterException, Exception);
QV_DECLARE_EXCEPTION(GzipException, Exception);
QV_DECLARE_EXCEPTION(UnzipError, Exception);
QV_DECLARE_EXCEPTION(InvokeProcessException, Exception);
QV_DECLARE_EXCEPTION(ServerCredentialNotFound, Exception);
QV_DECLARE_EXCEPTION(WmiException, Exception);
QV_DECLARE_EXCEPTION(AuthenticationFailed, Exception);

namespace detail {

template <class E>
[[noreturn]] void throw_with(E error, const char* function) {
    error << boost::throw_function(function);
    boost::throw_exception(error);
}

template <class E>
[[noreturn]] void throw_with(E error, const char* function, std::string message) {
    error << boost::throw_function(function) << ErrorMessage(std::move(message));
    boost::throw_exception(error);
}

template <class E, class... Info>
[[noreturn]] void throw_with_info(E error, const char* function, const Info&... info) {
    error << boost::throw_function(function);
    (error << ... << info);
    boost::throw_exception(error);
}

}  // namespace detail

// Throws a default-constructed `type`, marked with the signature of the throwing
// function and, when given, a message. The thrown object is Boost's clone-enabled
// wrapper, so boost::current_exception() can carry it across threads and handlers.
//   QV_THROW(qv::ParseException);
//   QV_THROW(qv::ParseException, qv::FormatString("failed to find: %s", key));
#define QV_THROW(type, ...) \
    ::qv::detail::throw_with(type{}, BOOST_CURRENT_FUNCTION __VA_OPT__(, ) __VA_ARGS__)

// Throws a default-constructed `type` marked like QV_THROW, with the error
// information given (qv::ErrorMessage, qv::FailedCall, qv::ErrorCode, ...).
//   QV_THROW_WITH(SqlQueryException, qv::ErrorMessage("1"), qv::FailedCall("sqlite3_step"));
#define QV_THROW_WITH(type, ...) \
    ::qv::detail::throw_with_info(type{}, BOOST_CURRENT_FUNCTION, __VA_ARGS__)

// Throws an already built exception object (for types whose constructor fills the
// message) with the same marking as QV_THROW.
#define QV_THROW_OBJECT(object, ...) \
    ::qv::detail::throw_with(object, BOOST_CURRENT_FUNCTION __VA_OPT__(, ) __VA_ARGS__)

// The text of the exception currently handled; call only inside a catch block.
// Exceptions of the family give Boost's diagnostic text (throwing function, dynamic
// type, what() and the message), other standard exceptions their what(), anything
// else "Unknown exception".
std::string describe_current_exception();

// The same in one line, for the person who started the program: the message,
// then what failed and where, "<call> failed with code <code>: <text>, file
// <file>", each part only when known. A message that only repeats the code is
// left out; an exception that carries neither is named by its type and the
// function that threw it. Line breaks become "; ".
std::string describe_current_exception_in_one_line();

}  // namespace qv
