// The cache's pickle reader takes values from a shared server. Whatever the bytes, it answers
// a graph or a PickleError, never a sanitizer report, and the memory it holds stays within
// pickle_memory_budget(size): by its own account, and by what operator new hands out while it
// reads, which never exceeds that account. The graph it answers keeps its promises, checked by an independent walk: acyclic,
// `reachable` exactly the nodes the root reaches, a tuple's or frozenset's elements built
// before it.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "qm_antinuke/cache/model/pickle_reader.hpp"

namespace {

// Every block carries its size, and whether it was handed out while counting.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kCounted = std::size_t{1} << 63;
bool g_counting = false;
std::size_t g_live = 0;
std::size_t g_peak = 0;

void* allocate(std::size_t n) {
    void* base = std::malloc(n + kHeader);
    if (!base) throw std::bad_alloc();
    *static_cast<std::size_t*>(base) = g_counting ? (n | kCounted) : n;
    if (g_counting) {
        g_live += n;
        if (g_live > g_peak) g_peak = g_live;
    }
    return static_cast<char*>(base) + kHeader;
}

void release(void* p) noexcept {
    if (!p) return;
    void* base = static_cast<char*>(p) - kHeader;
    const std::size_t tag = *static_cast<std::size_t*>(base);
    if (tag & kCounted) g_live -= tag & ~kCounted;
    std::free(base);
}

using qm::model::PickleGraph;
using qm::model::PickleKind;
using Index = PickleGraph::Index;

bool is_container(PickleKind k) { return k >= PickleKind::Tuple; }

void check(const PickleGraph& g) {
    enum : std::uint8_t { kUnseen, kOnPath, kDone };
    std::vector<std::uint8_t> state(g.size(), kUnseen);
    std::vector<std::pair<Index, std::size_t>> path;
    auto enter = [&](Index i) {
        if (state.at(i) == kOnPath) std::abort();  // a cycle the reader let through
        if (state[i] == kDone) return;
        if (is_container(g.kind(i))) {
            state[i] = kOnPath;
            path.emplace_back(i, 0);
        } else {
            state[i] = kDone;
        }
    };
    enter(g.root());
    while (!path.empty()) {
        auto& [i, next] = path.back();
        const auto items = g.items(i);
        if (next == items.size()) {
            state[i] = kDone;
            path.pop_back();
            continue;
        }
        const Index item = items[next++];
        const PickleKind kind = g.kind(i);
        if ((kind == PickleKind::Tuple || kind == PickleKind::FrozenSet) && item >= i) std::abort();
        if (kind == PickleKind::Dict && items.size() % 2 != 0) std::abort();
        enter(item);
    }
    for (Index i = 0; i < g.size(); ++i) {
        if (g.reachable(i) != (state[i] == kDone)) std::abort();
        switch (g.kind(i)) {
            case PickleKind::Bool: (void)g.boolean(i); break;
            case PickleKind::Int: (void)g.integer(i); break;
            case PickleKind::Float: (void)g.real(i); break;
            case PickleKind::Str: (void)g.has_surrogates(i); [[fallthrough]];
            case PickleKind::Bytes:
            case PickleKind::ByteArray:
            case PickleKind::BigInt: (void)g.data(i); break;
            default: break;
        }
    }
}

}  // namespace

// Every form that shares the plain blocks (libFuzzer itself uses the nothrow ones).
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t budget = qm::model::pickle_memory_budget(size);
    g_live = g_peak = 0;
    g_counting = true;
    try {
        PickleGraph g = qm::model::read_pickle(std::move(input));
        g_counting = false;
        // Every block the reader takes is charged: what it was handed never exceeds its account.
        if (g.peak_bytes() > budget || g_peak > g.peak_bytes()) std::abort();
        check(g);
    } catch (const qm::model::PickleError&) {
        g_counting = false;
        if (g_peak > budget) std::abort();
    }
    g_counting = false;
    return 0;
}
