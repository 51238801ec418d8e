// The process-wide pool of worker threads that the buffer scan spreads its
// channels over. Made on first use, sized from the environment, never stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace velkacq::ecc {

inline constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

struct PoolSettings {
    std::size_t workers = 1;
    std::size_t stack_size = default_stack_size;
    bool operator==(const PoolSettings&) const = default;
};

// ASCII digits only, no sign or spaces, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// The settings for the texts of VELKACQ_NUM_THREADS, VELKACQ_MAX_THREADS and
// VELKACQ_THREAD_STACK_SIZE (null when unset) on a machine with
// `logical_processors` (0 when unknown).
PoolSettings pool_settings(const char* num_threads, const char* max_threads, const char* stack_size,
                           unsigned logical_processors);

PoolSettings pool_settings_from_environment();

class WorkerPool {
public:
    // The process's pool, made on the first call. A child made by fork()
    // gets a fresh one on its first call, since it inherits no threads.
    static WorkerPool& instance();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Worker threads started (creation may have fallen short, and a worker
    // that finds no memory to get ready with ends at once).
    std::size_t size() const { return workers_; }

    // Calls body(i) for every i below count on the workers and returns when
    // all are done. The first exception a call throws is rethrown here, after
    // the others have finished. Several threads may call this at once.
    template <class Body>
    void run(std::size_t count, Body&& body) {
        using B = std::remove_reference_t<Body>;
        run_tasks(
            count, [](void* ctx, std::size_t i) { (*static_cast<B*>(ctx))(i); },
            const_cast<void*>(static_cast<const void*>(std::addressof(body))));
    }

private:
    struct Job;
    struct State;

    explicit WorkerPool(const PoolSettings& settings);
    void run_tasks(std::size_t count, void (*call)(void*, std::size_t), void* ctx);
    static void* worker_main(void* self);
    void work();

    State* state_;
    std::size_t workers_ = 0;
};

}  // namespace velkacq::ecc
