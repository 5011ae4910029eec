/*
 * Reads row groups in file order and cuts their rows into batches of whole flights. A call to
 * next() starts from the rows the call before carried over, has append_group() decode and check
 * one row group after another, then splits off the last flight while row groups remain. With more
 * than one thread, the caller decodes the value column while DecodeHelpers' two threads take the
 * others, and mutex_ guards the tasks and failures passed between them. The reader's position and
 * carried rows have no lock here, so calls to next() must not overlap.
 */
#include "engine/parquet/direct_run.hpp"

#include "support/error.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace vantrosk::engine::parquet {

namespace {

// The three columns of one row group, decoded side by side.
struct GroupValues {
    Values key, time, value;
};

// The three decodes only read the layout and each writes a Values of its own, so they can run side
// by side. The lambdas refer to this frame, which holds because run() returns only after they have
// ended.
void decode_group(const Layout& layout, std::size_t group, const FileColumns& columns, GroupValues& out,
                  DecodeHelpers* helpers)
{
    if (helpers == nullptr) {
        decode(layout, group, columns.key, out.key);
        decode(layout, group, columns.time, out.time);
        decode(layout, group, columns.value, out.value);
        return;
    }
    helpers->run({[&] { decode(layout, group, columns.key, out.key); },
                  [&] { decode(layout, group, columns.time, out.time); }},
                 [&] { decode(layout, group, columns.value, out.value); });
}

}  // namespace

// Must not run during a call to run(): serve() looks at closing_ before it takes a task, so a task
// handed over but not begun would be dropped.
DecodeHelpers::~DecodeHelpers()
{
    {
        // Set under the mutex, so that a helper cannot test closing_, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

// Gives each started helper one task under the lock, runs own and the tasks left over, then waits
// until pending_ is back at 0. With one helper started, aside is 1: tasks[0] goes to it and
// tasks[1] runs here after own.
void DecodeHelpers::run(const std::array<std::function<void()>, 2>& tasks, const std::function<void()>& own)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Helpers start on the first call and stay; a start that failed is tried again on the next
    // call. A new helper blocks on mutex_ until it is unlocked below, so it finds its task already
    // set.
    while (threads_.size() < tasks.size()) {
        try {
            threads_.emplace_back(&DecodeHelpers::serve, this, threads_.size());
        } catch (const std::system_error&) {
            break;  // the tasks without a thread run here
        }
    }
    const std::size_t aside = threads_.size();
    for (std::size_t slot = 0; slot < aside; ++slot) {
        task_[slot] = &tasks[slot];
        failure_[slot] = nullptr;
    }
    pending_ = aside;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    std::exception_ptr here;
    try {
        own();
        for (std::size_t slot = aside; slot < tasks.size(); ++slot) {
            tasks[slot]();
        }
    } catch (...) {
        support::pass_forced_unwind();
        here = std::current_exception();
    }
    lock.lock();
    // Waits even when own threw, as the helpers may still use tasks and what these refer to in the
    // caller's frame.
    finished_.wait(lock, [&] { return pending_ == 0; });
    // Only one failure can go on: that of the caller's thread comes first, then slot 0's, then
    // slot 1's.
    for (const std::exception_ptr& failure : {here, failure_[0], failure_[1]}) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// seen is the generation this helper last took on. It is compared before sleeping, so a
// notification sent while the helper was not yet waiting is not lost.
void DecodeHelpers::serve(std::size_t slot)
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return closing_ || (generation_ != seen && task_[slot] != nullptr); });
        if (closing_) {
            return;
        }
        seen = generation_;
        const std::function<void()>* task = task_[slot];
        // The task runs unlocked; otherwise the helpers and the caller would take turns.
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*task)();
        } catch (...) {
            support::pass_forced_unwind();
            failure = std::current_exception();
        }
        lock.lock();
        failure_[slot] = failure;
        task_[slot] = nullptr;
        if (--pending_ == 0) {
            finished_.notify_all();
        }
    }
}

DirectReader::DirectReader(std::vector<Layout> files, std::vector<FileColumns> columns, std::int64_t ticks_per_second,
                           bool integer_values)
    : files_(std::move(files)),
      columns_(std::move(columns)),
      ticks_per_second_(ticks_per_second),
      integer_values_(integer_values)
{
    // The same file_ indexes both vectors later on, so their lengths must match.
    if (files_.size() != columns_.size()) {
        throw std::invalid_argument("one set of columns per file");
    }
}

