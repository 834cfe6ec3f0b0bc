#include "qm_antinuke/core/ordered_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

#include "qm_antinuke/core/model/files.hpp"
#include "qm_antinuke/interop/awaitable.hpp"
#include "qm_antinuke/interop/coroutine.hpp"
#include "qm_antinuke/interop/guards.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::core {

bool loop_closed(py::handle loop) { return loop.attr("is_closed")().cast<bool>(); }

namespace {
// The loop running in this thread, or None (a host unloading the cog outside any loop).
py::object loop_running_now() { return rt().asyncio.attr("_get_running_loop")(); }

// The source of a turn the unload queues to wait on: no save shares it.
constexpr char kUnloadWait = 0;
}  // namespace

std::optional<OrderedWriter::Stamp> OrderedWriter::stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Stamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                 static_cast<std::uint64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<OrderedWriter::Kept> OrderedWriter::Landing::keep_unkept(const std::filesystem::path& path) {
    if (!unkept) return std::nullopt;
    std::filesystem::path side;
    try {
        side = model::keep_aside(path);
    } catch (const model::FileError& e) {
        // Gone since (removed by hand): nothing is left to keep, and nothing to lose.
        if (e.error_number != ENOENT) throw;
        unkept.reset();
        return std::nullopt;
    }
    return Kept{*std::exchange(unkept, std::nullopt), std::move(side)};
}

std::optional<OrderedWriter::Stamp> OrderedWriter::Landing::write(const std::filesystem::path& path,
                                                                 std::string_view text, std::uint64_t ticket,
                                                                 std::optional<Kept>& kept) {
    std::lock_guard lock(mutex);
    if (ticket < landed) return std::nullopt;
    // Replaced before a whole copy of it is kept, the unreadable file would be lost for good.
    try {
        kept = keep_unkept(path);
    } catch (const std::exception& e) {
        throw std::runtime_error("the unreadable " + *unkept + " is not replaced before a copy of it is kept: " +
                                 e.what());
    }
    model::write_file_atomic(path, text);
    landed = ticket;
    // Taken under the lock, before any later write can replace the file.
    return stamp_of(path);
}

std::shared_ptr<OrderedWriter> OrderedWriter::of(const std::filesystem::path& path) {
    // Never freed: a writer may still be draining when the interpreter ends.
    static auto* writers = new std::map<std::filesystem::path, std::weak_ptr<OrderedWriter>>();
    static std::size_t sweep_at = 64;
    // One file, however its path was spelled: a relative data directory names the same file
    // as its absolute form.
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    key = (ec ? path : key).lexically_normal();
    std::weak_ptr<OrderedWriter>& slot = (*writers)[key];
    if (std::shared_ptr<OrderedWriter> held = slot.lock()) return held;
    auto made = std::make_shared<OrderedWriter>(path);
    slot = made;
    // Writers nobody holds any more leave their entries behind; dropped now and then.
    if (writers->size() >= sweep_at) {
        std::erase_if(*writers, [](const auto& entry) { return entry.second.expired(); });
        sweep_at = std::max<std::size_t>(64, 2 * writers->size());
    }
    return made;
}

void OrderedWriter::log_kept(const std::optional<Kept>& kept) {
    if (kept) log_warning(cat("Kept the unreadable ", kept->what, " as ", kept->side.string()));
}

