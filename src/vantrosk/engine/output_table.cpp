/*
 * Exports a shared table through the Arrow C data interface as one struct-typed schema and array
 * with a child per column. Column values are not copied: arrays point into the table's own
 * buffers, and each array node holds a shared reference that keeps them alive. The schema tree is
 * built first and owns its strings; the array tree follows, and if it fails the schema is released
 * again. Every node carries its own release callback, which frees its children, then its private
 * data.
 */
#include "engine/output_table.hpp"

#include "support/error.hpp"

namespace vantrosk::engine {

namespace {

// Backs the raw pointers in an ArrowSchema. It lives on the heap at a fixed address, so the string
// and child pointers taken from it hold until release.
struct SchemaPrivate {
    std::string format, name;
    std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* schema)
{
    auto* held = static_cast<SchemaPrivate*>(schema->private_data);
    for (ArrowSchema* child : held->children) {
        // A null release marks a child that was never filled or that a consumer has moved out;
        // only its struct is then left to delete.
        if (child != nullptr && child->release != nullptr) {
            child->release(child);
        }
        delete child;
    }
    delete held;
    schema->release = nullptr;
}

// Takes over the child pointers only if it returns. The sole allocation comes before the first
// write to the schema, so a throw leaves release unset.
void fill_schema(ArrowSchema& schema, std::string format, std::string name, std::int64_t flags,
                 std::vector<ArrowSchema*> children)
{
    auto* held = new SchemaPrivate{std::move(format), std::move(name), std::move(children)};
    schema.format = held->format.c_str();
    schema.name = held->name.c_str();
    schema.metadata = nullptr;
    schema.flags = flags;
    schema.n_children = static_cast<std::int64_t>(held->children.size());
    schema.children = held->children.empty() ? nullptr : held->children.data();
    schema.dictionary = nullptr;
    schema.release = release_schema;
    schema.private_data = held;
}

const char* format_of(Column::Kind kind)
{
    switch (kind) {
        case Column::Kind::int64:
            return "l";
        case Column::Kind::float64:
            return "g";
        // Large UTF-8, the Arrow string layout with 64-bit offsets.
        case Column::Kind::utf8:
            return "U";
    }
    return "l";
}

}  // namespace

struct ArrayExport {
    struct Private {
        // Held by parent and children alike, so a child moved out of its parent can outlive it.
        std::shared_ptr<const Table> table;
        std::vector<const void*> buffers;
        std::vector<ArrowArray*> children;
    };

    static void release(ArrowArray* array)
    {
        auto* held = static_cast<Private*>(array->private_data);
        for (ArrowArray* child : held->children) {
            if (child != nullptr && child->release != nullptr) {
                child->release(child);
            }
            delete child;
        }
        delete held;
        array->release = nullptr;
    }

    // Copies sizes and pointers out of the private vectors, so it must run again if they grow
    // afterwards.
    static void fill(ArrowArray& array, Private* held, std::int64_t length, std::int64_t null_count)
    {
        array.length = length;
        array.null_count = null_count;
        array.offset = 0;
        array.n_buffers = static_cast<std::int64_t>(held->buffers.size());
        array.n_children = static_cast<std::int64_t>(held->children.size());
        array.buffers = held->buffers.data();
        array.children = held->children.empty() ? nullptr : held->children.data();
        array.dictionary = nullptr;
        array.release = release;
        array.private_data = held;
    }

    // The private data is owned by `array` from fill() on; before, a failure frees it here.
    static void column(const std::shared_ptr<const Table>& table, const Column& column, ArrowArray& array)
    {
        auto* held = new Private{table, {}, {}};
        try {
            // Arrow reads a null validity pointer as no nulls, but the slot must still be there:
            // int64 and float64 columns export two buffers, utf8 three.
            held->buffers.push_back(column.validity_.empty() ? nullptr : column.validity_.data());
            if (column.kind_ == Column::Kind::int64) {
                held->buffers.push_back(column.ints_.data());
            } else if (column.kind_ == Column::Kind::float64) {
                held->buffers.push_back(column.floats_.data());
            } else {
                held->buffers.push_back(column.offsets_.data());
                held->buffers.push_back(column.chars_.data());
            }
        } catch (...) {
            support::pass_forced_unwind();
            delete held;
            throw;
        }
        fill(array, held, column.length_, column.null_count_);
    }

    static void table(const std::shared_ptr<const Table>& table, ArrowArray& array)
    {
        // Children join `held` as soon as they are filled, so that a failure
        // part way releases those made so far.
        ArrowArray partial{};
        // A struct array has one buffer, its validity, null here because rows themselves are never
        // null.
        fill(partial, new Private{table, {nullptr}, {}}, table->rows(), 0);
        auto* held = static_cast<Private*>(partial.private_data);
        try {
            for (const Column& column : table->columns) {
                // The slot is reserved before allocating, so a throwing push_back cannot leak a
                // new child.
                held->children.push_back(nullptr);
                held->children.back() = new ArrowArray{};
                ArrayExport::column(table, column, *held->children.back());
            }
        } catch (...) {
            support::pass_forced_unwind();
            release(&partial);
            throw;
        }
        // Refreshes the child pointer and count, which were null and 0 in the first fill; with two
        // columns n_children becomes 2. The partial struct is simply dropped, its private data now
        // belonging to the output array.
        fill(array, held, table->rows(), 0);
    }
};

void export_table(const std::shared_ptr<const Table>& table, ArrowSchema& schema, ArrowArray& array)
{
    std::vector<ArrowSchema*> children;
    try {
        for (const Column& column : table->columns) {
            children.push_back(nullptr);
            children.back() = new ArrowSchema{};
            fill_schema(*children.back(), format_of(column.kind()), column.name(), ARROW_FLAG_NULLABLE, {});
        }
        // Passes a copy of the vector, so the local one can still free the children if this call
        // throws.
        fill_schema(schema, "+s", "", 0, children);
    } catch (...) {
        support::pass_forced_unwind();
        for (ArrowSchema* child : children) {
            if (child != nullptr && child->release != nullptr) {
                child->release(child);
            }
            delete child;
        }
        throw;
    }
    try {
        ArrayExport::table(table, array);
    } catch (...) {
        support::pass_forced_unwind();
        schema.release(&schema);
        throw;
    }
}

}  // namespace vantrosk::engine
