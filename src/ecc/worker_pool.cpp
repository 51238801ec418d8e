#include "ecc/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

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
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

PoolSettings pool_settings(const char* num_threads, const char* max_threads,
                           const char* stack_size, unsigned logical_processors) {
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
                         std::getenv("VELKACQ_THREAD_STACK_SIZE"),
                         std::thread::hardware_concurrency());
}

struct WorkerPool::Job {
    void (*call)(void*, std::size_t);
    void* ctx;
    std::size_t count;
    std::size_t next = 0;  // first task not yet taken
    std::size_t done = 0;
    std::exception_ptr fault;
};

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;  // shared by all callers; each checks its own job
    std::deque<Job*> queue;            // jobs with tasks not yet taken
};

WorkerPool::WorkerPool(const PoolSettings& settings)
    : state_(new State), stack_size_(settings.stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_attr_setstacksize(&attr, settings.stack_size) != 0) {
        std::size_t actual = 0;
        pthread_attr_getstacksize(&attr, &actual);
        stack_size_ = actual;
    }
    // Workers take no asynchronous signals: the interpreter expects them on
    // its main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t i = 0; i < settings.workers; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, &WorkerPool::worker_main, this) != 0) break;
        ++workers_;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
}

void* WorkerPool::worker_main(void* self) {
    static_cast<WorkerPool*>(self)->work();
    return nullptr;
}

void WorkerPool::work() {
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    for (;;) {
        st.work_ready.wait(lock, [&] { return !st.queue.empty(); });
        Job* job = st.queue.front();
        const std::size_t task = job->next++;
        if (job->next == job->count) st.queue.pop_front();
        lock.unlock();
        std::exception_ptr fault;
        try {
            job->call(job->ctx, task);
        } catch (...) {
            fault = std::current_exception();
        }
        lock.lock();
        if (fault && !job->fault) job->fault = std::move(fault);
        // The caller may free the job as soon as the lock is released.
        if (++job->done == job->count) st.job_done.notify_all();
    }
}

void WorkerPool::run_tasks(std::size_t count, void (*call)(void*, std::size_t), void* ctx) {
    if (count == 0) return;
    if (workers_ == 0) {
        for (std::size_t i = 0; i < count; ++i) call(ctx, i);
        return;
    }
    Job job{call, ctx, count, 0, 0, nullptr};
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    st.queue.push_back(&job);
    if (count == 1)
        st.work_ready.notify_one();
    else
        st.work_ready.notify_all();
    st.job_done.wait(lock, [&] { return job.done == job.count; });
    lock.unlock();
    if (job.fault) std::rethrow_exception(job.fault);
}

WorkerPool& WorkerPool::create(const PoolSettings& settings) {
    // Workers keep a pointer to their pool for the life of the process.
    return *new WorkerPool(settings);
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
        pool = &create(pool_settings_from_environment());
        process_pool.store(pool, std::memory_order_release);
    }
    return *pool;
}

}  // namespace velkacq::ecc
