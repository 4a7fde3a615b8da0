#pragma once

#include <cstdint>

namespace geminor::bench {

// The number of allocations made through operator new so far in this process
// (the benchmark binary replaces the global operator new to count them).
std::uint64_t allocationCount();

}  // namespace geminor::bench
