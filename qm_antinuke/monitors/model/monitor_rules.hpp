#pragma once
// The Python-free rules of the privilege, server-identity and invite monitors: how an
// invite's author is scored from the action store, how the nickname revert throttle moves,
// and how permission names and punishments are written for people.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_antinuke/detection/model/action_store.hpp"

namespace qm::model {

// ---- invite suspicion ------------------------------------------------------------------

// What an author did in the last five minutes before creating an invite.
struct InviteSuspicion {
    long long score = 0;
    std::vector<std::string> activity;  // one line per key that added to the score, in weighing order
};

inline constexpr double kInviteWindow = 300.0;

// Weighs the author's recent structural changes, webhook creations, @everyone pings and
// mentions (times t with now - t < 300). Only reads the entry.
InviteSuspicion score_invite_author(const UserActions& user, double now);

// ---- nickname revert throttle ----------------------------------------------------------

inline constexpr double kNickHoldAfterSuccess = 10.0;
inline constexpr double kNickHoldAfterRefusal = 60.0;
inline constexpr double kNickBackoffFloor = 1.5;      // also what an absent backoff reads as after a success
inline constexpr double kNickBackoffStart = 2.0;      // what an absent backoff reads as after an error
inline constexpr double kNickBackoffCap = 300.0;
inline constexpr double kNickHoldCap = 30.0;

// The backoff stored after a successful revert: halved, never below the floor.
double nick_backoff_after_success(std::optional<double> stored);

struct NickFailureHold {
    double delay;        // how long the member is held from now
    double new_backoff;  // what is stored as the member's backoff
};
// After a Discord error other than a refusal: 1.25 x the error's retry delay when it carries
// one, else the stored backoff capped at 30 s; the backoff doubles up to 300 s either way.
NickFailureHold nick_hold_after_http_error(std::optional<double> stored, std::optional<double> retry_after);

// Seconds with one decimal, as the warning line shows a hold ("2.0", "2.5").
std::string one_decimal(double seconds);

// ---- texts -----------------------------------------------------------------------------

// ['administrator', 'manage_guild']: the added flags as a log line lists them.
std::string quoted_name_list(const std::vector<std::string>& names);
// "• Administrator\n• Manage Guild": the added flags as an embed field lists them.
std::string permission_lines(const std::vector<std::string>& names);
// "quarantined", "kicked", "banned"; any other setting reads "punished".
std::string punished_word(std::string_view punishment);

}  // namespace qm::model
