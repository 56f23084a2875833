#include "core/exception.hpp"

#include <gtest/gtest.h>
#include <boost/exception_ptr.hpp>

#include <functional>
#include <stdexcept>

namespace {

[[noreturn]] void fail_to_parse() {
    QV_THROW(qv::ParseException, std::string("failed to find: name"));
}

[[noreturn]] void fail_to_parse_silently() {
    QV_THROW(qv::ParseException);
}

std::string describe(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return qv::describe_current_exception();
    }
    return {};
}

TEST(Exception, WhatIsABlankUnlessAMessageWasSet) {
    EXPECT_STREQ(qv::Exception().what(), " ");
    try {
        fail_to_parse();
    } catch (const qv::Exception& error) {
        EXPECT_STREQ(error.what(), " ");
    }
}

TEST(Exception, DescriptionNamesFunctionTypeAndMessage) {
    const std::string text = describe(fail_to_parse);
    EXPECT_NE(text.find("Throw in function void {anonymous}::fail_to_parse()\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Dynamic exception type: "), std::string::npos) << text;
    EXPECT_NE(text.find("qv::ParseException"), std::string::npos) << text;
    EXPECT_NE(text.find("std::exception::what:  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to find: name\n"), std::string::npos) << text;
}

TEST(Exception, DescriptionSaysWhatFailed) {
    const std::string text = describe([] {
        QV_THROW_WITH(qv::UnzipError, qv::ErrorMessage("Could not open file"),
                      qv::FailedCall("open"), qv::ErrorCode(13), qv::ErrorText("Permission denied"),
                      qv::ErrorFile("/update/agent"));
    });
    for (const char* line :
         {"Could not open file\n", "open\n", "13\n", "Permission denied\n", "/update/agent\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    }
}

TEST(Exception, OneLineDescriptionSaysWhatFailedAndWhere) {
    const struct {
        const char* name;
        std::function<void()> thrower;
        std::string told;
    } cases[] = {
        {"everything known",
         [] {
             QV_THROW_WITH(qv::UnzipError, qv::ErrorMessage("Could not open file"),
                           qv::FailedCall("open"), qv::ErrorCode(13),
                           qv::ErrorText("Permission denied"), qv::ErrorFile("/update/agent"));
         },
         "Could not open file: open failed with code 13: Permission denied, file /update/agent"},
        {"a message that only repeats the code",
         [] {
             QV_THROW_WITH(qv::Exception, qv::ErrorMessage("26"), qv::FailedCall("PRAGMA key"),
                           qv::ErrorCode(26), qv::ErrorText("file is not a database"),
                           qv::ErrorFile("/data/tevrin.db"));
         },
         "PRAGMA key failed with code 26: file is not a database, file /data/tevrin.db"},
        {"a message alone", [] { QV_THROW(qv::DirectoryNotFound, std::string("no folder")); },
         "no folder"},
        {"a code and a file",
         [] { QV_THROW_WITH(qv::Exception, qv::ErrorCode(28), qv::ErrorFile("/f")); },
         "code 28, file /f"},
        {"lines", [] { QV_THROW(qv::ParseException, std::string("one\ntwo\r\n\nthree\n")); },
         "one; two; three"},
        {"nothing but its type", fail_to_parse_silently,
         "qv::ParseException in void {anonymous}::fail_to_parse_silently()"},
        {"a standard exception", [] { throw std::runtime_error("plain\nerror"); }, "plain; error"},
        {"anything else", [] { throw 42; }, "Unknown exception"},
    };
    for (const auto& c : cases) {
        try {
            c.thrower();
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (...) {
            EXPECT_EQ(qv::describe_current_exception_in_one_line(), c.told) << c.name;
        }
    }
}

TEST(Exception, DescriptionOfForeignObjects) {
    EXPECT_EQ(describe([] { throw std::runtime_error("plain"); }), "plain");
    EXPECT_EQ(describe([] { throw 42; }), "Unknown exception");
}

TEST(Exception, FamilyIsCaughtThroughItsBases) {
    EXPECT_THROW(QV_THROW(qv::DirectoryNotFound), qv::NotFound);
    EXPECT_THROW(QV_THROW(qv::GzipException), qv::Exception);
    EXPECT_THROW(QV_THROW(qv::ParseException), std::exception);
}

TEST(Exception, CapturedExceptionKeepsItsDynamicType) {
    boost::exception_ptr captured;
    try {
        QV_THROW(qv::DirectoryNotFound, std::string("no folder"));
    } catch (...) {
        captured = boost::current_exception();
    }
    ASSERT_TRUE(captured);
    EXPECT_THROW(boost::rethrow_exception(captured), qv::DirectoryNotFound);
}

}  // namespace
