#pragma once
// What a guild's monitors have read of its audit log, shared by every run: one event's search
// reads only what no earlier read gave, and a burst of events costs a few reads in all instead
// of a few each. Discord gives a guild's audit-log reads one rate-limit bucket whatever the
// action asked for, so the newest entries are read for every action at once: one read serves
// the channel, ban and role monitors of a nuke alike.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm_antinuke/detection/model/coverage.hpp"
#include "qm_antinuke/interop/python.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

// One audit-log entry as Discord sent it, read before the library builds anything of it.
struct Entry {
    std::int64_t id = 0;
    int action = 0;  // Discord's number for the audit-log action
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> user_id;
    double created = 0;  // when it was made, seconds since the epoch (read from its id)
    // The entry as Discord sent it (a dict), read for its "changes" (a list of {"key",
    // "old_value", "new_value"}) only when a monitor asks.
    py::object data;
    // What the page said of its users (Discord's list of user payloads), searched for the author
    // only when the entry is answered; or the library's own user object.
    py::object user;
    // Its author as discord.py's entry.user gives it: the cached member, else the user the page
    // names, else an object with only the id; None for an entry without an author. Made when a
    // search answers the entry.
    py::object author;

    // The change the entry records of `key` (Discord's key: "name", "permissions", "nick",
    // ...), as (old value, new value), each None where the entry leaves it out; nullopt when
    // the entry records no change of `key`.
    std::optional<std::pair<py::object, py::object>> change(const char* key) const;
    // The new value of `key`, None where the entry records none.
    py::object new_value(const char* key) const;
};

// While one lives, the loop is watched for being held (audit_reads.hpp, `usable_time`): one is
// kept by every read on its way, since a read's bound is what a held loop must not spend.
class LoopWatch {
public:
    LoopWatch();
    ~LoopWatch();
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;
};

// A read of a guild's log on its way: of the newest entries (every action), or of one action
// further back. Searches wait for it rather than send a read of their own, and it wakes them
// however it ends: the future is its own, so a read another loop started meanwhile changes
// nothing of who it wakes.
struct ReadOnItsWay {
    static constexpr int kNewest = -1;
    int action = kNewest;  // kNewest, or the action a read further back asks for
    // When it goes out (wall clock): a read of the newest entries may wait its turn a moment;
    // a read further back counts from when it was asked for until it goes out.
    double started = 0;
    bool sent = false;     // it has gone out (one waiting its turn has not)
    double sent_usable = 0;  // when it went out, in the time the loop could run (`usable_time`)
    // How long its answer may take once it went out (and the rate limit no longer holds it) before
    // it counts as stalled: longer after reads of the guild that stalled (`GuildAuditLog::stalls`).
    double patience = 0;
    // It stalled and gave its request back (its request was cancelled): it brings nothing, and
    // ends nobody's wait as an answer would.
    bool let_go = false;
    py::object loop;       // the loop it runs on
    py::object ended;      // a future of that loop, made once a search waits for it
    bool done = false;     // it has ended
    // How a read further back ended when it brought no page: it runs as a task of its own, and
    // only the search that asked for it takes its error as its own (`asked_by`); the others read
    // again for themselves.
    std::optional<CaughtError> failed;
    std::uint64_t asked_by = 0;  // the search that asked for a read further back
    // How many searches wait for it now: a read further back that nobody waits for any more is
    // not sent.
    int waiting = 0;
    LoopWatch watch;
};
using Reads = std::vector<std::shared_ptr<ReadOnItsWay>>;
// A change of a watched field (a name, an icon, a nickname, a timeout, a role's permissions) as
// the gateway reported it. The gateway delivers a guild's events in the order their changes were
// made; the ids of their entries need not be (Discord may write one entry a second late and the
// next at once). So what the guild shows now is explained by these, and their entries say only who.
struct ReportedChange {
    std::uint64_t number = 0;   // counts up in the order the gateway delivered them
    std::int64_t object = 0;    // what changed: the guild, a member, a role
    const char* key = nullptr;  // the entries' key for the field ("name", "nick", "permissions", ...)
    py::object before, after;   // the field before and after the change, as the event held it
    double arrived = 0;         // when the event came (wall clock)
};

