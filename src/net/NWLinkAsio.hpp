#pragma once

// Only for .cpp files that accept TCP connections: it pulls in Boost.Asio.
#include <boost/asio/ip/tcp.hpp>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include "net/NWLink.hpp"

namespace brivel {

// A LAN link over an accepted socket; the socket's io_context must be the one of the AsioQueue
// the link is started on. The listener's TCP settings are applied to the socket as well.
std::shared_ptr<NWLink> makeNWLink(boost::asio::ip::tcp::socket socket, TransportKind kind = TransportKind::lan);

// Applies the listener's settings to a listening or a connected socket (Linux hands a listening
// socket's options down to the connections it accepts). Options the system refuses are skipped:
// none of them is needed for the link to work.
template <class Socket>
void applyTcpParameters(Socket& socket, const NWLink::TcpParameters& parameters) {
    namespace asio = boost::asio;
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(parameters.noDelay), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(parameters.keepAliveIdleSeconds),
                      ignored);
    socket.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(parameters.keepAliveIntervalSeconds), ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(parameters.keepAliveProbes),
                      ignored);
    // A dual-stack socket carries IPv4 peers too: mark both families, whichever applies.
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>(parameters.trafficClass), ignored);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_IPV6, IPV6_TCLASS>(parameters.trafficClass),
                      ignored);
}

}  // namespace brivel