// With rows = 100 and offsets {0, 60, 130, 150}, the first two flights hold 130 rows, so reading
// stops. If row groups remain, the third flight's 20 rows are carried over and 130 rows are
// returned.
std::optional<FlightRows> DirectReader::next(std::size_t rows, std::size_t threads)
{
    FlightRows held = std::move(carried_);
    carried_ = FlightRows{};
    auto more = [&] {
        // Steps over used-up files and files without row groups, so file_ and group_ name a real
        // row group whenever this gives true.
        while (file_ < files_.size() && group_ >= files_[file_].groups.size()) {
            ++file_, group_ = 0;
        }
        return file_ < files_.size();
    };
    while (more()) {
        // Every flight but the last is whole while row groups remain.
        const std::size_t whole = held.keys.empty() ? 0 : static_cast<std::size_t>(held.offsets[held.keys.size() - 1]);
        if (whole >= rows && held.keys.size() > 1) {
            break;
        }
        append_group(held, threads);
    }
    if (held.keys.empty()) {
        return std::nullopt;
    }
    if (more()) {  // the last flight waits for the next row group
        const auto begin = static_cast<std::size_t>(held.offsets[held.keys.size() - 1]);
        carried_.keys.push_back(held.keys.back());
        carried_.ticks.assign(held.ticks.begin() + static_cast<std::ptrdiff_t>(begin), held.ticks.end());
        if (integer_values_) {
            carried_.ints.assign(held.ints.begin() + static_cast<std::ptrdiff_t>(begin), held.ints.end());
        } else {
            carried_.floats.assign(held.floats.begin() + static_cast<std::ptrdiff_t>(begin), held.floats.end());
        }
        carried_.offsets = {0, static_cast<std::int64_t>(carried_.ticks.size())};
        // The boundary goes along although the flights behind it are handed out; otherwise their
        // keys could come again and pass for new ones.
        carried_.boundary = held.boundary;
        held.keys.pop_back();
        held.offsets.pop_back();
        held.ticks.resize(begin);
        held.ints.resize(integer_values_ ? begin : 0);
        held.floats.resize(integer_values_ ? 0 : begin);
    }
    return held;
}

// The last offset is a placeholder until the flight's end is known. From empty, the keys 7 7 8
// give offsets {0, 0}, then {0, 2, 0} at the 8, and {0, 2, 3} after the loop.
void DirectReader::append_group(FlightRows& held, std::size_t threads)
{
    const Layout& layout = files_[file_];
    const FileColumns& columns = columns_[file_];
    const std::size_t group = group_++;
    GroupValues values;
    decode_group(layout, group, columns, values, threads > 1 ? &helpers_ : nullptr);
    if (values.key.nulls != 0 || values.time.nulls != 0 || values.value.nulls != 0) {
        throw Unsupported("a null where the statistics count none");
    }
    const std::vector<std::int64_t>& keys = values.key.ints;
    const std::size_t n = keys.size();
    // Without rows both vectors are empty and the kind cannot be told, hence the n > 0 in the test
    // below.
    const bool integer = !values.value.ints.empty() || values.value.floats.empty();
    const std::size_t value_count = integer ? values.value.ints.size() : values.value.floats.size();
    if (values.time.ints.size() != n || value_count != n || (n > 0 && integer != integer_values_)) {
        throw Damaged("the columns of a row group differ in length or kind");
    }
    if (n == 0) {
        return;
    }
    // A key of this row group may stand where the one before ended (its flight going on);
    // any other key must be new. Keys at or below the largest one before could have been
    // seen already.
    const std::int64_t high = *std::max_element(keys.begin(), keys.end());
    const std::size_t base = held.ticks.size();
    std::unordered_set<std::int64_t> here;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && keys[i] == keys[i - 1]) {
            continue;
        }
        const std::int64_t key = keys[i];
        if (i == 0 && !held.keys.empty() && held.keys.back() == key) {
            continue;  // the last flight goes on
        }
        // With boundary 9 and last key 9, the keys 9 9 12 go on with flight 9 and open 12, while 9
        // 12 9 throws at the second 9.
        if ((held.boundary && key <= *held.boundary) || !here.insert(key).second) {
            throw NotGrouped("a flight's rows do not stand together");
        }
        held.offsets.back() = static_cast<std::int64_t>(base + i);
        held.keys.push_back(key);
        held.offsets.push_back(0);
    }
    held.offsets.back() = static_cast<std::int64_t>(base + n);
    held.boundary = held.boundary ? std::max(*held.boundary, high) : high;
    // Should the next row group begin with the largest key so far while that key's rows
    // here are not the last, it comes again: said before any of its rows are handed on.
    if (held.keys.back() != *held.boundary) {
        // Finds the next row group that has rows, in later files too. If the first row group holds
        // 9 then 5, the boundary is 9 and the last key 5, so a next minimum of 9 or less, or an
        // unknown one, throws.
        for (std::size_t f = file_, g = group_; f < files_.size(); ++f, g = 0) {
            const auto& groups = files_[f].groups;
            while (g < groups.size() && groups[g].rows == 0) {
                ++g;
            }
            if (g < groups.size()) {
                const std::optional<std::int64_t>& low = groups[g].columns[columns_[f].key].min_int;
                if (!low || *low <= *held.boundary) {
                    throw NotGrouped("a flight's rows do not stand together");
                }
                break;
            }
        }
    }
    held.ticks.insert(held.ticks.end(), values.time.ints.begin(), values.time.ints.end());
    if (integer_values_) {
        held.ints.insert(held.ints.end(), values.value.ints.begin(), values.value.ints.end());
    } else {
        held.floats.insert(held.floats.end(), values.value.floats.begin(), values.value.floats.end());
    }
}

// Only the vector of the reader's kind is filled, so integer_values must be the flag the rows were
// read with.
InputColumns columns_over(const FlightRows& rows, std::int64_t ticks_per_second, bool integer_values)
{
    const void* values = integer_values ? static_cast<const void*>(rows.ints.data())
                                        : static_cast<const void*>(rows.floats.data());
    return InputColumns::over(rows.ticks.data(), values, rows.rows(), integer_values, ticks_per_second);
}

}  // namespace vantrosk::engine::parquet
