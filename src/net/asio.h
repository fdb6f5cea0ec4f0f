#pragma once
// The loop's Asio context, for the translation units of this package (and of
// later ones) that put sockets or timers on the network thread. Everything
// run on it follows the contract of loop.h.

#include <boost/asio/io_context.hpp>

#include "net/loop.h"

namespace ferrow::net {

boost::asio::io_context& IoContext(Loop& loop);

}  // namespace ferrow::net
