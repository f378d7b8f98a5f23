// Asio's TLS implementation, apart from the rest so that a program without TLS links none of
// OpenSSL's TLS code (its tables are relocated at every start).
#include <boost/asio/ssl/impl/src.hpp>
