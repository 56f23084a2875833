#include "platform/system/socket.hpp"

#include "support/free_port.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv::platform {
namespace {

bool is_close_on_exec(int descriptor) {
    return (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(PlatformSocket, SocketsAndAcceptedConnectionsAreCloseOnExec) {
    const int listener = open_stream_socket(AddressFamily::ipv4);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(is_close_on_exec(listener));
    const unsigned short port = qv::test::listen_on_loopback(listener);

    const int client = open_stream_socket(AddressFamily::ipv4);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);

    std::error_code error;
    const int accepted = accept_connection(listener, error);
    ASSERT_GE(accepted, 0) << error.message();
    EXPECT_FALSE(error);
    EXPECT_TRUE(is_close_on_exec(accepted));

    // Nothing pending on a non-blocking listener: an error, not a wait.
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(accept_connection(listener, error), -1);
    EXPECT_EQ(error, std::errc::operation_would_block);

    close_descriptor(accepted);
    close_descriptor(client);
    close_descriptor(listener);
    const int ipv6 = open_stream_socket(AddressFamily::ipv6);
    EXPECT_TRUE(is_close_on_exec(ipv6));
    close_descriptor(ipv6);
}

TEST(PlatformSocket, ReceiveAndSendNeverWait) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::error_code error;
    char buffer[16] = {};
    EXPECT_EQ(receive_available(ends[0], buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, std::errc::operation_would_block);

    const ByteRange ranges[] = {{"ab", 2}, {"cde", 3}};
    EXPECT_EQ(send_available(ends[1], ranges, 2, error), 5);
    EXPECT_EQ(receive_available(ends[0], buffer, sizeof buffer, error), 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");

    // A full socket takes part, then nothing, and says so instead of waiting.
    const std::string block(1024 * 1024, 'x');
    const ByteRange large[] = {{block.data(), block.size()}};
    const long taken = send_available(ends[1], large, 1, error);
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, static_cast<long>(block.size()));
    EXPECT_EQ(send_available(ends[1], large, 1, error), -1);
    EXPECT_EQ(error, std::errc::operation_would_block);

    // The end of the stream reads as 0; writing to a peer that has gone is an
    // error, not a signal that ends the process.
    ::close(ends[1]);
    while (receive_available(ends[0], buffer, sizeof buffer, error) > 0) {
    }
    EXPECT_EQ(receive_available(ends[0], buffer, sizeof buffer, error), 0);
    EXPECT_EQ(send_available(ends[0], ranges, 2, error), -1);
    EXPECT_EQ(error, std::errc::broken_pipe);
    ::close(ends[0]);
}

TEST(PlatformSocket, DescriptorLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = before.rlim_max < 256 ? before.rlim_max : 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raise_descriptor_limit(), static_cast<unsigned long>(before.rlim_max));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace qv::platform
