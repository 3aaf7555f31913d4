#pragma once
// Errors are values: every fallible operation returns Result<T, E>.

#include <expected>

namespace halvora {

template <typename T, typename E>
using Result = std::expected<T, E>;

using std::unexpected;

}  // namespace halvora
