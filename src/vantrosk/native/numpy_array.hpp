// New one-dimensional numpy arrays filled from C++: the positions, labels and
// numbers the native paths hand to pandas and numpy. numpy is the module
// already loaded (imported when it is not).
#pragma once

#include "support/names.hpp"
#include "support/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vantrosk::native {

// The numpy module.
support::Ref numpy_module();

namespace detail {

// np.empty(count, dtype=np.<dtype>) and its memory.
support::Ref empty_array(const support::Name& dtype, std::size_t count, std::size_t item_size, void*& items);

// Positions (std::size_t) become numpy.intp, the type take and argsort use.
template <class Item>
constexpr const support::Name& dtype_of()
{
    if constexpr (std::is_same_v<Item, std::size_t>) {
        return "intp"_py;
    } else if constexpr (std::is_same_v<Item, std::int64_t>) {
        return "int64"_py;
    } else {
        static_assert(std::is_same_v<Item, double>, "positions, int64 or float64 only");
        return "float64"_py;
    }
}

}  // namespace detail

// An array of `count` items, item i being fill(i).
template <class Item, class Fill>
support::Ref numpy_array(std::size_t count, Fill&& fill)
{
    void* memory = nullptr;
    support::Ref array = detail::empty_array(detail::dtype_of<Item>(), count, sizeof(Item), memory);
    auto* items = static_cast<Item*>(memory);
    for (std::size_t i = 0; i < count; ++i) {
        items[i] = fill(i);
    }
    return array;
}

// An array holding a copy of `items`.
template <class Item>
support::Ref numpy_array(const Item* items, std::size_t count)
{
    return numpy_array<Item>(count, [items](std::size_t i) { return items[i]; });
}

template <class Item>
support::Ref numpy_array(const std::vector<Item>& items)
{
    return numpy_array(items.data(), items.size());
}

}  // namespace vantrosk::native
