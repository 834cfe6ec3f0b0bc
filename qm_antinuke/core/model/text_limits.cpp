#include "qm_antinuke/core/model/text_limits.hpp"

#include <algorithm>
#include <initializer_list>

namespace qm::model {

namespace {

constexpr std::string_view kEllipsis = "...";
constexpr std::string_view kEmpty = "None";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset just past the first `count` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if (continuation(text[i])) continue;
        if (seen == count) break;
        ++seen;
    }
    return i;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool word(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// A command, group or subcommand name: localized names may hold any letter, so every
// non-ASCII byte counts.
bool command_char(char c) { return word(c) || c == '-' || c == '\'' || static_cast<unsigned char>(c) >= 0x80; }

// Reads a markup token left to right; every step either takes what it expects or fails the
// reading. No shape holds a '<' past its first byte, so a reading stops at the next '<' at
// the latest.
class Reader {
public:
    Reader(std::string_view text, std::size_t at) : text_(text), at_(at) {}
    bool ok() const { return ok_; }
    std::size_t at() const { return at_; }
    // Takes `literal` when it comes next; never fails the reading.
    bool maybe(std::string_view literal) {
        if (!ok_ || !text_.substr(at_).starts_with(literal)) return false;
        at_ += literal.size();
        return true;
    }
    Reader& take(std::string_view literal) {
        ok_ = maybe(literal);
        return *this;
    }
    Reader& take_one_of(std::initializer_list<std::string_view> literals) {
        for (std::string_view l : literals)
            if (maybe(l)) return *this;
        ok_ = false;
        return *this;
    }
    // One or more characters of the class.
    Reader& run(bool (*in_class)(char)) {
        const std::size_t from = at_;
        while (ok_ && at_ < text_.size() && in_class(text_[at_])) ++at_;
        ok_ = ok_ && at_ > from;
        return *this;
    }

private:
    std::string_view text_;
    std::size_t at_;
    bool ok_ = true;
};

// The end of the markup token starting at text[open] (a '<'), or 0 when none starts there.
std::size_t markup_end(std::string_view text, std::size_t open) {
    Reader r(text, open + 1);
    if (r.maybe("@")) {  // user, user by nickname, role
        if (!r.maybe("!")) r.maybe("&");
        r.run(digit);
    } else if (r.maybe("#")) {  // channel
        r.run(digit);
    } else if (r.maybe(":") || r.maybe("a:")) {  // custom emoji, still or animated
        r.run(word).take(":").run(digit);
    } else if (r.maybe("t:")) {  // timestamp, with or without a style
        r.maybe("-");
        r.run(digit);
        if (r.maybe(":")) r.take_one_of({"t", "T", "d", "D", "f", "F", "R", "s", "S"});
    } else if (r.maybe("/")) {  // slash command, with up to a group and a subcommand
        r.run(command_char);
        for (int words = 1; words < 3 && r.maybe(" "); ++words) r.run(command_char);
        r.take(":").run(digit);
    } else if (r.maybe("id:")) {  // guild navigation
        if (r.maybe("linked-roles:"))
            r.run(digit);
        else
            r.take_one_of({"customize", "browse", "guide", "linked-roles"});
    } else {
        return 0;
    }
    r.take(">");
    return r.ok() ? r.at() : 0;
}

// `keep` bytes of `text`, or fewer when that would cut a markup token open: a mention, emoji,
// timestamp, command or navigation token cut open would show as raw markup, so it goes whole.
// Only the last '<' before the cut can open a token that spans it.
std::size_t markup_safe(std::string_view text, std::size_t keep) {
    if (keep == 0) return keep;
    const std::size_t open = text.rfind('<', keep - 1);
    if (open == std::string_view::npos) return keep;
    return markup_end(text, open) > keep ? open : keep;
}

}  // namespace

std::size_t text_length(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return !continuation(c); }));
}

std::string fit_text(std::string text, std::size_t limit) {
    if (text_length(text) <= limit) return text;
    if (limit < kEllipsis.size()) return text.substr(0, markup_safe(text, prefix_bytes(text, limit)));
    text.resize(markup_safe(text, prefix_bytes(text, limit - kEllipsis.size())));
    text += kEllipsis;
    return text;
}

std::optional<std::pair<std::string, std::string>> fit_field(std::string name, std::string value, std::size_t fields,
                                                             std::size_t used) {
    if (fields >= kMaxFields || used >= kMaxEmbedTotal) return std::nullopt;
    if (name.empty()) name = kEmpty;
    if (value.empty()) value = kEmpty;
    name = fit_text(std::move(name), kMaxFieldName);
    const std::size_t name_length = text_length(name);
    const std::size_t room = kMaxEmbedTotal - used;
    // The value needs room for at least "None" or "...".
    if (name_length + kEmpty.size() > room) return std::nullopt;
    value = fit_text(std::move(value), std::min(kMaxFieldValue, room - name_length));
    return std::make_pair(std::move(name), std::move(value));
}

}  // namespace qm::model
