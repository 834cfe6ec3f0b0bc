#pragma once

// A map from a Discord id to V that iterates in insertion order, as the Python dicts it
// stands for do: stored files list guilds and members in that order. Entries live in a
// list, so references and iterators to them stay valid while other ids are added or
// removed (a coroutine may hold a guild's record across a suspension while another one
// adds a guild); a hash index keeps lookups constant-time on the per-message paths.
//
// A value going away may run code of its own (a Python object's finaliser), which may read
// or change this same map: entries are let go only once the map no longer holds them.

#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::model {

template <class V>
class IdMap {
public:
    using key_type = std::int64_t;
    using mapped_type = V;
    using value_type = std::pair<const std::int64_t, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    IdMap() = default;
    IdMap(const IdMap& other) : entries_(other.entries_) { reindex(); }
    IdMap(IdMap&&) noexcept = default;
    IdMap& operator=(const IdMap& other) {
        if (this != &other) *this = IdMap(other);
        return *this;
    }
    IdMap& operator=(IdMap&& other) noexcept {
        if (this != &other) {
            IdMap old(std::move(*this));  // let go of once this map holds the new entries
            entries_ = std::move(other.entries_);
            index_ = std::move(other.index_);
            other.entries_.clear();
            other.index_.clear();
        }
        return *this;
    }

    V* find(std::int64_t id) {
        const auto it = index_.find(id);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(std::int64_t id) const {
        const auto it = index_.find(id);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    V& at(std::int64_t id) {
        if (V* value = find(id)) return *value;
        throw std::out_of_range("no entry for id " + std::to_string(id));
    }
    const V& at(std::int64_t id) const {
        if (const V* value = find(id)) return *value;
        throw std::out_of_range("no entry for id " + std::to_string(id));
    }

    bool contains(std::int64_t id) const { return index_.count(id) != 0; }

    // The entry's position, or end(): lets a walk that stopped pick up again at an id.
    iterator locate(std::int64_t id) {
        const auto it = index_.find(id);
        return it == index_.end() ? entries_.end() : it->second;
    }

    // A new id goes to the end; an id already present keeps its place, as a dict
    // assignment would.
    V& operator[](std::int64_t id) {
        if (V* value = find(id)) return *value;
        entries_.emplace_back(id, V{});
        index_.emplace(id, std::prev(entries_.end()));
        return entries_.back().second;
    }

    bool erase(std::int64_t id) {
        const auto it = index_.find(id);
        if (it == index_.end()) return false;
        std::list<value_type> gone;
        gone.splice(gone.end(), entries_, it->second);
        index_.erase(it);
        return true;
    }

    void clear() {
        IdMap gone(std::move(*this));
        entries_.clear();  // moved from, so empty already; certainly so now
        index_.clear();
    }

    // The ids in order, for a walk whose steps may change the map (remove any entry, or
    // replace them all): it goes by these and looks each entry up again.
    std::vector<std::int64_t> ids() const {
        std::vector<std::int64_t> out;
        out.reserve(entries_.size());
        for (const auto& entry : entries_) out.push_back(entry.first);
        return out;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Equal when the same entries appear in the same order.
    friend bool operator==(const IdMap& a, const IdMap& b) { return a.entries_ == b.entries_; }

private:
    void reindex() {
        index_.clear();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
    }

    std::list<value_type> entries_;
    std::unordered_map<std::int64_t, iterator> index_;
};

}  // namespace qm::model
