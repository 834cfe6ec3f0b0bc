// Temporaries of a statement that holds a co_await: each one is destroyed exactly once, after
// the awaited chain resumes, and is whole when the callee reads it after its suspension.
//
// g++ 12 moves every temporary of such a statement into the coroutine frame, also one the
// language elides (a prvalue that initializes another object in place: a closure's copied
// capture, an aggregate's member, the result of `c ? a : b`). That object is then destroyed
// by its owner and again by the frame. The forms the extension's code uses are in the first
// table; the elided forms, which scripts/check_co_await.py keeps out of a co_await statement,
// run in the second where the compiler handles them (clang, g++ 13 on).
#include "qm_antinuke/interop/task.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

// What happened to the tracked objects of one case.
struct Ledger {
    std::map<const void*, int> live;  // by address: constructed and not yet destroyed
    int constructed = 0;
    int destroyed = 0;
    int destroyed_unconstructed = 0;  // a second destruction, or of storage never constructed
    int destroyed_while_suspended = 0;
    bool suspended = false;
};
Ledger ledger;

// Owns heap memory as a std::string does, so that a second destruction is also a double free
// for AddressSanitizer.
class Tracked {
public:
    explicit Tracked(const std::string& text) : text_(text + std::string(40, '.')) { constructed(); }
    Tracked(const Tracked& other) : text_(other.text_) { constructed(); }
    Tracked(Tracked&& other) noexcept : text_(std::move(other.text_)) { constructed(); }
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() {
        ++ledger.destroyed;
        if (ledger.suspended) ++ledger.destroyed_while_suspended;
        auto it = ledger.live.find(this);
        if (it == ledger.live.end() || it->second != 1)
            ++ledger.destroyed_unconstructed;
        else
            ledger.live.erase(it);
    }
    std::size_t size() const { return text_.size(); }

private:
    void constructed() {
        ++ledger.constructed;
        ++ledger.live[this];
    }
    std::string text_;
};

// Counts references as a Python object does (py::object): a copy takes one, a destruction
// gives one back. The cell is the test's own, so a reference given back twice shows in the
// count instead of freeing it.
struct Cell {
    int refs = 1;  // the test's own
    std::string payload = std::string(40, 'x');
};
Cell cell;

class Ref {
public:
    explicit Ref(Cell* c) : cell_(c) { ++cell_->refs; }
    Ref(const Ref& other) : cell_(other.cell_) { ++cell_->refs; }
    Ref(Ref&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (ledger.suspended) ++ledger.destroyed_while_suspended;
        if (cell_) --cell_->refs;
    }
    std::size_t size() const { return cell_ ? cell_->payload.size() : 0; }

private:
    Cell* cell_;
};
// A subclass handed where the base is taken, as py::none() is where py::object is.
struct SubRef : Ref {
    SubRef() : Ref(&cell) {}
};
// A view that takes no reference, as py::handle: what it views must outlive the suspension.
class View {
public:
    View(const Ref& r) : ref_(&r) {}  // NOLINT: converts as py::handle does
    std::size_t size() const { return ref_->size(); }

private:
    const Ref* ref_;
};

// The one real suspension of every case: the chain waits here until the test resumes it.
std::coroutine_handle<> parked;
struct Park {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        parked = h;
        ledger.suspended = true;
    }
    void await_resume() noexcept { ledger.suspended = false; }
};

constexpr std::size_t kTracked = 41;  // a one-character Tracked
constexpr std::size_t kPayload = 40;

Tracked make_tracked(const char* text) { return Tracked(text); }
// As text::cat does: a std::string built and answered by value.
std::string cat(const char* a, std::size_t n) { return std::string(a) + std::to_string(n) + std::string(40, '-'); }
std::vector<std::string> names() { return {cat("a", 1), cat("b", 2)}; }
Ref attr() { return Ref(&cell); }
std::size_t plus(const Tracked& t, std::size_t n) { return t.size() + n; }

// The callees: each reads what it was given after its suspension.
Task<std::size_t> parked_one() {
    co_await Park();
    co_return 1;
}
Task<std::size_t> tracked_by_value(Tracked t) {
    co_await Park();
    co_return t.size();
}
Task<std::size_t> tracked_by_ref(const Tracked& t) {
    co_await Park();
    co_return t.size();
}
Task<std::size_t> string_by_value(std::string s) {
    co_await Park();
    co_return s.size();
}
Task<std::size_t> string_by_ref(const std::string& s) {
    co_await Park();
    co_return s.size();
}
Task<std::size_t> strings_by_value(std::vector<std::string> v) {
    co_await Park();
    co_return v.size();
}
Task<std::size_t> ref_by_value(Ref r) {
    co_await Park();
    co_return r.size();
}
Task<std::size_t> view_by_value(View v) {
    co_await Park();
    co_return v.size();
}
Task<std::size_t> task_by_value(Task<std::size_t> t) { co_return co_await std::move(t); }
Task<std::size_t> function_by_value(std::function<std::size_t()> f) {
    co_await Park();
    co_return f();
}
struct Pair {
    Tracked t;
    std::size_t n;
};
Task<std::size_t> pair_by_value(Pair p) {
    co_await Park();
    co_return p.t.size() + p.n;
}

