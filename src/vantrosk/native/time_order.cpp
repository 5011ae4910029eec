/*
 * Finds the row order of a table by time, from the cheapest answer to the dearest. Strictly
 * increasing times need no list, distinct times take the kernel's order, and only ties go to
 * numpy's argsort, whose result replaces the kernel's. The kernels run without the GIL, so the
 * Python calls come after that block.
 */
#include "native/time_order.hpp"

#include "kernels/time_order.hpp"
#include "support/buffer.hpp"
#include "support/call.hpp"
#include "support/gil.hpp"
#include "support/text.hpp"

namespace vantrosk::native {

std::optional<RowOrder> time_order(const SampleTable& table)
{
    const std::size_t rows = table.rows();
    RowOrder order;
    kernels::TimeOrder how = kernels::TimeOrder::increasing;
    // A table in time order (the common case) needs no list of its rows.
    support::without_gil([&] {
        order.increasing = kernels::strictly_increasing(table.times(), rows);
        if (!order.increasing) {
            how = kernels::ascending_time_order(table.times(), rows, order.rows);
        }
    });
    if (how != kernels::TimeOrder::ties) {
        return order;
    }
    // The datetime64 array pandas hands to argsort, by its kind of sort.
    support::Ref dtype = support::join({"datetime64[", table.time_unit(), "]"});
    support::Ref datetimes = support::call_method(table.time_ticks(), "view"_py, dtype);
    support::Ref indexer = support::call_method(datetimes, "argsort"_py, support::kw("kind"_py, "quicksort"_py));
    support::BufferView view = support::BufferView::contiguous_vector(indexer.get());
    // Positions are read as Py_ssize_t below, so another item size or length ends in nothing.
    if (!view || view.size() != rows || view.item_size() != sizeof(Py_ssize_t)) {
        return std::nullopt;
    }
    const auto* positions = static_cast<const Py_ssize_t*>(view.data());
    for (std::size_t i = 0; i < rows; ++i) {
        if (positions[i] < 0 || static_cast<std::size_t>(positions[i]) >= rows) {
            return std::nullopt;
        }
        // Assigns by index without resizing, so the kernel must leave `rows` entries in order.rows
        // even when it reports ties.
        order.rows[i] = static_cast<std::size_t>(positions[i]);
    }
    return order;
}

}  // namespace vantrosk::native
