// The flights of plain Parquet files, read and run without pyarrow: each
// step decodes row groups until enough whole flights are held (a flight is
// whole once a row of the next key is read, or the files end), and runs them
// on the pool. The flights' rows must stand together: a key that comes again
// raises NotGrouped, for the caller to read the rest another way.
#pragma once

#include "engine/parquet/parquet_file.hpp"
#include "engine/pool.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vantrosk::engine::parquet {

struct NotGrouped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The key, time and value columns' indices in one file's layout.
struct FileColumns {
    std::size_t key = 0, time = 0, value = 0;
};

// Whole flights decoded: rows [offsets[i], offsets[i + 1]) are flight i,
// whose key is keys[i].
struct FlightRows {
    std::vector<std::int64_t> keys;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int64_t> ticks;
    std::vector<std::int64_t> ints;        // values of integer columns
    std::vector<double> floats;            // values of FLOAT and DOUBLE columns
    std::optional<std::int64_t> boundary;  // the largest key read so far
    std::size_t rows() const noexcept { return ticks.size(); }
};

// Two threads that decode columns beside the caller, kept for the reader's life:
// threads started for each step would each take one of glibc's arenas and keep
// there what they freed, and a long run's memory would grow with its length.
class DecodeHelpers {
public:
    DecodeHelpers() = default;
    DecodeHelpers(const DecodeHelpers&) = delete;
    DecodeHelpers& operator=(const DecodeHelpers&) = delete;
    ~DecodeHelpers();

    // Runs the two tasks on the helpers (here, where a thread cannot start)
    // while the caller runs `own`; throws what any of them threw once all are
    // done.
    void run(const std::array<std::function<void()>, 2>& tasks, const std::function<void()>& own);

private:
    void serve(std::size_t slot);

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> threads_;
    const std::function<void()>* task_[2] = {nullptr, nullptr};
    std::exception_ptr failure_[2];
    std::size_t pending_ = 0;
    std::uint64_t generation_ = 0;
    bool closing_ = false;
};

class DirectReader {
public:
    // `files` and `columns` pair up; every file's time column has the same
    // unit and every value column is of one kind (integers or floats).
    DirectReader(std::vector<Layout> files, std::vector<FileColumns> columns, std::int64_t ticks_per_second,
                 bool integer_values);

    // The next whole flights, at least `rows` rows of them unless the files
    // end; none once they have. Decodes with `threads` threads.
    std::optional<FlightRows> next(std::size_t rows, std::size_t threads);

    std::int64_t ticks_per_second() const noexcept { return ticks_per_second_; }
    bool integer_values() const noexcept { return integer_values_; }
    std::mutex& busy() noexcept { return busy_; }  // one step at a time

private:
    void append_group(FlightRows& held, std::size_t threads);

    std::vector<Layout> files_;
    std::vector<FileColumns> columns_;
    std::int64_t ticks_per_second_;
    bool integer_values_;
    std::size_t file_ = 0, group_ = 0;
    FlightRows carried_;  // the last key's rows: its flight may go on in the next row group
    std::mutex busy_;
    DecodeHelpers helpers_;
};

// InputColumns over the rows (which must outlive them).
InputColumns columns_over(const FlightRows& rows, std::int64_t ticks_per_second, bool integer_values);

}  // namespace vantrosk::engine::parquet
