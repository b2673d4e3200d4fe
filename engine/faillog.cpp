#include "engine/faillog.h"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "util/log.h"

namespace engine {

bool ordinaryEnd(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

void logFailure(const boost::system::error_code& ec, const char* what) {
  if (ordinaryEnd(ec)) return;
  util::log::engineFailure(what ? what : "connection", ec ? ec.message() : std::string());
}

void logRefusal(unsigned status, std::string_view why) {
  util::log::engineFailure("answered " + std::to_string(status), why);
}

}  // namespace engine
