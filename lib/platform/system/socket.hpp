#pragma once
// Stream sockets as the servers and clients of the web layer need them: made
// and accepted close-on-exec in the same call, so that no program another
// thread starts meanwhile inherits a listener or a connection, and the
// process's limit on open descriptors raised as far as it may go.

#include <cstddef>
#include <system_error>

namespace qv::platform {

// Address families of the sockets made here.
enum class AddressFamily { ipv4, ipv6 };

// A new TCP socket, close-on-exec. Throws std::system_error naming "socket".
int open_stream_socket(AddressFamily family);

// The next pending connection of `listener`, close-on-exec and non-blocking;
// -1 with `error` set when there is none or accepting failed (a listener in
// non-blocking mode gives operation_would_block when nothing is pending).
int accept_connection(int listener, std::error_code& error);

// Reads what has arrived on a connected socket, without waiting: the number of
// bytes read, 0 at the end of the stream, or -1 with `error` set
// (operation_would_block when nothing has arrived yet).
long receive_available(int descriptor, void* data, std::size_t size, std::error_code& error);

struct ByteRange {
    const void* data;
    std::size_t size;
};

// Writes as much of `ranges`, in order, as the socket takes now, without
// waiting and without a SIGPIPE for a peer that has gone: the number of bytes
// written, or -1 with `error` set (operation_would_block when none fit).
long send_available(int descriptor, const ByteRange* ranges, std::size_t count,
                    std::error_code& error);

// Ends both directions of a connected socket, from any thread, while the
// descriptor stays open: a wait for it to become ready, on whatever thread,
// ends at once. Failures (a socket never connected) are of no use to a caller
// that is giving the connection up.
void shut_down_connection(int descriptor);

// Closes `descriptor`; failures are of no use to a caller that is giving the
// descriptor up.
void close_descriptor(int descriptor);

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit in force afterwards. A server that keeps hundreds of connections
// must not run out at the usual default of 1024.
unsigned long raise_descriptor_limit();

}  // namespace qv::platform