void OrderedWriter::keep_unreadable(std::string what) {
    std::optional<Kept> kept;
    std::string failure;
    {
        std::lock_guard lock(landing_->mutex);
        landing_->unkept = what;
        try {
            kept = landing_->keep_unkept(path_);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // Logged last: a log handler runs Python.
    if (!failure.empty()) log_error(cat("Could not keep the unreadable ", what, ": ", failure));
    log_kept(kept);
}

bool OrderedWriter::settled() const {
    if (writing_ || !waiting_.empty() || !written_ || !stamp_) return false;
    return stamp_of(path_) == stamp_;
}

py::object OrderedWriter::in_flight() {
    forget_closed_loops();
    if (waiting_.empty() && !writing_) return py::none();
    const py::object loop = loop_running_now();
    if (loop.is_none()) {
        // Outside any loop: what waits is served on its own loop, once that runs.
        if (!drainer_ && !waiting_.empty()) start_drain(waiting_.front()->loop);
    } else {
        serve_on(loop);
        // A future of another loop cannot be awaited on this one: a turn of this loop that
        // writes nothing, queued last, ends after all the others.
        const std::shared_ptr<Turn>& newest = waiting_.empty() ? writing_ : waiting_.back();
        if (!newest->loop.is(loop)) {
            auto wait = std::make_shared<Turn>();
            wait->source = &kUnloadWait;
            wait->render = [] { return std::optional<std::string>(); };
            wait->loop = loop;
            wait->done = loop.attr("create_future")();
            waiting_.push_back(std::move(wait));
        }
    }
    // Turns end in the order they were asked for: the last one ends after all the others.
    const std::shared_ptr<Turn>& last = waiting_.empty() ? writing_ : waiting_.back();
    return rt().asyncio.attr("shield")(last->done);
}

namespace {
Attempt<void> cancelled_write() {
    const char* text = "the write was cancelled";
    return Attempt<void>(CaughtError{text, std::nullopt, std::make_exception_ptr(std::runtime_error(text))});
}
}  // namespace

OrderedWriter::Released::~Released() {
    for (const py::object& coroutine : waiting)
        clean_up_quietly("ending a save left on a closed event loop", [&] { coroutine.attr("close")(); });
}

OrderedWriter::Released OrderedWriter::let_go(Turn& turn, bool dead) {
    Released out;
    out.render = std::exchange(turn.render, nullptr);
    out.landed = std::exchange(turn.landed, nullptr);
    if (dead) {
        out.loop = std::exchange(turn.loop, py::object());
        out.done = std::exchange(turn.done, py::object());
        // Each leaves the list itself as its frames go.
        for (PyObject* coroutine : turn.waiting) out.waiting.push_back(py::reinterpret_borrow<py::object>(coroutine));
    }
    return out;
}

void OrderedWriter::answer(Turn& turn, Attempt<void> outcome) {
    turn.outcome = std::move(outcome);
    // A future of a closed loop wakes no one, and refuses to be set: the saves suspended on it
    // never run again, and are ended instead.
    const bool dead = turn.loop && loop_closed(turn.loop);
    // The render may hold a cog: let go of it once the turn is over. Released last, since
    // releasing may run a finaliser.
    const Released released = let_go(turn, dead);
    if (turn.done && !turn.done.attr("done")().cast<bool>()) turn.done.attr("set_result")(py::none());
}

void OrderedWriter::forget_closed_loops() {
    // Asked first, acted on after: asking runs Python, which may save meanwhile.
    const py::object drainer = drainer_;
    const bool drainer_dead = drainer && loop_closed(drainer_loop_);
    std::vector<std::shared_ptr<Turn>> turns(waiting_.begin(), waiting_.end());
    if (writing_) turns.push_back(writing_);
    std::vector<std::shared_ptr<Turn>> dead;
    for (const std::shared_ptr<Turn>& turn : turns)
        if (loop_closed(turn->loop)) dead.push_back(turn);
    const std::vector<py::object> retired = retired_;
    std::vector<py::object> retired_dead;
    for (const py::object& task : retired)
        if (loop_closed(task.attr("get_loop")())) retired_dead.push_back(task);
    const auto is_dead = [&dead](const std::shared_ptr<Turn>& turn) {
        return std::find(dead.begin(), dead.end(), turn) != dead.end();
    };
    const bool dropped = drainer_dead && drainer_.is(drainer);
    if (dropped) {
        drainer_ = py::object();
        drainer_loop_ = py::object();
        ++drain_id_;
        // Its write may or may not have landed: a save still waiting for it is served again.
        if (writing_ && !is_dead(writing_)) waiting_.push_front(writing_);
        writing_ = nullptr;
    }
    std::erase_if(waiting_, is_dead);
    std::erase_if(retired_, [&retired_dead](const py::object& task) {
        return std::any_of(retired_dead.begin(), retired_dead.end(), [&task](const py::object& each) {
            return each.is(task);
        });
    });
    // A dropped turn is over: what it held (its render may hold a cog) goes now, and the saves
    // suspended on it for good are ended. A turn a live drain is writing is let go of when that
    // drain answers it.
    std::vector<Released> released;
    for (const std::shared_ptr<Turn>& turn : dead)
        if (turn != writing_) released.push_back(let_go(*turn, true));
    // The dead drains' frames let go of the writer and its turn now, rather than whenever the
    // task is collected; one that never ran is over, not "never awaited".
    if (dropped)
        clean_up_quietly("closing a drain of a closed event loop",
                         [&] { drainer.attr("get_coro")().attr("close")(); });
    for (const py::object& task : retired_dead)
        clean_up_quietly("closing a drain of a closed event loop", [&] { task.attr("get_coro")().attr("close")(); });
    // What was dropped (turns that may hold a cog, the saves waiting on them, the dead tasks)
    // is let go of here, last.
}

void OrderedWriter::start_drain(const py::object& loop) {
    const std::uint64_t id = ++drain_id_;
    py::object task =
        loop.attr("create_task")(make_coroutine(drain(shared_from_this(), id), py::str("OrderedWriter.drain")));
    drainer_ = task;
    drainer_loop_ = loop;
    task.attr("add_done_callback")(py::cpp_function([writer = weak_from_this()](py::handle ended) {
        if (std::shared_ptr<OrderedWriter> self = writer.lock()) self->drain_ended(ended);
    }));
    call_back_on_their_loops(loop);
}

void OrderedWriter::call_back_on_their_loops(const py::object& loop) {
    // Gathered first, asked after: asking runs Python, which may save meanwhile.
    std::vector<py::object> others;
    const auto note = [&](const std::shared_ptr<Turn>& turn) {
        if (!turn->loop || turn->loop.is(loop)) return;
        if (std::none_of(others.begin(), others.end(), [&turn](const py::object& each) { return each.is(turn->loop); }))
            others.push_back(turn->loop);
    };
    for (const std::shared_ptr<Turn>& turn : waiting_) note(turn);
    if (writing_) note(writing_);
    for (const py::object& other : others)
        clean_up_quietly("asking a stopped event loop to take back its writes", [&] {
            if (loop_closed(other)) return;
            // Thread-safe: a loop running in another thread is woken to run it, a stopped one
            // runs it when it runs again. The call finds its loop when it runs: holding it, the
            // loop's own queue would keep the loop alive.
            other.attr("call_soon_threadsafe")(py::cpp_function([writer = weak_from_this()] {
                if (std::shared_ptr<OrderedWriter> self = writer.lock()) self->resume_on(running_loop());
            }));
        });
}

void OrderedWriter::resume_on(const py::object& loop) {
    // A drain of a closed loop is dropped first: it counts as not running, like a stopped one.
    forget_closed_loops();
    const auto here = [&loop](const std::shared_ptr<Turn>& turn) { return turn->loop && turn->loop.is(loop); };
    // Served already, nothing of this loop is left to take back.
    if ((writing_ && here(writing_)) || std::any_of(waiting_.begin(), waiting_.end(), here)) serve_on(loop);
}

void OrderedWriter::serve_on(const py::object& loop) {
    // Asked first, acted on after.
    const py::object drainer = drainer_;
    const py::object drainer_loop = drainer_loop_;
    if (drainer) {
        // A drain task that ended without running its body (cancelled before its first step)
        // serves nothing any more: a new one takes over what is waiting.
        if (drainer.attr("done")().cast<bool>()) {
            if (drainer_.is(drainer)) start_drain(loop);
            return;
        }
        if (drainer_loop.is(loop) || drainer_loop.attr("is_running")().cast<bool>()) return;
        if (!drainer_.is(drainer)) return;
        // Pending on a loop that stopped: this loop's drain takes its place, and it leaves the
        // writer alone from now on (see drain). Kept until it ends, or its loop is closed.
        drainer_ = py::object();
        drainer_loop_ = py::object();
        ++drain_id_;
        // Its write may or may not land: a save still waiting for it is served again.
        if (writing_) waiting_.push_front(std::exchange(writing_, nullptr));
        retired_.push_back(drainer);
        start_drain(loop);
        clean_up_quietly("cancelling a drain of a stopped event loop", [&] { drainer.attr("cancel")(); });
        return;
    }
    start_drain(loop);
}

Task<Attempt<void>> OrderedWriter::save(Render render, Landed landed, const void* source) {
    forget_closed_loops();
    const py::object loop = running_loop();
    std::shared_ptr<Turn> mine;
    // A turn's future wakes the saves of its own loop only: a save of another loop queues a
    // turn of its own.
    if (!waiting_.empty() && waiting_.back()->source == source && waiting_.back()->loop.is(loop)) {
        mine = waiting_.back();
    } else {
        py::object done = loop.attr("create_future")();
        mine = std::make_shared<Turn>();
        mine->source = source;
        mine->loop = loop;
        mine->done = std::move(done);
        waiting_.push_back(mine);
    }
    mine->render = std::move(render);
    mine->landed = std::move(landed);
    serve_on(loop);
    // Listed on the turn while this frame waits on it, so that a turn dropped with its closed
    // loop can end the coroutine suspended here (see Released).
    struct Listed {
        Turn& turn;
        PyObject* coroutine;
        Listed(Turn& t, PyObject* c) : turn(t), coroutine(c) { turn.waiting.push_back(coroutine); }
        ~Listed() {
            const auto found = std::find(turn.waiting.begin(), turn.waiting.end(), coroutine);
            if (found != turn.waiting.end()) turn.waiting.erase(found);
        }
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
    };
    std::optional<Listed> listed;
    if (Driver* driver = current_driver()) listed.emplace(*mine, driver->object());
    // Shielded: one caller's cancellation must not cancel the write the others wait for.
    co_await py_await(rt().asyncio.attr("shield")(mine->done));
    co_return mine->outcome;
}

void OrderedWriter::drain_ended(py::handle task) {
    // A drain taken over from a stopped loop that ran again: nothing of it is left to close.
    std::erase_if(retired_, [&task](const py::object& each) { return each.is(task); });
    // Its body ran to its end and let go of it, or a newer drain serves the writer now.
    if (!drainer_ || !drainer_.is(task)) return;
    drainer_ = py::object();
    drainer_loop_ = py::object();
    // Cancelled or failed before it wrote them: no save may be left waiting for a write that
    // will not come. The writer is left clear first; answering calls into Python.
    std::deque<std::shared_ptr<Turn>> left = std::exchange(waiting_, {});
    if (writing_) left.push_front(std::exchange(writing_, nullptr));
    for (const std::shared_ptr<Turn>& turn : left) answer(*turn, cancelled_write());
}

void OrderedWriter::write_now(std::string_view text) {
    written_.reset();
    stamp_.reset();
    std::optional<Kept> kept;
    std::optional<Stamp> stamp;
    try {
        stamp = landing_->write(path_, text, ++issued_, kept);
    } catch (...) {
        log_kept(kept);
        throw;
    }
    if (stamp) {
        written_ = std::string(text);
        stamp_ = stamp;
    }
    log_kept(kept);
}

Task<py::object> OrderedWriter::drain(std::shared_ptr<OrderedWriter> self, std::uint64_t id) {
    // Taken over (its loop stopped while another loop saved, see serve_on): from then on the
    // turns, and the file's known text, are the new drain's, and this one touches none of them.
    const auto ours = [&self, id] { return self->drain_id_ == id; };
    while (ours() && !self->waiting_.empty()) {
        std::shared_ptr<Turn> turn = self->waiting_.front();
        self->waiting_.pop_front();
        self->writing_ = turn;
        Attempt<void> outcome;
        std::exception_ptr stop;
        bool taken_over = false;
        // Set in the write's thread when it kept an unreadable file aside first.
        auto kept = std::make_shared<std::optional<Kept>>();
        try {
            std::optional<std::string> rendered = turn->render();
            if (rendered) {
                std::string text = std::move(*rendered);
                const std::uint64_t ticket = ++self->issued_;
                auto stamp = std::make_shared<std::optional<Stamp>>();
                py::object work = py::cpp_function(
                    [landing = self->landing_, path = self->path_, ticket, stamp, kept](py::bytes data) {
                        std::string body = data;
                        py::gil_scoped_release unlocked;
                        *stamp = landing->write(path, body, ticket, *kept);
                    });
                // Until this write has landed the file's text is not known.
                self->written_.reset();
                self->stamp_.reset();
                co_await py_await(rt().asyncio.attr("to_thread")(work, py::bytes(text)));
                // The turn was queued again for the drain that took over; this text, older than
                // the one that drain writes, never lands over it (see Landing::write).
                taken_over = !ours();
                if (!taken_over && *stamp) {
                    self->written_ = std::move(text);
                    self->stamp_ = *stamp;
                    if (turn->landed) turn->landed();
                }
            }
        } catch (...) {
            taken_over = !ours();
            try {
                outcome = Attempt<void>(caught());
            } catch (...) {
                // Cancelled: this turn is answered here, those still waiting when the task ends.
                stop = std::current_exception();
                outcome = cancelled_write();
            }
        }
        // A cancelled write's thread may still be running: what it kept is not read then.
        if (!stop) log_kept(*kept);
        if (taken_over) {
            if (stop) std::rethrow_exception(stop);
            co_return py::none();
        }
        self->writing_ = nullptr;
        answer(*turn, std::move(outcome));
        if (stop) std::rethrow_exception(stop);
    }
    if (ours()) {
        self->drainer_ = py::object();
        self->drainer_loop_ = py::object();
    }
    co_return py::none();
}

}  // namespace qm::core
