// The error value of every module: what `Result::value()` throws for one (a result used without a check
// stops the work with the error's words, as an exception the session or `main` reports), and how a test
// prints one.
#include "model/error.hpp"

#include <stdexcept>

namespace veloxa::model {

std::ostream& operator<<(std::ostream& out, const Error& error)
{
    return out << error.message << " (code " << error.code << ")";
}

void throw_exception_from_error(const Error& error, const boost::source_location&)
{
    throw std::runtime_error(error.message);
}

} // namespace veloxa::model
