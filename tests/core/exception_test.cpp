#include "core/exception.hpp"

#include <gtest/gtest.h>
#include <boost/exception_ptr.hpp>

#include <functional>
#include <stdexcept>

namespace {

[[noreturn]] void fail_to_parse() {
    QV_THROW(qv::ParseException, std::string("failed to find: name"));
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
