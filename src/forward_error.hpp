// Passing a failure up unchanged.
#pragma once

#include <expected>
#include <utility>

namespace velkacq {

// The error of a failed `result`, moved out for the caller to return as its own:
//     if (!value) return forward_error(value);
// The result's type may differ from the caller's; the error type carries over.
// The error of a const result is copied.
template <class T, class E>
std::unexpected<E> forward_error(std::expected<T, E>& result) {
    return std::unexpected<E>(std::move(result.error()));
}

template <class T, class E>
std::unexpected<E> forward_error(const std::expected<T, E>& result) {
    return std::unexpected<E>(result.error());
}

template <class T, class E>
std::unexpected<E> forward_error(std::expected<T, E>&& result) {
    return std::unexpected<E>(std::move(result.error()));
}

}  // namespace velkacq
