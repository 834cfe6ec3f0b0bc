#pragma once
// One file that many coroutines save: the settings file of a guild, the quarantine file.
//
// A save asks for the file to hold the state as it is *now*. The text is made only when the
// write's turn comes, one write at a time per file, and every save asked for while a write
// runs is served by the next write. So an older state never lands after a newer one, quick
// successive saves share writes, and each save answers the outcome of a write that began
// after it was asked for.
//
// A file has one writer in the process, whoever writes it: the cog loaded now, the cog it
// replaced while that one's last writes are still under way, an edit made in the file while
// no cog is loaded. Their writes land in the order they were asked for.
//
// A host may stop or close the event loop its saves ran on without cancelling them, then go on
// in the same process on a new loop. A turn wakes the saves of its own loop only, so a save
// never shares a turn with another loop's. The writes are drained on the loop running now: a
// drain left pending on a loop that stopped is taken over (its writes serve the stopped loop's
// saves too, woken when that loop runs again); a loop run again while its saves wait on the drain
// of a loop that is not running takes the writes back; and the unload waits only for writes that
// can still land. What waits on a closed loop never runs again: its drain and its saves' futures
// count as ended, and the writes queued there are dropped unwritten (no one is left to hear of
// them); the next save writes the state as it is then. A dropped turn lets go of every Python
// object it held, and the saves left suspended on it are ended, so nothing of them keeps a cog.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_antinuke/interop/attempt.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/runtime.hpp"
#include "qm_antinuke/interop/task.hpp"

namespace qm::core {

// Whether the event loop `loop` was closed: what waits on it never runs again.
bool loop_closed(py::handle loop);

class OrderedWriter : public std::enable_shared_from_this<OrderedWriter> {
public:
    // Makes the file's whole text from the state held in memory at the moment it is called;
    // nothing when that state is gone (a guild's record removed since the save was asked
    // for), and the file is then left as it is.
    using Render = std::function<std::optional<std::string>()>;
    // Told, on the loop, that the text its request's render made is now the file's.
    using Landed = std::function<void()>;

    explicit OrderedWriter(std::filesystem::path path) : path_(std::move(path)) {}

    // The writer of `path` in this process, made on first use. It lives while anyone holds it
    // (a cog that writes the file, a save waiting or running); held by nobody, it has nothing
    // left to order, and the next one starts afresh.
    static std::shared_ptr<OrderedWriter> of(const std::filesystem::path& path);

    const std::filesystem::path& path() const noexcept { return path_; }

    // Waits for the write that carries the current state; answers its outcome: success when
    // it was written, else the write's error. Cancelling the caller does not cancel the write.
    // `source` names whose state the render reads (a cog's state, the file edits): saves of one
    // source share a write, while each source's state is written in a turn of its own, so one
    // never stands in for another's.
    Task<Attempt<void>> save(Render render, Landed landed = {}, const void* source = nullptr);

    // A blocking write of `text` (for unloading, when no event loop turn is left). It is
    // never overwritten by a write that was rendered before it, even one still in its thread.
    void write_now(std::string_view text);

    // The file exists but could not be read: a whole copy of it is kept aside now. Until one is
    // kept (the copy failed, say on a full disk), every write of the file tries the copy again
    // first and, failing, does not write: it fails with the reason instead. `what` names the
    // file in log lines and that reason ("settings file of guild 5", "quarantine file").
    void keep_unreadable(std::string what);

    // The text of this writer's last write, kept only once the write has been renamed into
    // place and forgotten when a write fails.
    const std::optional<std::string>& written() const noexcept { return written_; }
    // True when no write is asked for or running and the file is still the one that write
    // left (same device, inode, size and modification time): the file then holds written().
    // A file replaced, touched or removed by anyone else is not.
    bool settled() const;

    // An awaitable that ends once every write asked for until now has ended (the unload waits
    // for it, so that the cog loaded next reads what they wrote); None when there is none.
    // Writes of a closed loop are not waited for: they can no longer land. Asked on a running
    // loop, it is that loop's to await, and a drain runs there for what is waiting.
    py::object in_flight();

private:
    // Tickets order the texts as they were rendered; a text whose ticket is older than the
    // one already on disk is dropped instead of written.
    // What identifies the file a write left behind.
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::optional<Stamp> stamp_of(const std::filesystem::path& path);

    // A copy of an unreadable file that a write made before replacing it, for the log.
    struct Kept {
        std::string what;
        std::filesystem::path side;
    };
    struct Landing {
        std::mutex mutex;
        std::uint64_t landed = 0;
        // Set while the file on disk could not be read and no whole copy of it is kept: what
        // the file is called in log lines.
        std::optional<std::string> unkept;
        // Answers the renamed file's stamp, or nothing when a newer text was already there.
        // An unreadable file is copied aside first (told in `kept`); when that fails, nothing
        // is written and the reason is thrown.
        std::optional<Stamp> write(const std::filesystem::path& path, std::string_view text, std::uint64_t ticket,
                                   std::optional<Kept>& kept);
        // Under the lock: copies the unreadable file aside, when one is to be kept. Throws the
        // copy's error, and leaves `unkept` set, when it fails.
        std::optional<Kept> keep_unkept(const std::filesystem::path& path);
    };
    static void log_kept(const std::optional<Kept>& kept);

