// A guild's settings record from any stored object: built, saved and built again to the same
// file text, and every typed reader answers without fault.
#include "fuzz_support.hpp"
#include "qm_antinuke/core/model/settings.hpp"

using qm::model::GuildConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = qm::fuzz::parsed(qm::fuzz::as_text(data, size));
    if (!value || !value->is_object()) return 0;
    const GuildConfig config = GuildConfig::from_json(*value);
    const std::string text = config.dump();
    qm::fuzz::stable_dump(config.to_json());
    const GuildConfig again = GuildConfig::from_json(qm::model::parse_json(text));
    qm::fuzz::check(again.dump() == text, "a saved record reads back to the same file");
    qm::fuzz::check(config.same_text(config), "same_text is reflexive");

    config.enabled_on();
    config.log_channel();
    config.quarantine_role();
    config.is_whitelisted(0);
    config.is_whitelisted(-1);
    for (const char* key : {"ban", "kick", "channel_delete", "multiple_actions", "mass_mentions"}) config.threshold(key);
    config.punishment_key();
    for (const auto& field : GuildConfig::field_names()) config.flag(field);
    config.backup_hours();
    return 0;
}
