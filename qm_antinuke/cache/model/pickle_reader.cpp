#include "qm_antinuke/cache/model/pickle_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "qm_antinuke/core/model/utf8.hpp"

namespace qm::model {

static_assert(sizeof(PickleGraph::Node) == 16);

namespace {

using Node = PickleGraph::Node;
using Index = PickleGraph::Index;

// Memo entries live in fixed chunks too, as nodes do.
constexpr std::size_t kChunkNodes = PickleGraph::kChunkNodes;
constexpr std::size_t kChunkMemo = 1024;
// The budget keeps nodes, elements and stack positions far below 2^32, so they are held in
// 32 bits; inputs that could break that are refused outright (a cached value is 8 MiB).
constexpr std::size_t kMaxInput = std::size_t{1} << 30;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max() - 1;
// Kept out of what the reading may charge: the text of the error that ends it (made twice, as
// the message and as the exception's copy). A global's names, as long as the input allows,
// are charged when they are quoted.
constexpr std::size_t kErrorRoom = 1024;

constexpr std::uint8_t kGrey = Node::kGrey;
constexpr std::uint8_t kBlack = Node::kBlack;
constexpr std::uint8_t kStateMask = Node::kStateMask;
constexpr std::uint8_t kSurrogates = Node::kSurrogates;

// Nodes every read starts with: the values that need no node of their own.
constexpr Index kNone = 0;
constexpr Index kFalse = 1;
constexpr Index kTrue = 2;
constexpr Index kEmptyTuple = 3;

bool is_container(PickleKind k) { return k >= PickleKind::Tuple; }
bool is_span(PickleKind k) {
    return k == PickleKind::Str || k == PickleKind::Bytes || k == PickleKind::ByteArray || k == PickleKind::BigInt;
}

namespace op {
enum : unsigned char {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I', BININT = 'J',
    BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P', BINPERSID = 'Q', REDUCE = 'R',
    STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U', UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a',
    BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h',
    INST = 'i', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q',
    LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85, TUPLE2 = 0x86,
    TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b, BINBYTES = 'B',
    SHORT_BINBYTES = 'C', SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f,
    ADDITEMS = 0x90, FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95,
    BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};
}  // namespace op

// The opcodes pickle knows that plain data at protocols 2 to 5 never needs: objects built by
// calls, persistent ids, extension codes, out-of-band buffers, and protocol 0 and 1 forms.
const char* refused_name(unsigned char code) {
    switch (code) {
        case op::FLOAT: return "FLOAT";
        case op::INT: return "INT";
        case op::LONG: return "LONG";
        case op::PERSID: return "PERSID";
        case op::BINPERSID: return "BINPERSID";
        case op::REDUCE: return "REDUCE";
        case op::STRING: return "STRING";
        case op::BINSTRING: return "BINSTRING";
        case op::SHORT_BINSTRING: return "SHORT_BINSTRING";
        case op::UNICODE: return "UNICODE";
        case op::BUILD: return "BUILD";
        case op::DICT: return "DICT";
        case op::GET: return "GET";
        case op::INST: return "INST";
        case op::LIST: return "LIST";
        case op::OBJ: return "OBJ";
        case op::PUT: return "PUT";
        case op::NEWOBJ: return "NEWOBJ";
        case op::EXT1: return "EXT1";
        case op::EXT2: return "EXT2";
        case op::EXT4: return "EXT4";
        case op::NEWOBJ_EX: return "NEWOBJ_EX";
        case op::NEXT_BUFFER: return "NEXT_BUFFER";
        case op::READONLY_BUFFER: return "READONLY_BUFFER";
        default: return nullptr;
    }
}

// Checks UTF-8 as Python's decoder does with "surrogatepass": well-formed sequences, where a
// surrogate's 3-byte form counts as one. Answers whether a surrogate occurred.
bool check_utf8(std::string_view s) {
    bool surrogates = false;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = utf8_char_at(s, i);
        if (c.length == 0) throw PickleError("text in the pickle is not UTF-8");
        surrogates |= c.surrogate;
        i += c.length;
    }
    return surrogates;
}

// A global's name as the unpickler the cache used before quoted it (str() as UTF-8, through
// a C format): a lone surrogate becomes '?', and the name ends at a NUL.
std::string quoted_name(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size() && utf8[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool surrogate = c == 0xed && i + 2 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xe0) == 0xa0;
        if (surrogate) {
            out += '?';
            i += 2;
        } else {
            out += utf8[i];
        }
    }
    return out;
}

std::string hex_byte(unsigned c) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
}

}  // namespace

