// Readying a thread for its first C++ throw.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>

namespace velkacq {

// The C++ runtime comes with the module, so a thread's exception state lies
// in thread-local storage that the C library allocates on the thread's first
// throw, ending the process when that fails. A std::bad_alloc is often that
// first throw, and comes just when memory has run out: a thread makes the
// state here instead, before its work allocates, right after `room` bytes of
// heap (far more than the runtime's block, and below what malloc serves by
// mapping, so that the block stays with the heap once freed) were there.
// That makes the runtime's allocation likely to succeed, not certain: another
// thread may take the freed block before it does, and the process still ends
// then. The first allocation also gives a new thread its heap arena.
// False, with nothing made, when the heap lacks that room.
inline bool make_ready_to_throw(std::size_t room = 16 * 1024) noexcept {
    void* block = std::malloc(room);
    if (block == nullptr) return false;
    std::free(block);
    // Declared const, so a call whose result goes unused would be dropped.
    abi::__cxa_eh_globals* globals = abi::__cxa_get_globals();
    asm volatile("" : : "r"(globals) : "memory");
    return true;
}

}  // namespace velkacq