bool choose_first = true;  // read at run time, so a conditional is never folded away

using Form = Task<std::size_t> (*)();
struct Case {
    const char* name;
    Form form;
    std::size_t expected;
};

// The forms the extension's code passes inside co_await expressions.
const Case kUsed[] = {
    {"TrackedPrvalueByValue", []() -> Task<std::size_t> { co_return co_await tracked_by_value(Tracked("a")); }, kTracked},
    {"TrackedFromCallByValue", []() -> Task<std::size_t> { co_return co_await tracked_by_value(make_tracked("a")); }, kTracked},
    {"TrackedPrvalueByConstRef", []() -> Task<std::size_t> { co_return co_await tracked_by_ref(Tracked("a")); }, kTracked},
    {"CatStringByValue", []() -> Task<std::size_t> { co_return co_await string_by_value(cat("a", 1)); }, 42},
    {"CatStringByConstRef", []() -> Task<std::size_t> { co_return co_await string_by_ref(cat("a", 1)); }, 42},
    {"EmptyStringVectorByValue",
     []() -> Task<std::size_t> { co_return co_await strings_by_value(std::vector<std::string>()); }, 0},
    {"StringVectorFromCallByValue", []() -> Task<std::size_t> { co_return co_await strings_by_value(names()); }, 2},
    {"ObjectFromCallByValue", []() -> Task<std::size_t> { co_return co_await ref_by_value(attr()); }, kPayload},
    {"SubclassObjectToBase", []() -> Task<std::size_t> { co_return co_await ref_by_value(SubRef()); }, kPayload},
    {"ObjectFromCallAsView", []() -> Task<std::size_t> { co_return co_await view_by_value(attr()); }, kPayload},
    {"TaskTemporaryByValue",
     []() -> Task<std::size_t> { co_return co_await task_by_value(tracked_by_value(make_tracked("a"))); }, kTracked},
    {"TemporariesAroundTheAwait",
     []() -> Task<std::size_t> { co_return plus(make_tracked("a"), co_await parked_one()) + cat("b", 2).size(); },
     kTracked + 1 + 42},
    // The elided forms, named in a statement of their own first.
    {"NamedLambdaWithOwningCapture",
     []() -> Task<std::size_t> {
         const auto size_of = [t = make_tracked("a")] { return t.size(); };
         co_return co_await function_by_value(size_of);
     },
     kTracked},
    {"NamedAggregate",
     []() -> Task<std::size_t> {
         Pair pair{make_tracked("a"), 1};
         co_return co_await pair_by_value(std::move(pair));
     },
     kTracked + 1},
    {"NamedConditional",
     []() -> Task<std::size_t> {
         Tracked chosen = choose_first ? Tracked("a") : Tracked("bb");
         co_return co_await tracked_by_value(std::move(chosen));
     },
     kTracked},
};

#if defined(__clang__) || !defined(__GNUC__) || __GNUC__ >= 13 || defined(QM_TEST_ELIDED_FORMS)
#define QM_ELIDED_FORMS 1
// Inside the co_await statement itself: what g++ 12 destroys twice.
const Case kElided[] = {
    {"LambdaWithOwningCapture",
     []() -> Task<std::size_t> {
         co_return co_await function_by_value([t = make_tracked("a")] { return t.size(); });
     },
     kTracked},
    {"AggregateMember",
     []() -> Task<std::size_t> { co_return co_await pair_by_value({make_tracked("a"), 1}); }, kTracked + 1},
    {"ConditionalOfClassType",
     []() -> Task<std::size_t> { co_return co_await tracked_by_value(choose_first ? Tracked("a") : Tracked("bb")); },
     kTracked},
    {"ConditionalOfTasks",
     []() -> Task<std::size_t> {
         co_return co_await (choose_first ? tracked_by_value(Tracked("a")) : parked_one());
     },
     kTracked},
};
#endif

class CoAwaitTemporaries : public testing::TestWithParam<Case> {};

TEST_P(CoAwaitTemporaries, EachIsDestroyedOnceAfterTheResumption) {
    ledger = Ledger{};
    cell.refs = 1;
    parked = {};
    {
        Task<std::size_t> task = GetParam().form();
        task.handle().resume();
        ASSERT_TRUE(parked) << "the chain never suspended";
        EXPECT_EQ(ledger.destroyed_while_suspended, 0);
        std::exchange(parked, {}).resume();
        ASSERT_TRUE(task.done());
        EXPECT_EQ(task.take(), GetParam().expected);
    }
    EXPECT_EQ(ledger.destroyed_unconstructed, 0);
    EXPECT_EQ(ledger.destroyed, ledger.constructed);
    EXPECT_TRUE(ledger.live.empty());
    EXPECT_EQ(ledger.destroyed_while_suspended, 0);
    EXPECT_EQ(cell.refs, 1) << "references taken and given back differ";
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(UsedForms, CoAwaitTemporaries, testing::ValuesIn(kUsed), case_name);
#ifdef QM_ELIDED_FORMS
INSTANTIATE_TEST_SUITE_P(ElidedForms, CoAwaitTemporaries, testing::ValuesIn(kElided), case_name);
#endif

}  // namespace
}  // namespace qm