std::size_t pickle_memory_budget(std::size_t input_size) { return 16 * input_size + (std::size_t{1} << 20); }

// ---- the graph ----------------------------------------------------------------------------

PickleGraph::PickleGraph(std::string input)
    : input_(std::move(input)), limit_(pickle_memory_budget(std::min(input_.size(), kMaxInput)) - kErrorRoom) {}

PickleGraph::PickleGraph(PickleGraph&& o) noexcept
    : input_(std::move(o.input_)),
      chunks_(std::move(o.chunks_)),
      count_(std::exchange(o.count_, 0)),
      root_(o.root_),
      limit_(o.limit_),
      used_(o.used_),
      peak_(o.peak_) {
    o.chunks_.clear();
}

PickleGraph::~PickleGraph() {
    for (std::size_t i = 0; i < count_; ++i) {
        Node& n = node(static_cast<Index>(i));
        if (is_container(n.kind)) delete[] n.v.items;
    }
}

void PickleGraph::out_of_range() { throw std::logic_error("pickle node index out of range"); }
void PickleGraph::wrong_kind() { throw std::logic_error("pickle node read as the wrong kind"); }

std::string_view PickleGraph::data(Index i) const {
    const Node& n = checked(i);
    if (!is_span(n.kind)) wrong_kind();
    return std::string_view(input_).substr(n.v.at, n.size);
}

// ---- the reader ---------------------------------------------------------------------------

class PickleReader {
public:
    explicit PickleReader(std::string data) : g_(std::move(data)) {
        if (g_.input_.size() > kMaxInput) throw PickleError("pickle is larger than 1 GiB");
        in_ = g_.input_;
        add_scalar(PickleKind::None, 0);   // kNone
        add_scalar(PickleKind::Bool, 0);   // kFalse
        add_scalar(PickleKind::Bool, 1);   // kTrue
        add_container(PickleKind::Tuple);  // kEmptyTuple
    }

    PickleGraph run() {
        const Index root = load();
        // What only the reading needed goes before the walk takes its own room.
        release(stack_);
        release(marks_);
        release_memo();
        walk(root);
        g_.root_ = root;
        return std::move(g_);
    }

private:
    // ---- memory ----
    void charge(std::size_t bytes) {
        if (bytes > g_.limit_ - g_.used_)
            throw PickleError("unpickling needs more than " + std::to_string(g_.limit_ + kErrorRoom) +
                              " bytes of memory");
        g_.used_ += bytes;
        g_.peak_ = std::max(g_.peak_, g_.used_);
    }
    void refund(std::size_t bytes) { g_.used_ -= bytes; }

    // Room for `extra` more elements, charged before the vector grows (by half, so that
    // appends stay linear).
    template <class T>
    void room(std::vector<T>& v, std::size_t extra) {
        const std::size_t need = v.size() + extra;
        if (need <= v.capacity()) return;
        const std::size_t old = v.capacity();
        const std::size_t cap = std::max({need, old + old / 2, std::size_t{16}});
        charge(cap * sizeof(T));
        v.reserve(cap);
        refund(old * sizeof(T));
    }
    template <class T>
    void release(std::vector<T>& v) {
        const std::size_t bytes = v.capacity() * sizeof(T);
        std::vector<T>().swap(v);
        refund(bytes);
    }

    // A new node of the kind, written in place (a node built aside and copied in is read
    // back before its parts are stored, which stalls the copy).
    Node& add(PickleKind kind) {
        if (g_.count_ >= kMaxCount) throw PickleError("pickle holds too many objects");
        if (g_.count_ == g_.chunks_.size() * kChunkNodes) {
            room(g_.chunks_, 1);
            charge(sizeof(Node) * kChunkNodes);
            g_.chunks_.emplace_back(new Node[kChunkNodes]);  // each node is written before it is read
        }
        Node& n = g_.node(static_cast<Index>(g_.count_++));
        n.kind = kind;
        n.flags = 0;
        n.size = 0;
        return n;
    }
    Index last() const { return static_cast<Index>(g_.count_ - 1); }
    Index add_scalar(PickleKind kind, std::int64_t value) {
        add(kind).v.i = value;
        return last();
    }
    Index add_float(double value) {
        add(PickleKind::Float).v.f = value;
        return last();
    }
    Index add_span(PickleKind kind, std::size_t at, std::size_t size, bool surrogates = false) {
        Node& n = add(kind);
        n.flags = surrogates ? kSurrogates : 0;
        n.size = static_cast<std::uint32_t>(size);  // below kMaxInput
        n.v.at = at;
        return last();
    }
    Index add_container(PickleKind kind) {
        add(kind).v.items = nullptr;
        return last();
    }

