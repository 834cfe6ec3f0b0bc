#include "qm_antinuke/interop/request_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/collected.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/discord.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/model/retry_after.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/pending_error.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm {

namespace {

// The budget counts requests over any stretch of this many seconds, as Discord's global limit
// does: so no second of Discord's holds more than the budget, wherever its seconds begin.
constexpr double kWindow = 1.0;
// A turn that waited for room is given a moment after the request that made room leaves the
// window: a timer may fire a hair early.
constexpr double kPastWindow = 0.001;
// A loop that runs late also delivers late what it sent, to a peer as busy as itself: requests
// sent a second apart may then reach Discord closer together. The budget counts its window longer
// by how late its timers have fired lately (at most this much), and forgets a lateness after
// kLagMemory seconds.
constexpr double kMostLag = 1.0;
constexpr double kLagMemory = 5.0;
// Nor does a second's budget leave all at once: no tenth of a second sends more than a tenth of it
// (rounded up). Requests that leave together reach Discord together or not, as the peer's loop
// takes them; a burst of a whole second's budget lands in Discord's previous second as soon as its
// first request is a little later than the rest, spread ones by no more than a tenth's share.
constexpr double kSlice = 0.1;
// The lane of the backups among the guilds' reads: no guild has this id.
constexpr std::int64_t kBackgroundLane = 0;

constexpr const char* kCapsuleName = "qm_antinuke.request_budget";
constexpr const char* kBudgetKey = "_qm_request_budget";
constexpr const char* kAuditPath = "/guilds/{guild_id}/audit-logs";

// What a task's requests are marked as, carried by the context the task runs in (and copied into
// the tasks it starts): first, in the background, or unmarked.
enum Mark : int { kFirst = 0, kBackground = 2 };

py::object& turn_var() {
    static auto* var = new py::object(py::module_::import("contextvars")
                                          .attr("ContextVar")("qm_antinuke_request_turn", py::arg("default") = py::none()));
    return *var;
}
// The guild whose audit log the task's next read is, when that read has had its turn already.
py::object& ticket_var() {
    static auto* var = new py::object(py::module_::import("contextvars")
                                          .attr("ContextVar")("qm_antinuke_read_ticket", py::arg("default") = py::none()));
    return *var;
}

// A mark a task's context carries: [what it marks, the mark it covers]. A guard sets it in its
// context and ends it when it goes (`what` becomes None), as well as putting the variable back: a
// frame may go on in another task's context than the one it was made in (a listener's body runs
// at the call until it first waits), where it cannot put the variable back, and the context it
// marked then keeps only a dead mark, which marks nothing.
struct Marked {
    py::object mark, token;
};

Marked put_mark(py::object& var, py::object what) {
    try {
        py::list mark(2);
        mark[0] = std::move(what);
        mark[1] = var.attr("get")();
        py::object token = var.attr("set")(mark);
        return {mark, token};
    } catch (...) {
        caught();  // no context to set it in: nothing is marked
        return {};
    }
}

void end_mark(py::object& var, py::object& mark, py::object& token) noexcept {
    if (!mark) return;
    PendingErrorAside aside;
    try {
        mark[py::int_(0)] = py::none();
        var.attr("reset")(token);
    } catch (...) {
        PyErr_Clear();  // set in another context: the dead mark stays there, marking nothing
    }
    mark = py::object();
    token = py::object();
}

// The innermost live mark the running context carries, the list that holds it; nothing for none.
py::object live_mark(py::object& var) {
    py::object mark = var.attr("get")();
    while (is_list(mark) && py::len(mark) == 2) {
        if (!py::object(mark[py::int_(0)]).is_none()) return mark;
        mark = mark[py::int_(1)];
    }
    return py::object();
}

bool marked(py::object& var, Mark what) {
    py::object mark = live_mark(var);
    return mark && py::object(mark[py::int_(0)]).equal(py::int_(static_cast<int>(what)));
}

// The request of the bot's HTTP client the task is making, from the call until its answer: where
// it waits for its turns, and the turn it was given already (see ReadTicket).
py::object& pending_var() {
    static auto* var = new py::object(py::module_::import("contextvars")
                                          .attr("ContextVar")("qm_antinuke_pending_request", py::arg("default") = py::none()));
    return *var;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where a request waits when the budget is spent.
struct Lane {
    enum Kind { first, normal, turns } kind = normal;
    std::int64_t key = 0;  // the guild whose reads take turns, or the backups' lane
};

// The budget of one HTTP client: the moments of the requests it let go within the last window,
// and the requests waiting for a turn, each as a future of its loop that the turn resolves.
class Budget {
public:
    explicit Budget(int per_second)
        : per_second_(per_second), per_slice_(std::max(1, static_cast<int>(std::ceil(per_second * kSlice)))) {}

    // Waits for a turn in `lane`; the caller then holds it, until it ends it with `turn_ended`.
    static Task<void> take(std::shared_ptr<Budget> budget, Lane lane);
    // A turn held is over: its request was sent, or it was given back unsent.
    void turn_ended(bool sent);
    // Discord refused a request for the global limit: no turn is given for `seconds`, whatever
    // the budget has room for, since every request sent meanwhile would be refused too.
    void hold(double seconds);

private:
    bool nobody_waits() const { return first_.empty() && normal_.empty() && turns_.empty(); }
    // `first`: for a request that goes first, which is not spread over the tenths (a raid's
    // punishments and reverts are few, and each moment they wait is the raider's).
    bool has_room(double now, bool first = false) {
        if (now < held_until_) return false;
        while (!stamps_.empty() && stamps_.front() <= now - window(now)) stamps_.pop_front();
        if (static_cast<int>(stamps_.size()) + given_ >= per_second_) return false;
        return first || in_slice(now) < per_slice_;
    }
    // The requests of the tenth of a second up to `now`: the turns held unsent and those that left
    // within it; `oldest`, where asked, the earliest that left (-1 for none).
    int in_slice(double now, double* oldest = nullptr) const {
        int count = given_;
        if (oldest) *oldest = -1;
        for (auto it = stamps_.rbegin(); it != stamps_.rend() && *it > now - kSlice; ++it) {
            ++count;
            if (oldest) *oldest = *it;
        }
        return count;
    }
    double wait_for_room(double now);
    double window(double now) const { return kWindow + (now - lag_at_ < kLagMemory ? lag_ : 0.0); }
    void timer_fired(double now);
    void wait_in(const Lane& lane, py::object waiter);
    py::object next_waiter();
    void give_turns();
    void arm(py::object loop, bool again = false);

    int per_second_, per_slice_;
    // When each request the budget let go left for Discord, within the last window; and the turns
    // given whose requests have not left yet (a task that has yet to run, a read's turn held until
    // it goes out): a request counts from when it leaves, so nothing that holds it back between
    // its turn and its sending packs more into one window than the budget allows.
    std::deque<double> stamps_;
    int given_ = 0;
    double held_until_ = 0;
    std::deque<py::object> first_, normal_;
    // The guilds waiting to read, in the order their turn comes; each guild's waiting reads.
    std::deque<std::int64_t> turns_;
    std::unordered_map<std::int64_t, std::deque<py::object>> lanes_;
    py::object timer_, timer_loop_;
    double timer_due_ = 0;
    // The latest a timer of the budget fired lately, and when.
    double lag_ = 0, lag_at_ = 0;
    std::weak_ptr<Budget> self_;

    friend std::shared_ptr<Budget> make_budget(int per_second);
};

std::shared_ptr<Budget> make_budget(int per_second) {
    auto budget = std::make_shared<Budget>(per_second);
    budget->self_ = budget;
    return budget;
}

void Budget::wait_in(const Lane& lane, py::object waiter) {
    switch (lane.kind) {
        case Lane::first:
            first_.push_back(std::move(waiter));
            break;
        case Lane::normal:
            normal_.push_back(std::move(waiter));
            break;
        case Lane::turns: {
            auto& waiting = lanes_[lane.key];
            if (waiting.empty()) turns_.push_back(lane.key);
            waiting.push_back(std::move(waiter));
            break;
        }
    }
}

// The next request whose turn it is: the first ones, then the others, then one read of the guild
// whose turn comes, which goes to the back of the round where it has more waiting.
py::object Budget::next_waiter() {
    for (auto* line : {&first_, &normal_}) {
        if (line->empty()) continue;
        py::object waiter = std::move(line->front());
        line->pop_front();
        return waiter;
    }
    while (!turns_.empty()) {
        const std::int64_t key = turns_.front();
        turns_.pop_front();
        const auto it = lanes_.find(key);
        if (it == lanes_.end() || it->second.empty()) continue;
        py::object waiter = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            lanes_.erase(it);
        else
            turns_.push_back(key);
        return waiter;
    }
    return py::object();
}

// How late the timer fired: the loop's lateness, which the window makes room for (see kMostLag).
void Budget::timer_fired(double now) {
    const double late = std::clamp(now - timer_due_, 0.0, kMostLag);
    if (late >= lag_ || now - lag_at_ >= kLagMemory) {
        lag_ = late;
        lag_at_ = now;
    }
}

// Gives the turns the window has room for; waits for the next room where requests still wait. A
// waiter whose task was cancelled meanwhile, or whose loop was closed, is passed over.
void Budget::give_turns() {
    timer_ = py::object();
    timer_loop_ = py::object();
    const double now = steady_seconds();
    while (has_room(now, !first_.empty())) {
        py::object waiter = next_waiter();
        if (!waiter) break;
        if (waiter.attr("done")().cast<bool>()) continue;
        if (waiter.attr("get_loop")().attr("is_closed")().cast<bool>()) continue;
        waiter.attr("set_result")(py::none());
        ++given_;
    }
    if (!nobody_waits()) arm(running_loop());
}

// How long until the budget may have room again: 0 when it has now. Room comes when the oldest
// request sent leaves the window, or the tenth, whichever is full. Where only turns held unsent
// fill one, room comes when one of them is given back, and `turn_ended` arms the timer again then:
// the timer only stands guard meanwhile.
double Budget::wait_for_room(double now) {
    const bool first = !first_.empty();
    if (has_room(now, first)) return 0.0;
    double wait = kPastWindow;
    bool only_held = false;
    if (now < held_until_) wait = std::max(wait, held_until_ - now + kPastWindow);
    if (static_cast<int>(stamps_.size()) + given_ >= per_second_) {
        if (stamps_.empty())
            only_held = true;
        else
            wait = std::max(wait, stamps_.front() + window(now) - now + kPastWindow);
    }
    double oldest = -1;
    if (!first && in_slice(now, &oldest) >= per_slice_) {
        if (given_ >= per_slice_ || oldest < 0)
            only_held = true;
        else
            wait = std::max(wait, oldest + kSlice - now + kPastWindow);
    }
    return only_held ? std::max(wait, kWindow) : wait;
}

// A timer on `loop` that gives the turns once the window has room again; one at a time. `again`: a
// turn held ended, so the room may come sooner than the timer armed knew: it is armed anew.
void Budget::arm(py::object loop, bool again) {
    if (timer_ && timer_loop_.is(loop)) {
        if (!again) return;
        timer_.attr("cancel")();
        timer_ = py::object();
    }
    const double now = steady_seconds();
    const double wait = wait_for_room(now);
    std::weak_ptr<Budget> weak = self_;
    py::cpp_function wake([weak]() {
        std::shared_ptr<Budget> budget = weak.lock();
        if (!budget) return;
        try {
            budget->timer_fired(steady_seconds());
            budget->give_turns();
        } catch (...) {
            log_warning(cat("AntiNuke: could not give the bot's requests their turns: ", caught().text));
        }
    });
    timer_due_ = now + wait;
    timer_ = loop.attr("call_later")(wait, wake);
    timer_loop_ = std::move(loop);
}

// A turn given to a waiting request, which its task holds once it runs again; given back where
// the task was cancelled first.
class TurnGiven {
public:
    TurnGiven(std::shared_ptr<Budget> budget, py::object waiter) : budget_(std::move(budget)), waiter_(std::move(waiter)) {}
    ~TurnGiven() {
        clean_up_quietly("giving back a request's turn", [&] {
            if (!kept_ && given()) budget_->turn_ended(false);
        });
    }
    TurnGiven(const TurnGiven&) = delete;
    TurnGiven& operator=(const TurnGiven&) = delete;
    void keep() { kept_ = true; }

private:
    // Whether the turn came (the waiter resolved by the budget, not cancelled).
    bool given() const { return waiter_.attr("done")().cast<bool>() && !waiter_.attr("cancelled")().cast<bool>(); }

    std::shared_ptr<Budget> budget_;
    py::object waiter_;
    bool kept_ = false;
};

void Budget::hold(double seconds) {
    held_until_ = std::max(held_until_, steady_seconds() + seconds);
    if (nobody_waits()) return;
    // The timer armed may fire before the hold ends: it then finds no room and arms again.
    try {
        arm(running_loop());
    } catch (...) {
        caught();
    }
}

void Budget::turn_ended(bool sent) {
    --given_;
    if (sent) stamps_.push_back(steady_seconds());
    // A turn given back leaves room for the next waiter now; one sent, room once it leaves the
    // window (or its tenth), which the timer may not have known while the turn was held.
    if (nobody_waits()) return;
    try {
        arm(running_loop(), true);
    } catch (...) {
        caught();  // no loop runs (a frame dropped outside one): the next request arms it
    }
}

Task<void> Budget::take(std::shared_ptr<Budget> budget, Lane lane) {
    // Room now and nobody before it (a request that goes first has nobody before it).
    if ((lane.kind == Lane::first || budget->nobody_waits()) && budget->has_room(steady_seconds(), lane.kind == Lane::first)) {
        ++budget->given_;
        co_return;
    }
    py::object loop = running_loop();
    py::object waiter = loop.attr("create_future")();
    budget->wait_in(lane, waiter);
    budget->arm(std::move(loop));
    TurnGiven turn(budget, waiter);
    co_await py_await(waiter);
    turn.keep();
}

}  // namespace

// One turn held for a request that has not been sent yet: used when it is sent, given back when
// nobody sends it (the read it was taken for was let go before it went out).
class Held {
public:
    explicit Held(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
    ~Held() {
        clean_up_quietly("giving back a request's turn", [&] { give_back(); });
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Whether the turn was still held: it now counts as sent.
    bool use() {
        if (!budget_) return false;
        std::exchange(budget_, nullptr)->turn_ended(true);
        return true;
    }
    void give_back() {
        if (budget_) std::exchange(budget_, nullptr)->turn_ended(false);
    }

private:
    std::shared_ptr<Budget> budget_;
};

namespace {

// A request of the client on its way: the budget it is counted in and where its turns are taken,
// each time it is sent (discord.py sends one again after a 429 or a server error); the first time,
// the turn its read was given already, if it still holds it.
struct PendingRequest {
    std::shared_ptr<Budget> budget;
    Lane lane;
    std::shared_ptr<Held> held;
    bool live = true;  // false once the call has returned: a context that kept it marks nothing
};

constexpr const char* kPendingName = "qm_antinuke.pending_request";

std::shared_ptr<PendingRequest> pending_request() {
    py::object capsule = pending_var().attr("get")();
    if (!PyCapsule_IsValid(capsule.ptr(), kPendingName)) return nullptr;
    auto pending = *static_cast<std::shared_ptr<PendingRequest>*>(PyCapsule_GetPointer(capsule.ptr(), kPendingName));
    return pending && pending->live ? pending : nullptr;
}

Task<py::object> sent_in_turn(std::shared_ptr<Budget> budget, Lane lane) {
    co_await Budget::take(budget, lane);
    budget->turn_ended(true);
    co_return py::none();
}

py::object finished(const char* name) {
    PyObject* done = new_finished_coroutine(py::str(name).ptr());
    if (!done) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(done);
}

// The moment a request leaves for Discord (aiohttp's request start, awaited before it connects):
// a request the budget counts waits there for its turn. So it counts from when it is really sent,
// after whatever discord.py waited for first (its route's bucket, the end of a global 429), and
// each attempt of it counts, as Discord counts them.
py::object request_starts(py::args) {
    std::shared_ptr<PendingRequest> pending = pending_request();
    if (!pending) return finished("request_budget.request_starts");
    if (std::shared_ptr<Held> held = std::exchange(pending->held, nullptr); held && held->use())
        return finished("request_budget.request_starts");
    return make_coroutine(sent_in_turn(pending->budget, pending->lane), py::str("request_budget.request_starts"));
}

// The seconds a global 429 asks the bot to wait: its Retry-After, a second where it says none
// that can be read, and never more than a minute (Discord's global limit is per second).
double global_wait(py::handle headers) {
    py::object text = headers.attr("get")("Retry-After", py::none());
    std::optional<double> seconds;
    if (is_str(text)) seconds = model::retry_after_seconds(text.cast<std::string>());
    return std::min(seconds.value_or(1.0), 60.0);
}

// An answer from Discord: a global 429 holds every turn for as long as it asks.
py::object request_ends(std::weak_ptr<Budget> weak, py::args args) {
    std::shared_ptr<Budget> budget = weak.lock();
    if (budget && args.size() >= 3) {
        py::object response = py::getattr(args[2], "response", py::none());
        if (!response.is_none() && py::getattr(response, "status", py::none()).equal(py::int_(429))) {
            py::object headers = response.attr("headers");
            const bool global = py::str(headers.attr("get")("X-RateLimit-Global", "")).cast<std::string>() == "true" ||
                                py::str(headers.attr("get")("X-RateLimit-Scope", "")).cast<std::string>() == "global";
            if (global) budget->hold(global_wait(headers));
        }
    }
    return finished("request_budget.request_ends");
}

// The requests a second the budget allows: the environment's setting, a whole number of at least
// one; the default otherwise.
int requests_per_second() {
    const char* env = std::getenv("QM_ANTINUKE_REQUEST_BUDGET");
    if (!env || !*env) return kDefaultRequestBudget;
    const std::string_view text(env);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= 1) return value;
    log_warning(cat("AntiNuke: QM_ANTINUKE_REQUEST_BUDGET must be a whole number of requests a second, not \"", text,
                    "\"; keeping the bot's requests under ", kDefaultRequestBudget, " a second"));
    return kDefaultRequestBudget;
}

std::shared_ptr<Budget> budget_of(py::handle http) {
    py::object capsule = py::getattr(http, kBudgetKey, py::none());
    if (!PyCapsule_IsValid(capsule.ptr(), kCapsuleName)) return nullptr;
    return *static_cast<std::shared_ptr<Budget>*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
}

constexpr const char* kHeldName = "qm_antinuke.held_turn";

// Where a request of the marked task waits, as it is made: its route says whether it reads a
// guild's audit log. `held`: the turn a read was given already (see ReadTicket).
Lane lane_of(py::handle route, std::shared_ptr<Held>& held) {
    const bool audit = py::getattr(route, "method", py::none()).equal(py::str("GET")) &&
                       py::getattr(route, "path", py::none()).equal(py::str(kAuditPath));
    py::object named = audit ? py::getattr(route, "guild_id", py::none()) : py::object(py::none());
    const std::optional<std::int64_t> guild = named.is_none() ? std::nullopt : int64_if_fits(py::int_(named));
    if (guild) {
        py::object ticket = live_mark(ticket_var());
        py::object read = ticket ? py::object(ticket[py::int_(0)]) : py::object();
        if (read && py::isinstance<py::tuple>(read) && py::len(read) == 2 && int64_if_fits(read[py::int_(0)]) == guild) {
            // One turn, one request: a second read needs its own.
            ticket[py::int_(0)] = py::none();
            py::object capsule = read[py::int_(1)];
            if (PyCapsule_IsValid(capsule.ptr(), kHeldName))
                held = *static_cast<std::shared_ptr<Held>*>(PyCapsule_GetPointer(capsule.ptr(), kHeldName));
        }
    }
    if (marked(turn_var(), kFirst)) return {Lane::first};
    if (marked(turn_var(), kBackground)) return {Lane::turns, kBackgroundLane};
    if (guild) return {Lane::turns, *guild};
    return {Lane::normal};
}

// The client's own request: one a host set on the client before the budget, or its class's.
py::object unbudgeted_request(py::handle http) {
    py::object dict = py::getattr(http, "__dict__", py::none());
    if (is_dict(dict))
        if (py::object before = dict_get(dict, py::str("_qm_request_before_budget"))) return before;
    return py::getattr(type_of(http), "request").attr("__get__")(http, type_of(http));
}

// The hooks by which the client's session tells the budget when a request leaves and what Discord
// answered, once for the budget's life.
py::object make_trace(const std::shared_ptr<Budget>& budget) {
    py::object trace = py::module_::import("aiohttp").attr("TraceConfig")();
    trace.attr("on_request_start").attr("append")(py::cpp_function(&request_starts));
    std::weak_ptr<Budget> weak = budget;
    trace.attr("on_request_end").attr("append")(
        py::cpp_function([weak](py::args args) { return request_ends(weak, std::move(args)); }));
    trace.attr("freeze")();
    return trace;
}

constexpr const char* kTraceKey = "_qm_request_budget_trace";

// Whether the client's session has the budget's hooks: added to each session the client opens (it
// opens a new one when it logs in again). False where the client has no session of aiohttp's yet.
bool hooked(py::handle http) {
    py::object trace = dict_get(py::getattr(http, "__dict__"), py::str(kTraceKey));
    const std::optional<py::object> session = http_session(http);
    if (!trace || !session) return false;
    py::object traces = py::getattr(*session, "trace_configs", py::none());
    if (!is_list(traces)) return false;
    for (py::handle t : traces)
        if (t.is(trace)) return true;
    traces.attr("append")(trace);
    return true;
}

// Resets the task's pending request when the call ends; one whose context cannot be reset (the
// frame ended elsewhere) is marked over, and marks nothing.
struct PendingScope {
    std::shared_ptr<PendingRequest> pending;
    py::object token;
    ~PendingScope() {
        clean_up_quietly("ending a request's turn", [&] {
            pending->live = false;
            if (pending->held) std::exchange(pending->held, nullptr)->give_back();
            PendingErrorAside aside;
            try {
                if (token) pending_var().attr("reset")(token);
            } catch (...) {
                PyErr_Clear();
            }
        });
    }
};

Task<py::object> send(std::shared_ptr<Budget> budget, WeakRef client, Lane lane, std::shared_ptr<Held> held,
                      py::args args, py::kwargs kwargs) {
    py::object http = client.get();
    if (!http) throw std::runtime_error("the bot's HTTP client is gone");
    if (!hooked(http)) {
        // No session to hook yet (the client logging in): the request counts as sent now.
        if (!(held && held->use())) {
            held.reset();
            co_await Budget::take(budget, lane);
            budget->turn_ended(true);
        }
        co_return co_await py_await(unbudgeted_request(http)(*args, **kwargs));
    }
    auto pending = std::make_shared<PendingRequest>(PendingRequest{budget, lane, std::move(held)});
    py::capsule value(new std::shared_ptr<PendingRequest>(pending), kPendingName, [](PyObject* capsule) {
        delete static_cast<std::shared_ptr<PendingRequest>*>(PyCapsule_GetPointer(capsule, kPendingName));
    });
    PendingScope scope{pending, pending_var().attr("set")(value)};
    py::object request = unbudgeted_request(http)(*args, **kwargs);
    co_return co_await py_await(std::move(request));
}

}  // namespace

void install_request_budget(py::handle bot) {
    try {
        py::object http = py::getattr(bot, "http", py::none());
        static auto* client_class = new py::object(py::module_::import("discord.http").attr("HTTPClient"));
        if (http.is_none() || !is_instance(http, *client_class)) return;
        if (budget_of(http)) return;
        py::object dict = py::getattr(http, "__dict__", py::none());
        WeakRef client(http);
        if (!is_dict(dict) || !client.get()) return;
        const int per_second = requests_per_second();
        auto budget = make_budget(per_second);
        py::capsule held(new std::shared_ptr<Budget>(budget), kCapsuleName,
                         [](PyObject* capsule) { delete static_cast<std::shared_ptr<Budget>*>(PyCapsule_GetPointer(capsule, kCapsuleName)); });
        // discord.py calls `self.request(route, ...)`: the client's attribute, found before its class's.
        py::cpp_function request([budget, client](py::args args, py::kwargs kwargs) -> py::object {
            std::shared_ptr<Held> turn;
            const Lane lane = args.size() > 0 ? lane_of(args[0], turn) : Lane{};
            return make_coroutine(send(budget, client, lane, std::move(turn), std::move(args), std::move(kwargs)),
                                  py::str("HTTPClient.request"));
        });
        if (py::object before = dict_get(dict, py::str("request"))) set_item(dict, py::str("_qm_request_before_budget"), before);
        set_item(dict, py::str(kTraceKey), make_trace(budget));
        set_item(dict, py::str(kBudgetKey), held);
        set_item(dict, py::str("request"), request);
        log_debug(cat("AntiNuke: the bot's requests are kept under ", per_second, " a second"));
    } catch (...) {
        log_warning(cat("AntiNuke: could not keep the bot's requests under a budget: ", caught().text));
    }
}

RequestsFirst::RequestsFirst() {
    Marked m = put_mark(turn_var(), py::int_(static_cast<int>(kFirst)));
    mark_ = std::move(m.mark);
    token_ = std::move(m.token);
}
RequestsFirst::~RequestsFirst() { end_mark(turn_var(), mark_, token_); }

RequestsInBackground::RequestsInBackground() {
    Marked m = put_mark(turn_var(), py::int_(static_cast<int>(kBackground)));
    mark_ = std::move(m.mark);
    token_ = std::move(m.token);
}
RequestsInBackground::~RequestsInBackground() { end_mark(turn_var(), mark_, token_); }

ReadTicket::ReadTicket(std::int64_t guild_id, std::shared_ptr<Held> turn) : turn_(std::move(turn)) {
    py::capsule held(new std::shared_ptr<Held>(turn_), kHeldName,
                     [](PyObject* capsule) { delete static_cast<std::shared_ptr<Held>*>(PyCapsule_GetPointer(capsule, kHeldName)); });
    Marked m = put_mark(ticket_var(), py::make_tuple(py_id(guild_id), held));
    mark_ = std::move(m.mark);
    token_ = std::move(m.token);
}
ReadTicket::~ReadTicket() {
    end_mark(ticket_var(), mark_, token_);
    // The read went out without it, or was let go first: nobody sends a request in this turn.
    if (turn_) clean_up_quietly("giving back a read's turn", [&] { std::exchange(turn_, nullptr)->give_back(); });
}

Task<ReadTicket> audit_read_turn(py::object guild) {
    const std::optional<py::object> http = raw_http(guild);
    std::shared_ptr<Budget> budget = http ? budget_of(*http) : nullptr;
    if (!budget) co_return ReadTicket();
    const std::int64_t guild_id = id_of(guild);
    const bool first = marked(turn_var(), kFirst);
    const Lane lane = first ? Lane{Lane::first} : Lane{Lane::turns, guild_id};
    co_await Budget::take(budget, lane);
    auto turn = std::make_shared<Held>(budget);
    co_return ReadTicket(guild_id, std::move(turn));
}

}  // namespace qm
