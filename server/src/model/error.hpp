#pragma once

#include <boost/system/result.hpp>

#include <exception>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace veloxa::model {

// An expected failure, as a value: what went wrong in words for the log or a reply, and the code of the
// library or system that reported it (SQLite's extended result code, an errno), 0 when there is none.
struct Error {
    int code = 0;
    std::string message;

    // Not an aggregate, so that a number is never taken for an Error: `Result<std::uint64_t>` can be made
    // from a plain count.
    Error() = default;
    Error(int error_code, std::string error_message) : code(error_code), message(std::move(error_message)) {}

    bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

// A value, or the error that kept it from being had; `Result<>` is success or an error. Functions that can
// fail in an expected way return one at every module boundary; `VELOXA_TRY` passes an error on.
template <typename T = void>
using Result = boost::system::result<T, Error>;

// What `Result::value()` throws for an error (code that checks the result first never reaches it): a
// std::runtime_error with the message.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

// Runs `work`, which says it failed by throwing (as the standard library, the JSON reader and the searches
// built on them do), and gives what it returned, or what it threw as an Error (the exception's text; none
// for one that is no std::exception). Jobs whose failure the caller takes in its stride (a discovery run
// that found nothing, a search that failed) are run through this, so that their callers check a value and
// none of them needs a catch of its own.
template <typename Work>
auto result_of(const Work& work) -> Result<std::invoke_result_t<const Work&>>
{
    using Value = std::invoke_result_t<const Work&>;
    try {
        if constexpr (std::is_void_v<Value>) {
            work();
            return {};
        } else {
            return Result<Value>(boost::system::in_place_value, work());
        }
    } catch (const std::exception& error) {
        return Result<Value>(boost::system::in_place_error, Error{0, error.what()});
    } catch (...) {
        return Result<Value>(boost::system::in_place_error, Error{});
    }
}

} // namespace veloxa::model

// Evaluates `expression`, a Result: an error returns from the enclosing function (which returns a Result),
// a value is what the whole expression gives. As Ladybird's TRY; the braced group is GCC's and Clang's.
#define VELOXA_TRY(expression)                                                                                 \
    __extension__({                                                                                            \
        auto veloxa_try_result = (expression);                                                                 \
        if (!veloxa_try_result)                                                                                \
            return veloxa_try_result.error();                                                                  \
        std::move(veloxa_try_result).value();                                                                  \
    })