    // One write, as the saves it serves see it: `done` (a future of `loop`, the loop those saves
    // run on) wakes them once `outcome` holds the write's. The render and its landing are the
    // newest save's of the turn's source; they may hold a cog, and go with the turn.
    struct Turn {
        const void* source = nullptr;
        Render render;
        Landed landed;
        py::object loop;
        py::object done;
        Attempt<void> outcome;
        // The coroutines whose frames wait on this turn in save(), each listed only while its
        // frame waits (borrowed: a coroutine outlives its frames).
        std::vector<PyObject*> waiting;
    };
    // What a turn lets go of once it is over, held by the caller until it has done with the
    // writer: releasing may run a finaliser. The coroutines still waiting on a turn of a closed
    // loop are ended (closed) then: they can never run again, and their frames hold what the
    // collector cannot see (the cog that saves, the turn's future), which would outlive them.
    struct Released {
        Render render;
        Landed landed;
        py::object loop, done;
        std::vector<py::object> waiting;

        Released() = default;
        Released(Released&&) = default;
        Released& operator=(Released&&) = default;
        ~Released();
    };
    // Empties the turn of its render and landing; when `dead` (its loop was closed), also of its
    // future and loop, and hands over the coroutines waiting on it to be ended.
    static Released let_go(Turn& turn, bool dead);
    // Wakes the turn's saves with `outcome`, unless it was answered already. A turn of a closed
    // loop wakes no one: it lets go of its future and loop as well.
    static void answer(Turn& turn, Attempt<void> outcome);

    // `id` is the drain's number: once another drain has taken the writer over, the old one
    // leaves the writer alone.
    static Task<py::object> drain(std::shared_ptr<OrderedWriter> self, std::uint64_t id);
    // Starts a drain task on `loop`, which serves every turn waiting, of whichever loop.
    void start_drain(const py::object& loop);
    // Makes sure a drain serves the turns asked for from `loop`, the loop running now: the one
    // under way when it runs on `loop` (or on a loop running in another thread), else a new one.
    // A drain pending on a loop that is not running serves nothing until that loop runs again,
    // which may be never: it is cancelled and replaced, and the turn it was writing waits again.
    void serve_on(const py::object& loop);
    // A drain started on `loop` serves turns of other loops too, whose saves wait on futures of
    // their own loop. Each of those loops, not running now, may run again while this drain's loop
    // does not (it stops too, or is closed), and nothing would then wake them: a call queued on it
    // runs first thing when it runs again, and takes the writes over there (see resume_on).
    void call_back_on_their_loops(const py::object& loop);
    // On `loop`, run again with turns left to the drain of another loop: one that is not running
    // is replaced here, so the saves waiting here are written and answered without it.
    void resume_on(const py::object& loop);
    // Called when a drain task ends, however it ended: one cancelled before its first step
    // never ran its body. Turns left unwritten are answered, and the next save starts a drain.
    void drain_ended(py::handle task);
    // Drops the drain task and the turns of an event loop that was closed: nothing runs them
    // any more, and nothing they would wake can run. A turn of a live loop that the dead drain
    // was writing waits again, for the next drain. A drain taken over from a stopped loop that
    // was closed since is closed too.
    void forget_closed_loops();

    std::filesystem::path path_;
    std::shared_ptr<Landing> landing_ = std::make_shared<Landing>();
    std::uint64_t issued_ = 0;  // tickets handed out, on the loop thread only
    std::optional<std::string> written_;
    std::optional<Stamp> stamp_;
    std::deque<std::shared_ptr<Turn>> waiting_;  // turns not yet begun, in the order asked for
    std::shared_ptr<Turn> writing_;              // the turn whose render or write runs now
    py::object drainer_;                         // the task running the writes while any are asked for
    py::object drainer_loop_;                    // the loop it runs on
    std::uint64_t drain_id_ = 0;                 // the number of the drain that serves the writer
    std::vector<py::object> retired_;            // drains taken over from a stopped loop, not ended yet
};

// Edits asked of a file itself while no cog of this extension is loaded. They go through the
// file's one writer, in order with every cog's writes; a write's turn takes every edit asked for
// until then, made over what the file holds then (whichever cog wrote it last).
template <class Edit>
class FileEdits {
public:
    // Queues `edit`; the render answered hands every edit queued by its turn to `apply`, which
    // makes the file's text from them (nothing when an earlier turn took them all).
    template <class Apply>
    static OrderedWriter::Render queue(const std::filesystem::path& path, Edit edit, Apply apply) {
        pending(path).push_back(Queued{std::move(edit), running_loop()});
        return [path, apply = std::move(apply)]() -> std::optional<std::string> {
            std::vector<Queued> taken = std::exchange(pending(path), {});
            // An edit asked for on a loop closed since was never written, and no one heard that it
            // was kept: made now, it could land over a later change.
            std::vector<Edit> now;
            for (Queued& each : taken)
                if (!loop_closed(each.loop)) now.push_back(std::move(each.edit));
            if (now.empty()) return std::nullopt;
            return apply(now);
        };
    }
    // The source the writer knows these edits by: one for each file.
    static const void* source(const std::filesystem::path& path) { return &pending(path); }

private:
    struct Queued {
        Edit edit;
        py::object loop;  // the loop it was asked for on
    };
    static std::vector<Queued>& pending(const std::filesystem::path& path) {
        // Never freed: a write of the edits may still be draining when the interpreter ends.
        static auto* by_path = new std::map<std::filesystem::path, std::vector<Queued>>();
        return (*by_path)[path];
    }
};

}  // namespace qm::core
