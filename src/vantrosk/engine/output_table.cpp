#include "engine/output_table.hpp"

namespace vantrosk::engine {

namespace {

struct SchemaPrivate {
    std::string format, name;
    std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* schema)
{
    auto* held = static_cast<SchemaPrivate*>(schema->private_data);
    for (ArrowSchema* child : held->children) {
        if (child->release != nullptr) {
            child->release(child);
        }
        delete child;
    }
    delete held;
    schema->release = nullptr;
}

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
        case Column::Kind::utf8:
            return "U";
    }
    return "l";
}

}  // namespace

struct ArrayExport {
    struct Private {
        std::shared_ptr<const Table> table;
        std::vector<const void*> buffers;
        std::vector<ArrowArray*> children;
    };

    static void release(ArrowArray* array)
    {
        auto* held = static_cast<Private*>(array->private_data);
        for (ArrowArray* child : held->children) {
            if (child->release != nullptr) {
                child->release(child);
            }
            delete child;
        }
        delete held;
        array->release = nullptr;
    }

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

    static void column(const std::shared_ptr<const Table>& table, const Column& column, ArrowArray& array)
    {
        auto held = std::make_unique<Private>();
        held->table = table;
        held->buffers.push_back(column.validity_.empty() ? nullptr : column.validity_.data());
        switch (column.kind_) {
            case Column::Kind::int64:
                held->buffers.push_back(column.ints_.data());
                break;
            case Column::Kind::float64:
                held->buffers.push_back(column.floats_.data());
                break;
            case Column::Kind::utf8:
                held->buffers.push_back(column.offsets_.data());
                held->buffers.push_back(column.chars_.data());
                break;
        }
        fill(array, held.release(), column.length_, column.null_count_);
    }

    static void table(const std::shared_ptr<const Table>& table, ArrowArray& array)
    {
        auto held = std::make_unique<Private>();
        held->table = table;
        held->buffers.push_back(nullptr);
        for (const Column& column : table->columns) {
            auto child = std::make_unique<ArrowArray>();
            ArrayExport::column(table, column, *child);
            held->children.push_back(child.release());
        }
        fill(array, held.release(), table->rows(), 0);
    }
};

void export_table(const std::shared_ptr<const Table>& table, ArrowSchema& schema, ArrowArray& array)
{
    std::vector<ArrowSchema*> children;
    try {
        for (const Column& column : table->columns) {
            auto child = std::make_unique<ArrowSchema>();
            fill_schema(*child, format_of(column.kind()), column.name(), ARROW_FLAG_NULLABLE, {});
            children.push_back(child.release());
        }
    } catch (...) {
        for (ArrowSchema* child : children) {
            child->release(child);
            delete child;
        }
        throw;
    }
    fill_schema(schema, "+s", "", 0, std::move(children));
    try {
        ArrayExport::table(table, array);
    } catch (...) {
        schema.release(&schema);
        throw;
    }
}

}  // namespace vantrosk::engine
