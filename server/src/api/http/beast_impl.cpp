// Asio and Beast compiled once for the whole program (the library is built with their separate-compilation
// switches), so the files that use them stay quick to compile.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
