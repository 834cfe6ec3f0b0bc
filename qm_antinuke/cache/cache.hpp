#pragma once
// The optional Redis cache of recent-message snapshots and the sliding-window rate limiter.
// Both are plain Python classes whose methods are C++; their fields are ordinary instance
// attributes (`connected`, `redis_client`, `requests`, ...) that callers read directly.
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::cache {

py::object build_redis_cache_class();
py::object build_rate_limiter_class();

// C++ callers' entry points (same behaviour as the Python methods).
Task<bool> cache_channel_messages(py::object cache, std::int64_t channel_id, py::object messages, long expire = 1800);
Task<py::object> get_cached_messages(py::object cache, std::int64_t channel_id);
bool is_connected(py::handle cache);
Task<void> acquire(py::object limiter);

// Tests only: the rate limiter reads the time from `clock()` instead of the wall clock, so a
// test can drive its window with an event loop whose time it controls; None restores it.
void set_rate_limiter_clock(py::object clock);

}  // namespace qm::cache
