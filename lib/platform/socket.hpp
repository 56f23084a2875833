#pragma once
// Stream sockets as the servers and clients of the web layer need them: made
// and accepted close-on-exec in the same call, so that no program another
// thread starts meanwhile inherits a listener or a connection, and the
// process's limit on open descriptors raised as far as it may go.

#include <system_error>

namespace qv::platform {

// Address families of the sockets made here.
enum class AddressFamily { ipv4, ipv6 };

// A new TCP socket, close-on-exec. Throws std::system_error naming "socket".
int open_stream_socket(AddressFamily family);

// The next pending connection of `listener`, close-on-exec; -1 with `error`
// set when there is none or accepting failed (a listener in non-blocking mode
// gives operation_would_block when nothing is pending).
int accept_connection(int listener, std::error_code& error);

// Closes `descriptor`; failures are of no use to a caller that is giving the
// descriptor up.
void close_descriptor(int descriptor);

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit in force afterwards. A server that keeps hundreds of connections
// must not run out at the usual default of 1024.
unsigned long raise_descriptor_limit();

}  // namespace qv::platform