    // Appends elements to a container's block, which grows by half when full.
    void extend(Index target, const Index* src, std::size_t count) {
        if (count == 0) return;
        Node& t = g_.node(target);
        const std::size_t cap = t.v.items ? t.v.items[0] : 0;
        const std::size_t need = std::size_t{t.size} + count;
        if (need > kMaxCount) throw PickleError("pickle holds too many objects");
        if (need > cap) {
            const std::size_t grown = std::min(std::max(need, cap + cap / 2), std::size_t{kMaxCount});
            charge((grown + 1) * sizeof(Index));
            auto* block = new Index[grown + 1];
            block[0] = static_cast<Index>(grown);
            if (t.size) std::memcpy(block + 1, t.v.items + 1, t.size * sizeof(Index));
            if (t.v.items) {
                delete[] t.v.items;
                refund((cap + 1) * sizeof(Index));
            }
            t.v.items = block;
        }
        std::memcpy(t.v.items + 1 + t.size, src, count * sizeof(Index));
        t.size = static_cast<std::uint32_t>(need);
    }

    // ---- input ----
    const unsigned char* take(std::size_t n) {
        if (n > in_.size() - pos_) throw PickleError("pickle data was truncated");
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data()) + pos_;
        pos_ += n;
        return p;
    }
    std::uint64_t little(std::size_t n) {
        const unsigned char* p = take(n);
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{p[k]} << (8 * k);
        return v;
    }
    // A length-prefixed run of bytes, checked against what is left before anything is made.
    std::size_t counted(std::size_t prefix) {
        const std::uint64_t n = little(prefix);
        if (n > in_.size() - pos_) throw PickleError("pickle data was truncated");
        return static_cast<std::size_t>(n);
    }
    // One line of a GLOBAL opcode, without its newline; empty or unterminated is truncated.
    std::string_view line() {
        const std::size_t end = in_.find('\n', pos_);
        if (end == std::string_view::npos || end == pos_) throw PickleError("pickle data was truncated");
        const std::string_view text = in_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return text;
    }

    // ---- the stack ----
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    [[noreturn]] static void underflow() { throw PickleError("unpickling stack underflow"); }
    void push(Index i) {
        room(stack_, 1);
        stack_.push_back(i);
    }
    Index top() const {
        if (stack_.size() <= fence()) underflow();
        return stack_.back();
    }
    // Pops the last mark; answers where it stood.
    std::size_t pop_mark() {
        if (marks_.empty()) throw PickleError("could not find MARK");
        const std::size_t k = marks_.back();
        marks_.pop_back();
        return k;
    }
    // The container just below a mark that was popped: it must stand above the mark before.
    Index below_mark(std::size_t k, PickleKind kind, const char* opcode) {
        if (k == 0 || k - 1 < fence()) underflow();
        const Index target = stack_[k - 1];
        if (g_.node(target).kind != kind) throw PickleError(std::string(opcode) + " applied to a value of the wrong kind");
        return target;
    }

    // ---- the memo ----
    void memo_put(std::uint64_t index) {
        const Index value = top();
        if (index < memo_size_) {
            memo_at(index) = value;
            return;
        }
        // pickle.dumps numbers its puts 0, 1, 2, ...: an index past the next one is not its
        // output, and sizing the memo from it is how a few bytes claim gigabytes.
        if (index > memo_size_)
            throw PickleError("memo index " + std::to_string(index) + " skips past the " + std::to_string(memo_size_) +
                              " entries put so far");
        if (memo_size_ == memo_.size() * kChunkMemo) {
            room(memo_, 1);
            charge(sizeof(Index) * kChunkMemo);
            memo_.emplace_back(new Index[kChunkMemo]);
        }
        memo_at(memo_size_++) = value;
    }
    void memo_get(std::uint64_t index) {
        if (index >= memo_size_) throw PickleError("Memo value not found at index " + std::to_string(index));
        push(memo_at(index));
    }
    Index& memo_at(std::uint64_t i) { return memo_[i / kChunkMemo][i % kChunkMemo]; }
    void release_memo() {
        refund(memo_.size() * sizeof(Index) * kChunkMemo);
        memo_size_ = 0;
        memo_.clear();
        release(memo_);
    }

    [[noreturn]] void forbid_global(std::string_view module, std::string_view name) {
        charge(2 * (module.size() + name.size()));
        throw PickleError("global '" + quoted_name(module) + "." + quoted_name(name) + "' is forbidden");
    }

    // ---- opcodes ----
    Index load() {
        for (;;) {
            if (pos_ >= in_.size()) throw PickleError("Ran out of input");
            const auto code = static_cast<unsigned char>(in_[pos_++]);
            switch (code) {
                case op::PROTO: {
                    const std::uint64_t proto = little(1);
                    if (proto > 5) throw PickleError("unsupported pickle protocol: " + std::to_string(proto));
                    break;
                }
                case op::FRAME:
                    // The frame's bytes are read as they come; it must only fit in what is left.
                    counted(8);
                    break;
                case op::STOP: return top();

                case op::NONE: push(kNone); break;
                case op::NEWTRUE: push(kTrue); break;
                case op::NEWFALSE: push(kFalse); break;
                case op::BININT1: push(add_scalar(PickleKind::Int, static_cast<std::int64_t>(little(1)))); break;
                case op::BININT2: push(add_scalar(PickleKind::Int, static_cast<std::int64_t>(little(2)))); break;
                case op::BININT:
                    push(add_scalar(PickleKind::Int, static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4)))));
                    break;
                case op::LONG1: push(wide_int(little(1))); break;
                case op::LONG4: {
                    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4)));
                    if (n < 0) throw PickleError("LONG pickle has negative byte count");
                    push(wide_int(static_cast<std::uint64_t>(n)));
                    break;
                }
                case op::BINFLOAT: {
                    const unsigned char* p = take(8);
                    std::uint64_t bits = 0;
                    for (int k = 0; k < 8; ++k) bits = (bits << 8) | p[k];
                    push(add_float(std::bit_cast<double>(bits)));
                    break;
                }

                case op::SHORT_BINUNICODE: push(text(counted(1))); break;
                case op::BINUNICODE: push(text(counted(4))); break;
                case op::BINUNICODE8: push(text(counted(8))); break;
                case op::SHORT_BINBYTES: push(bytes(PickleKind::Bytes, counted(1))); break;
                case op::BINBYTES: push(bytes(PickleKind::Bytes, counted(4))); break;
                case op::BINBYTES8: push(bytes(PickleKind::Bytes, counted(8))); break;
                case op::BYTEARRAY8: push(bytes(PickleKind::ByteArray, counted(8))); break;

                case op::EMPTY_TUPLE: push(kEmptyTuple); break;
                case op::TUPLE1:
                case op::TUPLE2:
                case op::TUPLE3: {
                    const std::size_t n = code - op::TUPLE1 + 1;
                    if (stack_.size() < fence() + n) underflow();
                    finish_fixed(PickleKind::Tuple, stack_.size() - n);
                    break;
                }
                case op::TUPLE: finish_fixed(PickleKind::Tuple, pop_mark()); break;
                case op::FROZENSET: finish_fixed(PickleKind::FrozenSet, pop_mark()); break;
                case op::EMPTY_LIST: push(add_container(PickleKind::List)); break;
                case op::EMPTY_DICT: push(add_container(PickleKind::Dict)); break;
                case op::EMPTY_SET: push(add_container(PickleKind::Set)); break;
                case op::APPEND: fill_last(1, PickleKind::List, "APPEND"); break;
                case op::APPENDS: fill_from_mark(PickleKind::List, "APPENDS"); break;
                case op::SETITEM: fill_last(2, PickleKind::Dict, "SETITEM"); break;
                case op::SETITEMS: {
                    const std::size_t k = pop_mark();
                    const Index dict = below_mark(k, PickleKind::Dict, "SETITEMS");
                    if ((stack_.size() - k) % 2 != 0) throw PickleError("odd number of items for SETITEMS");
                    fill(dict, k);
                    break;
                }
                case op::ADDITEMS: fill_from_mark(PickleKind::Set, "ADDITEMS"); break;

                case op::MARK:
                    room(marks_, 1);
                    marks_.push_back(static_cast<Index>(stack_.size()));
                    break;
                case op::POP:
                    // A mark standing at the top is what POP takes then, as in CPython.
                    if (!marks_.empty() && marks_.back() == stack_.size()) {
                        marks_.pop_back();
                    } else {
                        top();
                        stack_.pop_back();
                    }
                    break;
                case op::POP_MARK: stack_.resize(pop_mark()); break;
                case op::DUP: push(top()); break;

                case op::BINPUT: memo_put(little(1)); break;
                case op::LONG_BINPUT: memo_put(little(4)); break;
                case op::MEMOIZE: memo_put(memo_size_); break;
                case op::BINGET: memo_get(little(1)); break;
                case op::LONG_BINGET: memo_get(little(4)); break;

                case op::GLOBAL: {
                    const std::string_view module = line();
                    const std::string_view name = line();
                    for (std::string_view part : {module, name})
                        if (check_utf8(part)) throw PickleError("text in the pickle is not UTF-8");
                    forbid_global(module, name);
                }
                case op::STACK_GLOBAL: {
                    if (stack_.size() < fence() + 2) underflow();
                    const Index module = stack_[stack_.size() - 2];
                    const Index name = stack_.back();
                    if (g_.node(module).kind != PickleKind::Str || g_.node(name).kind != PickleKind::Str)
                        throw PickleError("STACK_GLOBAL requires str");
                    forbid_global(g_.data(module), g_.data(name));
                }

                default:
                    if (const char* name = refused_name(code))
                        throw PickleError(std::string("pickle opcode ") + name +
                                          " is not accepted: cached values hold plain data only");
                    if (code >= 0x20 && code < 0x7f)
                        throw PickleError(std::string("invalid load key, '") + static_cast<char>(code) + "'.");
                    throw PickleError("invalid load key, '" + hex_byte(code) + "'.");
            }
        }
    }

    // An integer of n little-endian two's complement bytes.
    Index wide_int(std::uint64_t n) {
        const std::size_t at = pos_;
        const unsigned char* p = take(n);
        if (n > 8) return add_span(PickleKind::BigInt, at, n);
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{p[k]} << (8 * k);
        if (n > 0 && n < 8 && (p[n - 1] & 0x80)) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
        return add_scalar(PickleKind::Int, static_cast<std::int64_t>(v));
    }
    Index text(std::size_t n) {
        const std::size_t at = pos_;
        take(n);
        const bool surrogates = check_utf8(in_.substr(at, n));
        return add_span(PickleKind::Str, at, n, surrogates);
    }
    Index bytes(PickleKind kind, std::size_t n) {
        const std::size_t at = pos_;
        take(n);
        return add_span(kind, at, n);
    }

    // A tuple or frozenset of the stack's values from position k up, in their place.
    void finish_fixed(PickleKind kind, std::size_t k) {
        if (k < fence() || k > stack_.size()) underflow();
        const std::size_t count = stack_.size() - k;
        Index made = kEmptyTuple;
        if (count > 0 || kind != PickleKind::Tuple) {
            made = add_container(kind);
            extend(made, stack_.data() + k, count);
        }
        stack_.resize(k);
        push(made);
    }
    // Moves the stack's values from position k up into a container.
    void fill(Index target, std::size_t k) {
        extend(target, stack_.data() + k, stack_.size() - k);
        stack_.resize(k);
    }
    // APPEND, SETITEM: the top `items` values go into the container just below them.
    void fill_last(std::size_t items, PickleKind kind, const char* opcode) {
        if (stack_.size() < fence() + items + 1) underflow();
        const std::size_t k = stack_.size() - items;
        fill(below_mark(k, kind, opcode), k);
    }
    // APPENDS, ADDITEMS: the values above the last mark go into the container below it.
    void fill_from_mark(PickleKind kind, const char* opcode) {
        const std::size_t k = pop_mark();
        fill(below_mark(k, kind, opcode), k);
    }

    // Marks every node reachable from the root and refuses a container met again while its
    // own elements are being walked: a value that contains itself. Each node is entered
    // once, so the walk is linear in nodes and elements, shared or not.
    void walk(Index root) {
        std::vector<std::pair<Index, std::uint32_t>> path;  // a container, its next element
        // Marks a node met; answers whether it is a container whose elements come next.
        auto enter = [&](Index i) {
            Node& n = g_.node(i);
            const std::uint8_t state = n.flags & kStateMask;
            if (state == kBlack) return false;
            if (state == kGrey) throw PickleError("the pickled value contains itself");
            if (!is_container(n.kind) || n.size == 0) {
                n.flags |= kBlack;
                return false;
            }
            n.flags |= kGrey;
            room(path, 1);
            path.emplace_back(i, 0);
            return true;
        };
        enter(root);
        while (!path.empty()) {
            const auto [i, first] = path.back();
            Node& n = g_.node(i);
            bool descended = false;
            for (std::uint32_t next = first; next < n.size && !descended; ++next) {
                path.back().second = next + 1;
                descended = enter(n.v.items[1 + next]);
            }
            if (!descended) {
                n.flags = static_cast<std::uint8_t>((n.flags & ~kStateMask) | kBlack);
                path.pop_back();
            }
        }
        release(path);
    }

    PickleGraph g_;
    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<Index> stack_;
    std::vector<Index> marks_;  // stack positions
    std::vector<std::unique_ptr<Index[]>> memo_;
    std::size_t memo_size_ = 0;
};

PickleGraph read_pickle(std::string data) { return PickleReader(std::move(data)).run(); }

}  // namespace qm::model
