#include "ecc/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <thread>

#include "thread_ready.hpp"

namespace velkacq::ecc {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

std::optional<std::uint64_t> setting(const char* text) {
    if (text == nullptr) return std::nullopt;
    return parse_decimal(text);
}

std::size_t clamp_to_size(std::uint64_t value) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

PoolSettings pool_settings(const char* num_threads, const char* max_threads, const char* stack_size,
                           unsigned logical_processors) {
    const std::size_t logical = logical_processors == 0 ? 1 : logical_processors;
    PoolSettings s;
    if (const auto n = setting(num_threads)) {
        s.workers = *n == 0 ? logical : clamp_to_size(*n);
    } else if (const auto m = setting(max_threads); m && *m > 0) {
        s.workers = clamp_to_size(*m);
    } else {
        s.workers = logical;
    }
    if (const auto bytes = setting(stack_size)) {
        s.stack_size = std::max<std::size_t>(clamp_to_size(*bytes), PTHREAD_STACK_MIN);
    }
    return s;
}

PoolSettings pool_settings_from_environment() {
    return pool_settings(std::getenv("VELKACQ_NUM_THREADS"), std::getenv("VELKACQ_MAX_THREADS"),
                         std::getenv("VELKACQ_THREAD_STACK_SIZE"), std::thread::hardware_concurrency());
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Guards the job queue. Every hold is a few instructions, and a sleeping
// mutex would make each contended hand-over cost a thread wake-up.
class SpinLock {
public:
    void lock() {
        for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins > 64)
                    std::this_thread::yield();
                else
                    cpu_relax();
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

struct Locked {
    explicit Locked(SpinLock& l) : lock(l) { lock.lock(); }
    ~Locked() { lock.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    SpinLock& lock;
};

// How long an idle thread keeps looking before it sleeps: back-to-back
// scans then find their workers awake.
constexpr auto idle_spin = std::chrono::microseconds(50);

template <class Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + idle_spin;
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Runs tasks until none is left to take; keeps the first fault.
void take_tasks(std::atomic<std::size_t>& next, std::size_t count, void (*call)(void*, std::size_t), void* ctx,
                std::exception_ptr& fault) {
    for (;;) {
        const std::size_t task = next.fetch_add(1, std::memory_order_relaxed);
        if (task >= count) return;
        try {
            call(ctx, task);
        } catch (...) {
            if (!fault) fault = std::current_exception();
        }
    }
}

}  // namespace

// Lines that one thread writes while others read apart from each other:
// every task taken writes `next`, and every lock hand-over writes `lock`
// while idle workers poll `posted`.
inline constexpr std::size_t cache_line = 64;

struct WorkerPool::Job {
    void (*call)(void*, std::size_t);
    void* ctx;
    std::size_t count;
    std::exception_ptr fault;                                  // under the lock
    alignas(cache_line) std::atomic<std::size_t> next{0};      // taken without the lock
    alignas(cache_line) std::atomic<std::size_t> attached{0};  // workers that may still touch the job
};

struct WorkerPool::State {
    SpinLock lock;
    std::deque<Job*> queue;  // jobs with tasks left; workers take the front one
    // Bumped on every new job and every finished job; threads sleep on them.
    alignas(cache_line) std::atomic<std::uint32_t> posted{0};
    alignas(cache_line) std::atomic<std::uint32_t> finished{0};
    // Workers that have got ready for a throw, or found no room to and ended.
    std::atomic<std::uint32_t> started{0};
};

WorkerPool::WorkerPool(const PoolSettings& settings) : state_(new State) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A size the system refuses leaves its default.
    pthread_attr_setstacksize(&attr, settings.stack_size);
    // Workers take no asynchronous signals: the interpreter expects them on
    // its main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // One worker at a time gets ready, each before the pool takes a job: a
    // worker's readying frees a block for the runtime's thread state to take,
    // which a worker already at work, or another getting ready, could take
    // first under an exhausted address space.
    for (std::size_t i = 0; i < settings.workers; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, &WorkerPool::worker_main, this) != 0) break;
        ++workers_;
        const auto before = static_cast<std::uint32_t>(i);
        while (state_->started.load(std::memory_order_acquire) == before)
            state_->started.wait(before, std::memory_order_acquire);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
}

void* WorkerPool::worker_main(void* self) {
    auto& pool = *static_cast<WorkerPool*>(self);
    const bool ready = make_ready_to_throw();
    pool.state_->started.fetch_add(1, std::memory_order_release);
    pool.state_->started.notify_all();
    // A worker that cannot get ready for a throw ends at once; the others
    // and the callers take its share of the tasks.
    if (ready) pool.work();
    return nullptr;
}

void WorkerPool::work() {
    State& st = *state_;
    for (;;) {
        const std::uint32_t seen = st.posted.load(std::memory_order_acquire);
        Job* job = nullptr;
        {
            Locked locked(st.lock);
            if (!st.queue.empty()) {
                job = st.queue.front();
                job->attached.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (job == nullptr) {
            if (!spin_until([&] { return st.posted.load(std::memory_order_relaxed) != seen; }))
                st.posted.wait(seen, std::memory_order_acquire);
            continue;
        }
        // Wake-ups spread from worker to worker while tasks are left: the
        // caller wakes one and goes on with the tasks, and a job that the
        // caller and the awake workers finish soon wakes nobody more.
        if (job->next.load(std::memory_order_relaxed) + 1 < job->count) st.posted.notify_one();
        std::exception_ptr fault;
        take_tasks(job->next, job->count, job->call, job->ctx, fault);
        {
            Locked locked(st.lock);
            if (fault && !job->fault) job->fault = std::move(fault);
            if (!st.queue.empty() && st.queue.front() == job) st.queue.pop_front();
        }
        // The caller may free the job once this reaches 0.
        if (job->attached.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            st.finished.fetch_add(1, std::memory_order_release);
            st.finished.notify_all();
        }
    }
}

void WorkerPool::run_tasks(std::size_t count, void (*call)(void*, std::size_t), void* ctx) {
    if (count == 0) return;
    Job job{call, ctx, count, nullptr};
    State& st = *state_;
    if (workers_ > 0) {
        {
            Locked locked(st.lock);
            st.queue.push_back(&job);
        }
        st.posted.fetch_add(1, std::memory_order_release);
        st.posted.notify_one();
    }
    // The caller takes tasks too: it is awake already, while a sleeping
    // worker takes a while to wake.
    std::exception_ptr fault;
    take_tasks(job.next, job.count, call, ctx, fault);
    if (workers_ > 0) {
        {
            Locked locked(st.lock);
            std::erase(st.queue, &job);  // no worker attaches from now on
        }
        // Attached workers are each finishing one last task.
        const auto idle = [&] { return job.attached.load(std::memory_order_acquire) == 0; };
        if (!spin_until(idle)) {
            for (;;) {
                const std::uint32_t seen = st.finished.load(std::memory_order_acquire);
                if (idle()) break;
                st.finished.wait(seen, std::memory_order_acquire);
            }
        }
        Locked locked(st.lock);
        if (!fault) fault = std::move(job.fault);
    }
    if (fault) std::rethrow_exception(fault);
}

namespace {

std::atomic<WorkerPool*> process_pool{nullptr};
pthread_mutex_t process_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
bool fork_handler_registered = false;  // guarded by process_pool_mutex

// The child of fork() has none of the parent's workers and may have copied
// the mutex locked; it forgets the parent's pool and makes its own.
void forget_pool_in_child() {
    process_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
    process_pool.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

WorkerPool& WorkerPool::instance() {
    if (WorkerPool* pool = process_pool.load(std::memory_order_acquire)) return *pool;
    struct Locked {
        Locked() { pthread_mutex_lock(&process_pool_mutex); }
        ~Locked() { pthread_mutex_unlock(&process_pool_mutex); }
    } locked;
    WorkerPool* pool = process_pool.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        if (!fork_handler_registered) {
            pthread_atfork(nullptr, nullptr, forget_pool_in_child);
            fork_handler_registered = true;
        }
        // Workers keep a pointer to their pool for the life of the process.
        pool = new WorkerPool(pool_settings_from_environment());
        process_pool.store(pool, std::memory_order_release);
    }
    return *pool;
}

}  // namespace velkacq::ecc
