#pragma once
// One remembered message text of an author, kept for the similarity test of ping raids.
#include <cstdint>
#include <deque>
#include <string>

#include "qm_antinuke/core/model/id_map.hpp"

namespace qm::model {

struct ContentRecord {
    std::string content;  // the first 100 characters
    double timestamp = 0; // epoch seconds when it was stored
    std::int64_t channel_id = 0;
    bool is_reply = false;
    bool is_bot = false;
    bool is_webhook = false;
};

// guild id -> author id -> the last records, oldest first
using ContentRecords = IdMap<IdMap<std::deque<ContentRecord>>>;

}  // namespace qm::model
