// The one translation unit that compiles Asio and Beast (the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION), so
// other files include only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
