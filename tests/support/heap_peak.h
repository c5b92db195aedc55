// The most heap bytes live at once while some work runs, for checks that a parser's memory
// stays in proportion to its input. A test binary that links heap_peak.cpp has its global
// operator new and delete replaced by counting ones; sizes are the allocator's
// (malloc_usable_size), so small blocks weigh what they cost.
#pragma once

#include <cstddef>
#include <functional>

namespace heap_peak {

// The peak of heap bytes live while work ran, less those live when it began.
std::size_t during(const std::function<void()>& work);

}  // namespace heap_peak
