#include "qm_antinuke/detection/fresh_entries.hpp"

#include <utility>

#include "qm_antinuke/core/self_calls.hpp"
#include "qm_antinuke/interop/objects.hpp"
#include "qm_antinuke/interop/runtime.hpp"

namespace qm::detection::support {

FreshEntries::FreshEntries(py::object self, py::object guild, FreshSought sought)
    : self_(std::move(self)), guild_(std::move(guild)), guild_id_(id_of(guild_)), sought_(std::move(sought)) {
    // Every action's search counts from the same event: one read of the newest entries serves
    // them all, and the first one's looks serve the others.
    searches_.reserve(sought_.counted.size() + sought_.also_own.size());
    for (const auto* actions : {&sought_.counted, &sought_.also_own})
        for (const char* action : *actions)
            searches_.emplace_back(self_, guild_,
                                   Sought(action, sought_.window)
                                       .since(sought_.arrived)
                                       .looking_for(sought_.window, sought_.first_wait));
}

Task<void> FreshEntries::walk() {
    for (std::size_t i = 0; i < searches_.size(); ++i) {
        const bool counted = i < sought_.counted.size();
        // Entries that count for nothing are walked only for an entry of the event's own.
        if (!counted && own_taken_) continue;
        while (auto entry = co_await searches_[i].next()) {
            // The newest fresh entry that may record the event's change and that no other event
            // took is its own, whoever made it.
            if (!own_taken_ && sought_.own(*entry) &&
                take_for(self_, guild_id_, *entry, sought_.own_rule, sought_.window))
                own_taken_ = true;
            if (!counted) {
                if (own_taken_) break;
                continue;
            }
            if (read_ids_.insert(entry->id).second) read_.push_back(*entry);
            queued_.emplace_back(i, std::move(*entry));
        }
    }
}

Task<std::optional<Owned>> FreshEntries::next() {
    while (true) {
        if (next_queued_ < queued_.size()) {
            const std::size_t search = queued_[next_queued_].first;
            Entry entry = std::move(queued_[next_queued_].second);
            ++next_queued_;
            Taken taken = co_await take_entry(self_, searches_[search], entry, Judge::as_given);
            if (taken.verdict != Verdict::counts) continue;
            co_return Owned{std::move(entry), std::move(taken.author)};
        }
        queued_.clear();
        next_queued_ = 0;
        if (walked_) {
            if (own_taken_) co_return std::nullopt;
            // The event's own entry has not landed yet: look again while it still could, then
            // walk every action again from the newest entries.
            const bool looked = co_await searches_.front().look();
            if (!looked) co_return std::nullopt;
            for (std::size_t i = 1; i < searches_.size(); ++i) searches_[i].again();
        }
        walked_ = true;
        co_await walk();
    }
}

Task<void> count_fresh_entries(py::object self, py::object guild, FreshSought sought, const char* key) {
    const std::int64_t guild_id = id_of(guild);
    std::set<std::int64_t> punished;
    FreshEntries fresh(self, guild, std::move(sought));
    while (auto counted = co_await fresh.next()) {
        const std::int64_t author_id = id_of(counted->author);
        const bool crossed = co_await self_call::record_action(self, guild_id, author_id, key);
        if (crossed && punished.insert(author_id).second)
            co_await self_call::apply_punishment(self, guild, counted->author);
    }
}

}  // namespace qm::detection::support
