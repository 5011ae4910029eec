/*
 * Spreads the flights over worker threads that share one Shared object on run_pool's stack.
 * Workers claim flight indexes from a counter, write each result into its own slot and finally
 * report that they are done; the caller sleeps until all have reported, waking regularly to look
 * for signals and the stop object. Every thread has to be joined before Shared goes away or the
 * outcomes are moved out.
 */
#include "engine/pool.hpp"

#include "support/error.hpp"
#include "support/ref.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrosk::engine {

namespace {

// How long the calling thread waits before it looks for signals again.
constexpr auto signal_slice = std::chrono::milliseconds(100);

struct Shared {
    // n + 1 offsets delimit n flights: {0, 40, 95} gives two. At least one offset is required, as
    // the subtraction would wrap on an empty vector.
    explicit Shared(const Work& work_) : work(work_), outcomes(work_.offsets->size() - 1) {}

    const Work& work;
    std::vector<FlightOutcome> outcomes;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable finished_one;
    // Counts workers that have left their loop, not flights; guarded by mutex.
    std::size_t finished = 0;
};

void work_through(Shared& shared)
{
    Scratch scratch;
    Limits limits;
    limits.flight_timeout = shared.work.flight_timeout;
    limits.stopping = &shared.stopping;
    const std::vector<std::int64_t>& offsets = *shared.work.offsets;
    const std::size_t flights = shared.outcomes.size();
    for (;;) {
        // Each index is handed out once, so slots of outcomes need no lock. Relaxed order suffices
        // because the results reach the caller through the mutex and the join, not through this
        // counter.
        const std::size_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= flights || shared.stopping.load(std::memory_order_relaxed)) {
            break;
        }
        try {
            shared.outcomes[i] = run_flight(*shared.work.columns, static_cast<std::size_t>(offsets[i]),
                                            static_cast<std::size_t>(offsets[i + 1]), shared.work.settings,
                                            shared.work.zone, limits, scratch);
        } catch (...) {  // out of memory: the per-flight path may still manage it
            support::pass_forced_unwind();
            shared.outcomes[i] = FlightOutcome{};
            // The exception may have left the buffers half written, so the next flight starts with
            // new ones.
            scratch = Scratch{};
        }
    }
    {
        // Without the lock, the increment could fall between the waiter's test and its sleep, and
        // the notification would be missed until the slice ran out.
        std::lock_guard<std::mutex> lock(shared.mutex);
        ++shared.finished;
    }
    shared.finished_one.notify_all();
}

// Joins every started thread however the call ends, having told them to stop
// when it ends early; workers never touch the interpreter, so joining with
// the GIL held cannot deadlock.
class Threads {
public:
    explicit Threads(Shared& shared) : shared_(shared) {}
    ~Threads()
    {
        // Has no effect after a normal join; on an exception it ends the workers early. Destroying
        // a thread that is still joinable would terminate the process.
        shared_.stopping.store(true);
        join();
    }
    void start(std::size_t count)
    {
        threads_.reserve(count);
        for (std::size_t t = 0; t < count; ++t) {
            threads_.emplace_back(work_through, std::ref(shared_));
        }
    }
    void join()
    {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    std::size_t size() const noexcept { return threads_.size(); }

private:
    Shared& shared_;
    std::vector<std::thread> threads_;
};

// 1 when the caller's stop object is set, 0 when not (or there is none), -1
// with a Python error pending.
int stop_asked(PyObject* stop)
{
    if (stop == nullptr) {
        return 0;
    }
    support::Ref set = support::Ref::steal_optional(PyObject_CallMethod(stop, "is_set", nullptr));
    return set ? PyObject_IsTrue(set.get()) : -1;
}

}  // namespace

std::vector<FlightOutcome> run_pool(const Work& work)
{
    Shared shared(work);
    const std::size_t flights = shared.outcomes.size();
    // At least one thread even for no flights, and never more than there are flights: 8 threads
    // for 3 flights become 3.
    const std::size_t count = std::max<std::size_t>(1, std::min(work.threads, flights));
    {
        Threads threads(shared);
        try {
            threads.start(count);
        } catch (const std::system_error&) {
            // A partial start is enough, since the threads that did start drain the shared counter
            // between them.
            if (threads.size() == 0) {
                support::raise(PyExc_RuntimeError, "the engine could not start a thread");
            }
        }
        // The wait compares with the threads really started; comparing with count would never
        // succeed after a partial start.
        const std::size_t started = threads.size();
        for (;;) {
            bool done = false;
            Py_BEGIN_ALLOW_THREADS
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                done = shared.finished_one.wait_for(lock, signal_slice, [&] { return shared.finished == started; });
            }
            Py_END_ALLOW_THREADS
            if (done) {
                break;
            }
            // The stop object is not called when a signal handler has raised, as a Python call
            // must not run with an error pending.
            const int stopped = PyErr_CheckSignals() < 0 ? -1 : stop_asked(work.stop);
            if (stopped != 0) {
                shared.stopping.store(true);
                Py_BEGIN_ALLOW_THREADS
                threads.join();
                Py_END_ALLOW_THREADS
                if (stopped > 0) {
                    support::raise(PyExc_InterruptedError, "the engine's call was stopped");
                }
                support::throw_pending_error();
            }
        }
        // A worker counts itself before its last notify, so it may still be using shared when the
        // wait ends.
        threads.join();
    }
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(shared.outcomes);
}

}  // namespace vantrosk::engine
