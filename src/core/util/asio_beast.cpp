// Boost.Asio and Boost.Beast are compiled once, here (the build defines their
// SEPARATE_COMPILATION switches for every unit), instead of inline in every unit that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
