#pragma once
// A reader of the pickles Python's `pickle.dumps` writes for plain data at protocols 2 to 5,
// for values that come back from a shared Redis server. It imports and calls nothing, and
// whatever the bytes say, it allocates at most `pickle_memory_budget(size)`: every stack,
// memo, node and element block is charged before it is allocated. CPython's own unpickler
// sizes its memo from the index a put names, so a few bytes can claim gigabytes.
//
// The result is a graph of nodes referenced by index: a memo get shares the node it names,
// never copies it, and freeing the graph is one pass whatever the sharing. A value that
// contains itself is refused, so the graph is acyclic.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::model {

// Every refusal: malformed or truncated data, an opcode outside plain data, a global
// ("global 'm.n' is forbidden", as the unpickler the cache used before said), a cycle, the
// memory budget.
struct PickleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class PickleKind : std::uint8_t {
    None,
    Bool,
    Int,        // fits in 64 bits
    BigInt,     // wider: kept exact as little-endian two's complement bytes
    Float,
    Str,        // UTF-8; a lone surrogate in its 3-byte form, as surrogatepass writes it
    Bytes,
    ByteArray,  // protocol 5
    Tuple,
    List,
    Dict,       // items alternate key, value, in the order they were set (a key may repeat)
    Set,        // items in the order they were added (an item may repeat)
    FrozenSet,
};

// 16 bytes per input byte and 1 MiB besides: room for the densest plain data `pickle.dumps`
// writes (a list of empty lists costs two bytes of pickle and about 32 of nodes, memo and
// elements).
std::size_t pickle_memory_budget(std::size_t input_size);

class PickleGraph {
public:
    using Index = std::uint32_t;

    PickleGraph(PickleGraph&&) noexcept;
    PickleGraph& operator=(PickleGraph&&) = delete;
    PickleGraph(const PickleGraph&) = delete;
    PickleGraph& operator=(const PickleGraph&) = delete;
    ~PickleGraph();

    Index root() const { return root_; }
    // Nodes made while reading, reachable or not; indices run from 0 to size() - 1.
    std::size_t size() const { return count_; }
    // Whether the node is part of the value. The elements of a tuple or a frozenset always
    // have lower indices than it, so building in index order finds them built.
    bool reachable(Index i) const { return (checked(i).flags & Node::kStateMask) == Node::kBlack; }

    // Reading a node as the wrong kind throws std::logic_error: a fault of the caller, not
    // of the data.
    PickleKind kind(Index i) const { return checked(i).kind; }
    bool boolean(Index i) const { return of_kind(i, PickleKind::Bool).v.i != 0; }
    std::int64_t integer(Index i) const { return of_kind(i, PickleKind::Int).v.i; }
    double real(Index i) const { return of_kind(i, PickleKind::Float).v.f; }
    // The bytes of a Str, Bytes, ByteArray or BigInt.
    std::string_view data(Index i) const;
    // A Str holding a lone surrogate, which a strict UTF-8 decoder refuses.
    bool has_surrogates(Index i) const { return (of_kind(i, PickleKind::Str).flags & Node::kSurrogates) != 0; }
    // The elements of a Tuple, List, Set or FrozenSet; a Dict's keys and values alternately.
    std::span<const Index> items(Index i) const {
        const Node& n = checked(i);
        if (n.kind < PickleKind::Tuple) wrong_kind();
        if (n.size == 0) return {};
        return {n.v.items + 1, n.size};
    }

    // The most memory the read held at once, as charged against the budget.
    std::size_t peak_bytes() const { return peak_; }

    // The reader's storage, 16 bytes a node.
    struct Node {
        static constexpr std::uint8_t kGrey = 1;  // the reader's walk: entered, elements pending
        static constexpr std::uint8_t kBlack = 2;  // walked: reachable from the root
        static constexpr std::uint8_t kStateMask = 3;
        static constexpr std::uint8_t kSurrogates = 4;  // a Str with a lone surrogate

        PickleKind kind;
        std::uint8_t flags;
        std::uint32_t size;  // bytes of a span, elements of a container (a dict's keys and values)
        union {
            std::int64_t i;        // Bool, Int
            double f;              // Float
            std::uint64_t at;      // spans: offset into the input
            std::uint32_t* items;  // containers: [capacity, elements...], or null while empty
        } v;
    };
    static constexpr std::size_t kChunkNodes = 1024;

private:
    friend class PickleReader;
    explicit PickleGraph(std::string input);
    // Nodes live in fixed chunks, never moved: a growing array would briefly hold its old and
    // new copies, three times its size, which the budget cannot afford.
    const Node& node(Index i) const { return chunks_[i / kChunkNodes][i % kChunkNodes]; }
    Node& node(Index i) { return chunks_[i / kChunkNodes][i % kChunkNodes]; }
    const Node& checked(Index i) const {
        if (i >= count_) out_of_range();
        return node(i);
    }
    const Node& of_kind(Index i, PickleKind k) const {
        const Node& n = checked(i);
        if (n.kind != k) wrong_kind();
        return n;
    }
    [[noreturn]] static void out_of_range();
    [[noreturn]] static void wrong_kind();

    std::string input_;  // strings, bytes and wide ints are spans of it
    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::size_t count_ = 0;
    Index root_ = 0;
    std::size_t limit_ = 0;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
};

// Reads one pickle up to its STOP; whatever follows STOP is ignored, as pickle.loads does.
// Throws PickleError.
PickleGraph read_pickle(std::string data);

}  // namespace qm::model
