#include "engine/faillog.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "util/log.h"

namespace engine {

void logFailure(const boost::system::error_code& ec, const char* what) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
      ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return;
  util::log::engineFailure(what ? what : "connection", ec ? ec.message() : std::string());
}

}  // namespace engine