// A ban or an unban of one user, as the gateway delivered it.
struct BanEvent {
    bool ban = true;
    double arrived = 0;  // when it came (wall clock)
};
// One user's bans and unbans in a guild, in the order the gateway delivered their events, which is
// the order they were made in, however late. They alternate; the audit log's entries of the same
// changes say who made each (detection/model/ban_history.hpp pairs the two). Kept while events of
// the user keep coming; one begun again after that is another history.
struct BanHistory {
    std::uint64_t serial = 0;  // which history of the process it is
    // The changes whose events the bot heard made their entries since then: what came before was
    // heard by no one (the cog was not loaded, the guild's protection was off) or by an earlier
    // history, gone since.
    double floor = 0;
    std::vector<BanEvent> events;
    // When its last event came, or when an event came that the bot did not follow (the guild's
    // protection was off): it is kept a while from then.
    double last = 0;
};
// Which change of which history an event reported.
struct BanEventRef {
    std::uint64_t serial = 0;
    std::size_t index = 0;
};

// What the monitors have read of one guild's log.
struct GuildAuditLog {
    // The entries read so far, by action, by id (oldest first).
    std::map<int, std::map<std::int64_t, Entry>> entries;
    // Where every entry of every action is held: what the reads of the newest entries gave.
    model::Coverage every;
    // Where every entry of one action is held: what the reads of that action further back gave.
    std::map<int, model::Coverage> one;
    std::int64_t newest = 0;  // the newest id a read of the newest entries has seen
    double read_at = 0;       // when the newest such read that has ended was sent
    double last_sent = 0;     // when the newest such read went out, or goes out
    // When the client last showed its answers carry no rate limit (0: not seen): for a second
    // after, reads go out without asking it again.
    double unlimited_at = 0;
    bool read = false;        // whether any read of the newest entries has ended
    // What a search read further back than its retention (a late event's entry, minutes old):
    // every entry from `kept_back_to` on is held until `kept_back_until` (wall clock; 0: none),
    // so that the other events of a replayed burst find it without reading it again.
    std::int64_t kept_back_to = 0;
    double kept_back_until = 0;
    std::vector<std::shared_ptr<ReadOnItsWay>> reads;
    // Reads let go in a row since the guild's last answer: each read sent after them is waited for
    // twice as long as the last, so that a Discord slow to answer still answers one.
    int stalls = 0;
    // When the searches waiting to look at the newest entries again will send their reads (wall
    // clock): a read further back leaves them the request they need.
    std::multiset<double> looks_due;
    // The longest time to the end of the audit log's rate-limit window seen: about how long a
    // window is, for a read further back that would open one.
    double window_seen = 0;
    // Each user's bans and unbans as the gateway delivered them (`BanHistory`).
    std::map<std::int64_t, BanHistory> ban_histories;
    // The watched fields' changes the gateway reported, in the order it delivered them.
    std::vector<ReportedChange> changes;
};

// What the bot itself makes and removes in a guild: the channels and roles a recovery or a
// restore makes again, the quarantine role, what a recovery deletes, its bans and kicks. The
// events these cause are the bot's own, known as such without a read of the audit log.
enum class OwnKind : int { channel_create, role_create, channel_delete, role_delete, ban, kick };

// One request of the bot's own on its way: what it makes is not known before it is answered,
// what it removes is (`target`).
struct OwnRequest {
    OwnKind kind = OwnKind::channel_create;
    std::optional<std::int64_t> target;
    py::object loop;   // the loop it runs on
    py::object ended;  // a future of that loop, made once an event waits for it
};

struct OwnChanges {
    std::vector<std::shared_ptr<OwnRequest>> in_flight;
    // (kind, id of what was made or removed) -> when the request was answered (wall clock)
    std::map<std::pair<int, std::int64_t>, double> done;
};

// A small number for each of the monitors' few names of rules, the same for the life of the
// process: a rule's bit in what the guild remembers of an entry it took.
int name_index(const char* name);

// Discord's number for an audit-log action, by discord.py's name for it.
int action_number(const char* name);

}  // namespace qm::detection::support
