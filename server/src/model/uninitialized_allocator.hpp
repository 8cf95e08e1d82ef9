#pragma once

#include <memory>
#include <new>
#include <utility>

namespace veloxa::model {

// An allocator whose lists' new numbers are left without a value where a list's `resize` would make them
// zero. A large list that several threads then write part by part has each part's memory faulted in by the
// thread that writes it, instead of all of it by one thread writing zeros first.
template <typename Number>
struct UninitializedAllocator : std::allocator<Number> {
    using value_type = Number;

    UninitializedAllocator() = default;
    template <typename Other>
    UninitializedAllocator(const UninitializedAllocator<Other>&) noexcept
    {
    }

    template <typename Made>
    void construct(Made* place) noexcept
    {
        ::new (static_cast<void*>(place)) Made;
    }
    template <typename Made, typename... Arguments>
    void construct(Made* place, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(place)) Made(std::forward<Arguments>(arguments)...);
    }
};

} // namespace veloxa::model
