/*
 * Feeds pickle bytes to read_pickle and checks the graph it builds or the exact error it raises.
 * For accepted input, render walks the PickleGraph from its root and writes one text that is
 * compared with the expected one, so a wrong kind, value or order shows up as a text difference.
 * The large pickles are assembled from shared pieces: a protocol's dict extends the previous
 * one's, and small helpers patch the header, add the frame or insert a member. The last tests hold
 * the reader's peak memory against a budget computed from the input's size.
 */
#include "qm_antinuke/cache/model/pickle_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>

namespace qm::model {
namespace {

using namespace std::string_literals;
using Index = PickleGraph::Index;

// Escapes the quote, the backslash and every byte outside printable ASCII as \xNN, so different
// byte strings can't render alike and a failure message stays readable. The two UTF-8 bytes of one
// accented letter come out as \xc3\xa9. The prefix tells str, bytes and bytearray apart when their
// bytes are equal.
std::string quoted(std::string_view s, const char* prefix) {
    std::string out = std::string(prefix) + "'";
    for (char ch : s) {
        // Where char is signed, a byte such as 0xc3 would be negative and print as ffffffc3, hence
        // the cast before the comparison and the formatting.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "'";
}

// Python's hex() of an integer given as little-endian two's complement bytes.
std::string hex_of(std::string_view le) {
    std::string bytes(le);
    // The sign is the top bit of the last byte, the most significant one. This is why a positive
    // number whose top bit is set carries an extra zero byte: 0x8000000000000000 takes nine bytes.
    const bool negative = !bytes.empty() && (static_cast<unsigned char>(bytes.back()) & 0x80);
    if (negative) {
        // Negates in place to get the magnitude: every byte is inverted and 1 is added at the
        // lowest, with the carry moving up. For eight 00 bytes and then c0, each 00 becomes ff
        // plus 1, so 00 with a carry, and c0 becomes 3f plus 1, so 40; the result reads
        // -0x400000000000000000.
        unsigned carry = 1;
        for (char& b : bytes) {
            const unsigned v = (~static_cast<unsigned char>(b) & 0xffu) + carry;
            b = static_cast<char>(v & 0xff);
            carry = v >> 8;
        }
    }
    std::string digits;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*it));
        digits += buf;
    }
    // Drops leading zeros but keeps the last digit, so that zero bytes alone give 0x0:
    // find_first_not_of then returns npos, and the min limits the cut to all digits but one.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return (negative ? "-0x" : "0x") + digits;
}

// The value as the fixtures' generator wrote it: Python's repr for the containers, ints
// beyond 64 bits in hex, floats by their bits, texts and bytes by their UTF-8 bytes.
std::string render(const PickleGraph& g, Index i) {
    // Step 2 is for dicts, whose items lie flat as key, value, key, value; the other containers
    // use step 1. Unlike Python's repr, a tuple of one gets no trailing comma: (1). The recursion
    // ends because read_pickle refuses values that contain themselves, and a node shared by
    // several parents is written out again at each place.
    auto join = [&](const char* open, const char* close, std::size_t step) {
        std::string out = open;
        const auto items = g.items(i);
        for (std::size_t k = 0; k < items.size(); k += step) {
            if (k) out += ", ";
            out += render(g, items[k]);
            if (step == 2) out += ": " + render(g, items[k + 1]);
        }
        return out + close;
    };
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a PickleKind added without a rendering. The "?" after the switch is reached just for a
    // value that no case names.
    switch (g.kind(i)) {
        case PickleKind::None: return "None";
        case PickleKind::Bool: return g.boolean(i) ? "True" : "False";
        case PickleKind::Int: return std::to_string(g.integer(i));
        case PickleKind::BigInt: return hex_of(g.data(i));
        case PickleKind::Float: {
            // The bit pattern keeps apart what a decimal text or == could blur: 0.0 is
            // f:0000000000000000 and -0.0 is f:8000000000000000. The text takes 18 characters and
            // its terminator, within the 24.
            char buf[24];
            std::snprintf(buf, sizeof buf, "f:%016llx",
                          static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(g.real(i))));
            return buf;
        }
        case PickleKind::Str: return quoted(g.data(i), "");
        case PickleKind::Bytes: return quoted(g.data(i), "b");
        case PickleKind::ByteArray: return quoted(g.data(i), "ba");
        case PickleKind::Tuple: return join("(", ")", 1);
        case PickleKind::List: return join("[", "]", 1);
        case PickleKind::Dict: return join("{", "}", 2);
        case PickleKind::Set: return join("set{", "}", 1);
        case PickleKind::FrozenSet: return join("frozenset{", "}", 1);
    }
    return "?";
}

// The pickle is a std::string and not a C string because most binary pickles hold zero bytes;
// literals with such bytes need the s suffix or an explicit length.
struct ReadCase {
    const char* name;
    std::string pickle;
    std::string expected;
};

// The length is given because the bytes contain zeros, at which a plain C string would end; it
// must match the literal exactly after any edit. The literal is split wherever a letter or digit
// that is also a hex digit follows an escape, since \x00a would otherwise be read as one escape.
// The second message fetches its keys from the memo (h\x02 is "id"), so inserting a memoized value
// earlier would shift those numbers.
const std::string kSnapshotsP2 =
    std::string("\x80\x02]q\x00(}q\x01(X\x02\x00\x00\x00idq\x02\x8a\x08\x15\x81\xe9}\xf4\x10\x22\x11X\x09\x00"
                "\x00\x00" "author_idq\x03\x8a\x08x\xb4\xf8I_\xda\xb4\x0dX\x0b\x00\x00\x00" "author_nameq\x04"
                "X\x0d\x00\x00\x00Zo\xc3\xab \xf0\x9f\x9b\xa1 \xed\xa0\x80q\x05X\x0d\x00\x00\x00" "author_av"
                "atarq\x06X#\x00\x00\x00https://cdn.example/avatars/1/a.pngq\x07X\x07\x00\x00\x00" "contentq"
                "\x08X\x0b\x00\x00\x00hello\x0aworldq\x09X\x09\x00\x00\x00timestampq\x0aX \x00\x00\x00" "202"
                "4-05-01T12:00:00.123000+00:00q\x0bX\x0b\x00\x00\x00" "attachmentsq\x0c]q\x0dX\x1b\x00\x00\x00"
                "https://cdn.example/a/1.pngq\x0e" "aX\x06\x00\x00\x00" "embedsq\x0f]q\x10}q\x11(X\x05\x00\x00"
                "\x00titleq\x12X\x01\x00\x00\x00tq\x13X\x04\x00\x00\x00typeq\x14X\x04\x00\x00\x00richq\x15X\x05"
                "\x00\x00\x00" "colorq\x16J\x00\x00\xff\x00X\x06\x00\x00\x00" "fieldsq\x17]q\x18}q\x19(X\x04"
                "\x00\x00\x00nameq\x1aX\x01\x00\x00\x00nq\x1bX\x05\x00\x00\x00valueq\x1cX\x01\x00\x00\x00vq\x1d"
                "X\x06\x00\x00\x00inlineq\x1e\x88uauaX\x06\x00\x00\x00is_botq\x1f\x89u}q (h\x02\x8a\x08\x16\x81"
                "\xe9}\xf4\x10\x22\x11h\x03K\x05h\x04X\x03\x00\x00\x00" "botq!h\x06X\x00\x00\x00\x00q\x22h\x08"
                "h\x22h\x0aX\x19\x00\x00\x00" "2024-05-01T12:00:01+00:00q#h\x0c]q$h\x0f]q%h\x1f\x88ue.", 564);

// What every protocol's snapshot list reads as.
const char* const kSnapshotsRender =
    R"([{'id': 1234567890123456789, 'author_id': 987654321098765432, 'author_name': 'Zo\xc3\xab \xf)"
    R"(0\x9f\x9b\xa1 \xed\xa0\x80', 'author_avatar': 'https://cdn.example/avatars/1/a.png', 'conten)"
    R"(t': 'hello\x0aworld', 'timestamp': '2024-05-01T12:00:00.123000+00:00', 'attachments': ['http)"
    R"(s://cdn.example/a/1.png'], 'embeds': [{'title': 't', 'type': 'rich', 'color': 16711680, 'fie)"
    R"(lds': [{'name': 'n', 'value': 'v', 'inline': True}]}], 'is_bot': False}, {'id': 123456789012)"
    R"(3456790, 'author_id': 5, 'author_name': 'bot', 'author_avatar': '', 'content': '', 'timestam)"
    R"(p': '2024-05-01T12:00:01+00:00', 'attachments': [], 'embeds': [], 'is_bot': True}])";

// Byte 0 is the PROTO opcode and byte 1 its argument, so the pickle must start with that pair. The
// protocol is a raw byte, 3 and not the character '3'. The parameter is a copy, which leaves the
// shared constant as it was.
std::string with_protocol(std::string pickle, char protocol) {
    pickle[1] = protocol;
    return pickle;
}

// Protocols 4 and 5 frame the pickle: the protocol, then FRAME and the length of the rest in
// eight little-endian bytes.
std::string framed(char protocol, std::string_view body) {
    std::string out = {'\x80', protocol, '\x95'};
    // Lowest byte first: a body of 440 bytes, 0x1b8, gives b8 01 and six zeros. The length covers
    // just the body, not the eleven header bytes before it.
    for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((body.size() >> shift) & 0xff);
    return out.append(body);
}

// A dict with one more member after the others: pickle.dumps sets a small dict's members with
// one SETITEMS before STOP ("u."), so the member's key and value go just before those; its
// render takes it before the closing brace.
std::string plus_pickled(std::string pickle, std::string_view member) {
    // The member must push exactly one key and one value, and any numbered memo entries in it must
    // continue where the pickle stopped. Position size - 2 is right only for pickles that end in
    // SETITEMS and STOP.
    pickle.insert(pickle.size() - 2, member);
    return pickle;
}
std::string plus_rendered(std::string render, std::string_view member) {
    // The leading comma assumes that the dict already has a member.
    render.insert(render.size() - 1, ", " + std::string(member));
    return render;
}

// The guild-data dict with every plain type protocol 2 writes without a global.
const std::string kGuildP2 =
    std::string("\x80\x02}q\x00(X\x04\x00\x00\x00nameq\x01X\x05\x00\x00\x00Guildq\x02X\x02\x00\x00\x00idq\x03"
                "\x8a\x08\x3f" "Ec\xc8V\x99\x3f\x0fX\x04\x00\x00\x00iconq\x04NX\x08\x00\x00\x00" "channelsq\x05"
                "]q\x06}q\x07(h\x03K\x01h\x01X\x07\x00\x00\x00generalq\x08X\x08\x00\x00\x00positionq\x09K\x00"
                "X\x0a\x00\x00\x00overwritesq\x0a}q\x0b(X\x01\x00\x00\x00" "2q\x0c]q\x0d(M\x00\x04K\x00" "eK"
                "\x03K\x00M\x00\x08\x86q\x0euuaX\x05\x00\x00\x00rolesq\x0f]q\x10}q\x11(h\x03K\x02h\x01X\x09\x00"
                "\x00\x00@everyoneq\x12X\x0b\x00\x00\x00permissionsq\x13\x8a\x07\x07\x00\x00\x00\x00\x00\x04"
                "X\x05\x00\x00\x00" "colorq\x14G\x3f\xe0\x00\x00\x00\x00\x00\x00uaX\x03\x00\x00\x00" "bigq\x15"
                "\x8a\x0d\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10X\x03\x00\x00\x00negq\x16\x8a\x09"
                "\x00\x00\x00\x00\x00\x00\x00\x00\xc0X\x04\x00\x00\x00" "edgeq\x17]q\x18(\x8a\x08\xff\xff\xff"
                "\xff\xff\xff\xff\x7f\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80\x8a\x09\x00\x00\x00\x00\x00\x00"
                "\x00\x80\x00\x8a\x09\xff\xff\xff\xff\xff\xff\xff\x7f\xffK\xffM\x00\x01M\xff\xffJ\x00\x00\x01"
                "\x00J\xff\xff\xff\xff\x8a\x05\x00\x00\x00\x80\x00J\x00\x00\x00\x80" "eX\x06\x00\x00\x00" "f"
                "loatsq\x19]q\x1a(G\x00\x00\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00\x00\x00\x00\x00G\x7f\xf0"
                "\x00\x00\x00\x00\x00\x00G\x00\x00\x12h\x8bp\xe6+eX\x05\x00\x00\x00tupleq\x1b(K\x01K\x02K\x03"
                "K\x04K\x05tq\x1cX\x05\x00\x00\x00smallq\x1d()K\x01\x85q\x1eK\x01K\x02\x86q\x1fK\x01K\x02K\x03"
                "\x87q tq!X\x05\x00\x00\x00" "emptyq\x22]q#(]q$}q%eK\x01X\x01\x00\x00\x00kq&\x86q'NN\x88G\x3f"
                "\xf8\x00\x00\x00\x00\x00\x00K\x02\x89X\x01\x00\x00\x00" "fq(u.", 575);
// Integers switch from decimal to hex where they leave the signed 64-bit range:
// 9223372036854775807 stays decimal, and one more is 0x8000000000000000. The floats list holds
// zero, negative zero, infinity and a subnormal, in that order. The last members have keys that
// are not texts: a tuple, None, True, the float 1.5 and False.
const std::string kGuildRenderP2 =
    R"({'name': 'Guild', 'id': 1098765432109876543, 'icon': None, 'channels': [{'id': 1, 'name': 'g)"
    R"(eneral', 'position': 0, 'overwrites': {'2': [1024, 0], 3: (0, 2048)}}], 'roles': [{'id': 2, )"
    R"('name': '@everyone', 'permissions': 1125899906842631, 'color': f:3fe0000000000000}], 'big': )"
    R"(0x10000000000000000000000000, 'neg': -0x400000000000000000, 'edge': [9223372036854775807, -9)"
    R"(223372036854775808, 0x8000000000000000, -0x8000000000000001, 255, 256, 65535, 65536, -1, 214)"
    R"(7483648, -2147483648], 'floats': [f:0000000000000000, f:8000000000000000, f:7ff0000000000000)"
    R"(, f:000012688b70e62b], 'tuple': (1, 2, 3, 4, 5), 'small': ((), (1), (1, 2), (1, 2, 3)), 'emp)"
    R"(ty': [[], {}], (1, 'k'): None, None: True, f:3ff8000000000000: 2, False: 'f'})";

// Protocol 3 adds bytes, and writes the rest as protocol 2 does: its dict is protocol 2's with a
// member of them (empty, short, and longer than 255 bytes: SHORT_BINBYTES and BINBYTES).
const std::string kLongBytes(300, 'x');
// The new memo numbers carry on from the last one in kGuildP2: that is q( or 0x28, so these start
// at q) or 0x29. The length after B is little-endian, where the comma is 0x2c: 0x2c plus 0x100 is
// 300, the size of kLongBytes, and the two must change together.
const std::string kGuildP3 = plus_pickled(
    with_protocol(kGuildP2, 3),
    "X\x05\x00\x00\x00" "bytesq)]q*(C\x00q+C\x02\x00\xffq,B,\x01\x00\x00"s + kLongBytes + "q-e");
// The backslashes are doubled because render writes an escape as four visible characters, not as
// the byte itself.
const std::string kGuildRenderP3 =
    plus_rendered(kGuildRenderP2, "'bytes': [b'', b'\\x00\\xff', b'" + kLongBytes + "']");

// Protocol 4 writes with other opcodes (framed, short strings, MEMOIZE), so its pickles are its
// own; its dict adds sets and frozensets. Protocol 5 writes them as protocol 4 does but for the
// header, and its dict adds a bytearray.
const std::string kSnapshotsP4Body =
    std::string("]\x94(}\x94(\x8c\x02id\x94\x8a\x08\x15\x81\xe9}\xf4\x10\x22\x11\x8c\x09"
                "author_id\x94\x8a\x08x\xb4\xf8I_\xda\xb4\x0d\x8c\x0b" "author_na"
                "me\x94\x8c\x0dZo\xc3\xab \xf0\x9f\x9b\xa1 \xed\xa0\x80\x94\x8c\x0d" "author_avatar\x94\x8c#"
                "https://cdn.example/avatars/1/a.png\x94\x8c\x07" "content\x94\x8c\x0bhello\x0aworld\x94\x8c"
                "\x09timestamp\x94\x8c 2024-05-01T12:00:00.123000+00:00\x94\x8c\x0b" "attachments\x94]\x94\x8c"
                "\x1bhttps://cdn.example/a/1.png\x94" "a\x8c\x06" "embeds\x94]\x94}\x94(\x8c\x05title\x94\x8c"
                "\x01t\x94\x8c\x04type\x94\x8c\x04rich\x94\x8c\x05" "color\x94J\x00\x00\xff\x00\x8c\x06" "fi"
                "elds\x94]\x94}\x94(\x8c\x04name\x94\x8c\x01n\x94\x8c\x05value\x94\x8c\x01v\x94\x8c\x06inlin"
                "e\x94\x88uaua\x8c\x06is_bot\x94\x89u}\x94(h\x02\x8a\x08\x16\x81\xe9}\xf4\x10\x22\x11h\x03K\x05"
                "h\x04\x8c\x03" "bot\x94h\x06\x8c\x00\x94h\x08h\x22h\x0a\x8c\x19" "2024-05-01T12:00:01+00:00"
                "\x94h\x0c]\x94h\x0f]\x94h\x1f\x88ue.", 440);
// MEMOIZE (\x94) carries no number: each takes the next free index, so adding or removing one
// shifts every later h reference. Near the end h\x1f fetches entry 31, the tuple (1, 2) stored
// under 'small', as the member of the frozenset. The bytes and sets members are part of this body
// already, so no helper adds them.
const std::string kGuildP4Body =
    std::string("}\x94(\x8c\x04name\x94\x8c\x05Guild\x94\x8c\x02"
                "id\x94\x8a\x08\x3f" "Ec\xc8V\x99\x3f\x0f\x8c\x04icon\x94N\x8c\x08" "channels\x94]\x94}\x94("
                "h\x03K\x01h\x01\x8c\x07general\x94\x8c\x08position\x94K\x00\x8c\x0aoverwrites\x94}\x94(\x8c"
                "\x01" "2\x94]\x94(M\x00\x04K\x00" "eK\x03K\x00M\x00\x08\x86\x94uua\x8c\x05roles\x94]\x94}\x94"
                "(h\x03K\x02h\x01\x8c\x09@everyone\x94\x8c\x0bpermissions\x94\x8a\x07\x07\x00\x00\x00\x00\x00"
                "\x04\x8c\x05" "color\x94G\x3f\xe0\x00\x00\x00\x00\x00\x00ua\x8c\x03" "big\x94\x8a\x0d\x00\x00"
                "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x8c\x03neg\x94\x8a\x09\x00\x00\x00\x00\x00\x00"
                "\x00\x00\xc0\x8c\x04" "edge\x94]\x94(\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f\x8a\x08\x00\x00"
                "\x00\x00\x00\x00\x00\x80\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\x00\x8a\x09\xff\xff\xff\xff"
                "\xff\xff\xff\x7f\xffK\xffM\x00\x01M\xff\xffJ\x00\x00\x01\x00J\xff\xff\xff\xff\x8a\x05\x00\x00"
                "\x00\x80\x00J\x00\x00\x00\x80" "e\x8c\x06" "floats\x94]\x94(G\x00\x00\x00\x00\x00\x00\x00\x00"
                "G\x80\x00\x00\x00\x00\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00G\x00\x00\x12h\x8bp\xe6+e"
                "\x8c\x05tuple\x94(K\x01K\x02K\x03K\x04K\x05t\x94\x8c\x05small\x94()K\x01\x85\x94K\x01K\x02\x86"
                "\x94K\x01K\x02K\x03\x87\x94t\x94\x8c\x05" "empty\x94]\x94(]\x94}\x94" "eK\x01\x8c\x01k\x94\x86"
                "\x94NN\x88G\x3f\xf8\x00\x00\x00\x00\x00\x00K\x02\x89\x8c\x01" "f\x94\x8c\x05" "bytes\x94]\x94"
                "(C\x00\x94" "C\x02\x00\xff\x94" "B,\x01\x00\x00xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\x94" "e\x8c\x04s"
                "ets\x94]\x94(\x8f\x94(K\x01\x8c\x01" "a\x94\x90(h\x1f\x91\x94\x8f\x94(\x91\x94" "eu.", 823);
// This builds on the protocol 3 text because the body holds the same members in the same order,
// with 'sets' last. The set{ and frozenset{ openings keep an empty set from looking like an empty
// dict.
const std::string kGuildRenderP4 =
    plus_rendered(kGuildRenderP3, "'sets': [set{1, 'a'}, frozenset{(1, 2)}, set{}, frozenset{}]");
// BYTEARRAY8 (\x96) takes an eight-byte length, here 2, and then the content. No memo numbers need
// adjusting, since \x94 numbers itself.
const std::string kGuildP5Body =
    plus_pickled(kGuildP4Body, "\x8c\x09" "bytearray\x94\x96\x02\x00\x00\x00\x00\x00\x00\x00" "ba\x94"s);
// In ba'ba' the first ba is the prefix from render and the second is the content.
const std::string kGuildRenderP5 = plus_rendered(kGuildRenderP4, "'bytearray': ba'ba'");

// pickle.dumps(value, protocol=p) of a list of message snapshots and of the guild-data dict;
// pickles and renders were made by the same Python run.
const ReadCase kDumpsCases[] = {
    {"snapshots_p2", kSnapshotsP2, kSnapshotsRender},
    {"guild_p2", kGuildP2, kGuildRenderP2},
    // protocol 3 writes this list byte for byte as protocol 2 does, but for its header
    {"snapshots_p3", with_protocol(kSnapshotsP2, 3), kSnapshotsRender},
    {"guild_p3", kGuildP3, kGuildRenderP3},
    {"snapshots_p4", framed(4, kSnapshotsP4Body), kSnapshotsRender},
    {"guild_p4", framed(4, kGuildP4Body), kGuildRenderP4},
    {"snapshots_p5", framed(5, kSnapshotsP4Body), kSnapshotsRender},
    {"guild_p5", framed(5, kGuildP5Body), kGuildRenderP5},
};

// Besides the value, each read must keep its peak memory within the budget for its input size, so
// ordinary pickles stay clear of the limit that the last test runs into.
TEST(PickleReader, ReadsWhatDumpsWrites) {
    for (const auto& c : kDumpsCases) {
        SCOPED_TRACE(c.name);
        const PickleGraph g = read_pickle(c.pickle);
        EXPECT_EQ(render(g, g.root()), c.expected);
        EXPECT_LE(g.peak_bytes(), pickle_memory_budget(c.pickle.size()));
    }
}

// The opcode forms pickle.dumps seldom or never writes, which the reader takes as CPython's
// unpickler does.
const ReadCase kHandMadeCases[] = {
    {"ignores_what_follows_stop", "N.\xff\x00junk"s, "None"},
    {"pop_pop_mark_dup", "(NN1N2\x86NN0.", "None"},
    {"pop_takes_a_mark_at_the_top", "N(0\x85.", "(None)"},
    {"dup_shares", "]2\x86.", "([], [])"},
    {"put_overwrites", "Nq\x00\x88q\x00h\x00."s, "True"},
    {"empty_tuple_and_frozenset_from_marks", "(t(\x91\x86.", "((), frozenset{})"},
    {"dict_keeps_every_setitem_in_order", "}(K\x01K\x02K\x01K\x03uK\x01\x88s.", "{1: 2, 1: 3, 1: True}"},
    {"set_additems_in_batches", "\x8f(K\x01\x90(K\x02K\x01\x90.", "set{1, 2, 1}"},
    {"long1_widths", "(\x8a\x00\x8a\x01\xff\x8a\x02\x00\x80\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80t."s,
     "(0, -1, -32768, -9223372036854775808)"},
    {"bin_ints_signed_and_not", "(K\xffM\xff\xffJ\xff\xff\xff\xfft.", "(255, 65535, -1)"},
    {"text_forms", "(\x8c\x00X\x01\x00\x00\x00" "a\x8d\x02\x00\x00\x00\x00\x00\x00\x00\xc3\xa9t."s,
     "('', 'a', '\\xc3\\xa9')"},
    {"bytes_forms", "(C\x00" "B\x01\x00\x00\x00" "a\x8e\x01\x00\x00\x00\x00\x00\x00\x00" "b\x96\x00"
                                "\x00\x00\x00\x00\x00\x00\x00t."s,
     "(b'', b'a', b'b', ba'')"},
    {"protocol_zero_marker", "\x80\x00N."s, "None"},
};

// The graph records what the opcodes did and doesn't merge equal keys or members: three settings
// of key 1 render as three pairs, and a set given 1, 2 and 1 keeps all three. STOP takes the top
// of the stack and ignores what lies below. In pop_pop_mark_dup, 1 drops two Nones and their mark,
// 2 and \x86 make a pair, and the final 0 removes one of two further Nones; the other is the
// result, with the pair left beneath it.
TEST(PickleReader, ReadsTheRarerForms) {
    for (const auto& c : kHandMadeCases) {
        SCOPED_TRACE(c.name);
        const PickleGraph g = read_pickle(c.pickle);
        EXPECT_EQ(render(g, g.root()), c.expected);
    }
}

// Both pickles store the inner list as memo entry 1 and fetch it twice with h\x01: once as the
// second item and once for the tuple.
TEST(PickleReader, MemoGetsShareTheNodeTheyName) {
    // x = ["s"]; pickle.dumps([x, x, (x,)], protocol=p)
    const std::string pickles[] = {
        "\x80\x02]q\x00(]q\x01X\x01\x00\x00\x00sq\x02" "ah\x01h\x01\x85q\x03" "e."s,
        "\x80\x04\x95\x12\x00\x00\x00\x00\x00\x00\x00]\x94(]\x94\x8c\x01s\x94" "ah\x01h\x01\x85\x94" "e."s,
    };
    for (const auto& p : pickles) {
        const PickleGraph g = read_pickle(p);
        const auto outer = g.items(g.root());
        ASSERT_EQ(outer.size(), 3u);
        // These compare node indexes, so they check for identity. The rendered text alone would be
        // the same if each memo fetch had made a copy.
        EXPECT_EQ(outer[0], outer[1]);
        EXPECT_EQ(g.items(outer[2])[0], outer[0]);
        EXPECT_EQ(render(g, g.root()), "[['s'], ['s'], (['s'])]");
    }
}

// The bytes ed a0 80 are the lone surrogate U+D800 in UTF-8 form. Strict UTF-8 has no such
// sequence, yet Python strings can hold it and pickle writes it, so the reader accepts the text
// and flags it. The second text is an ordinary two-byte character and must not be flagged.
TEST(PickleReader, MarksTextsWithSurrogates) {
    const PickleGraph g = read_pickle("(\x8c\x03\xed\xa0\x80\x8c\x02\xc3\xa9t.");
    EXPECT_TRUE(g.has_surrogates(g.items(g.root())[0]));
    EXPECT_FALSE(g.has_surrogates(g.items(g.root())[1]));
}

// Asking a node for the wrong kind of value is a mistake of the caller, reported as
// std::logic_error and not as bad pickle data. The index equal to size() is the first one past the
// end.
TEST(PickleReader, ReadingTheWrongKindIsChecked) {
    const PickleGraph g = read_pickle("K\x01.");
    EXPECT_THROW(g.real(g.root()), std::logic_error);
    EXPECT_THROW(g.items(g.root()), std::logic_error);
    EXPECT_THROW(g.kind(static_cast<Index>(g.size())), std::logic_error);
}

// The message is compared in full, so a change of wording in the reader must be made here too.
struct RefusedCase {
    const char* name;
    std::string pickle;
    std::string message;
};

// A memo put may overwrite an entry or take the next free index, but not skip ahead: after one
// entry, index 1 would be accepted and 2 is refused. That keeps the memo no larger than the number
// of puts. Indexes are little-endian, so 00 00 00 04 is 67108864. Names in messages are made
// printable: a surrogate shows as a question mark, and a name ends at its first zero byte. A
// length beyond the remaining input counts as truncation, even at the largest 64-bit value. In
// append_below_mark the list lies under the mark, out of reach of APPEND.
const RefusedCase kRefusedCases[] = {
    // The memo bombs: CPython's unpickler sizes its memo from the index (1 GiB, 16 GiB).
    {"memo_put_2_26", "\x80\x04Nr\x00\x00\x00\x04."s,
     "memo index 67108864 skips past the 0 entries put so far"},
    {"memo_put_2_30", "\x80\x04Nr\x00\x00\x00\x40."s,
     "memo index 1073741824 skips past the 0 entries put so far"},
    {"memo_put_skips_one", "N\x94q\x02."s, "memo index 2 skips past the 1 entries put so far"},
    {"memo_get_2_30", "\x80\x04j\x00\x00\x00\x40."s, "Memo value not found at index 1073741824"},
    {"memo_get_not_put", "N\x94h\x01."s, "Memo value not found at index 1"},

    // Globals, as the old unpickler's find_class refused them.
    {"global_protocol_2_bytes",  // pickle.dumps(b"ab", protocol=2)
     "\x80\x02" "c_codecs\x0a" "encode\x0aq\x00X\x02\x00\x00\x00" "abq\x01X\x06\x00\x00\x00latin1"
                 "q\x02\x86q\x03Rq\x04."s,
     "global '_codecs.encode' is forbidden"},
    {"stack_global",  // pickle.dumps(collections.OrderedDict(), protocol=4)
     "\x80\x04\x95\x22\x00\x00\x00\x00\x00\x00\x00\x8c\x0b" "collections\x94\x8c\x0bOrderedDict\x94"
                 "\x93\x94)R\x94."s,
     "global 'collections.OrderedDict' is forbidden"},
    {"stack_global_surrogate", "\x8c\x01m\x8c\x04\xed\xa0\x80x\x93.", "global 'm.?x' is forbidden"},
    {"stack_global_nul", "\x8c\x03m\x00n\x8c\x01x\x93."s, "global 'm.x' is forbidden"},
    {"stack_global_not_str", "NN\x93.", "STACK_GLOBAL requires str"},
    {"global_unterminated", "cmod\x0aname", "pickle data was truncated"},
    {"global_not_utf8", "cm\xff\x0an\x0a.", "text in the pickle is not UTF-8"},

    // Cycles, as pickle.dumps writes them.
    {"list_holds_itself",  // l = []; l.append(l)
     "\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00]\x94h\x00" "a."s, "the pickled value contains itself"},
    {"tuple_through_list",  // t = ([],); t[0].append(t)
     "\x80\x02]q\x00h\x00\x85q\x01" "a0h\x01."s, "the pickled value contains itself"},
    {"dict_through_list",  // d = {}; d["me"] = [d]
     "\x80\x03}q\x00X\x02\x00\x00\x00meq\x01]q\x02h\x00" "as."s, "the pickled value contains itself"},
    {"set_holds_itself", "\x8f\x94(h\x00\x90."s, "the pickled value contains itself"},

    // Opcodes of objects other than plain data.
    {"reduce", "N)R.", "pickle opcode REDUCE is not accepted: cached values hold plain data only"},
    {"build", "}}b.", "pickle opcode BUILD is not accepted: cached values hold plain data only"},
    {"inst", "(imod\x0aname\x0a.", "pickle opcode INST is not accepted: cached values hold plain data only"},
    {"newobj", "N)\x81.", "pickle opcode NEWOBJ is not accepted: cached values hold plain data only"},
    {"persid", "Pid\x0a.", "pickle opcode PERSID is not accepted: cached values hold plain data only"},
    {"ext1", "\x82\x01.", "pickle opcode EXT1 is not accepted: cached values hold plain data only"},
    {"out_of_band_buffer", "\x97.", "pickle opcode NEXT_BUFFER is not accepted: cached values hold plain data only"},
    {"protocol_0_int", "I1\x0a.", "pickle opcode INT is not accepted: cached values hold plain data only"},
    {"unknown_printable", "z", "invalid load key, 'z'."},
    {"unknown_byte", "\xff", "invalid load key, '\\xff'."},
    {"protocol_6", "\x80\x06N.", "unsupported pickle protocol: 6"},

    // Malformed data.
    {"empty", "", "Ran out of input"},
    {"no_stop", "\x80\x04N", "Ran out of input"},
    {"truncated_text", "\x8c\x05" "ab", "pickle data was truncated"},
    {"frame_past_the_end", "\x80\x04\x95\x10\x00\x00\x00\x00\x00\x00\x00N."s, "pickle data was truncated"},
    {"huge_text_length", "\x8d\xff\xff\xff\xff\xff\xff\xff\xff", "pickle data was truncated"},
    {"huge_long4", "\x8b\xff\xff\xff\x7f", "pickle data was truncated"},
    {"negative_long4", "\x8b\xff\xff\xff\xff.", "LONG pickle has negative byte count"},
    {"not_utf8", "\x8c\x01\xff.", "text in the pickle is not UTF-8"},
    {"overlong_utf8", "\x8c\x02\xc0\x80.", "text in the pickle is not UTF-8"},
    {"past_max_code_point", "\x8c\x04\xf4\x90\x80\x80.", "text in the pickle is not UTF-8"},
    {"cut_utf8_sequence", "\x8c\x01\xc3.", "text in the pickle is not UTF-8"},
    {"stop_on_empty_stack", "(.", "unpickling stack underflow"},
    {"append_below_mark", "](Na.", "unpickling stack underflow"},
    {"appends_without_mark", "]Ne.", "could not find MARK"},
    {"append_to_dict", "}Na.", "APPEND applied to a value of the wrong kind"},
    {"setitems_odd", "}(Nu.", "odd number of items for SETITEMS"},
    {"additems_to_frozenset", "(\x91(N\x90.", "ADDITEMS applied to a value of the wrong kind"},
};

TEST(PickleReader, RefusesWithOneErrorType) {
    for (const auto& c : kRefusedCases) {
        SCOPED_TRACE(c.name);
        // Just PickleError is caught. An exception of another type leaves the test body, which
        // gtest reports as a failure, so the test also checks that bad input surfaces as this one
        // type.
        try {
            read_pickle(c.pickle);
            // Reached if the pickle was accepted; it records the failure and lets the loop go on
            // to the remaining cases.
            ADD_FAILURE() << "read";
        } catch (const PickleError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// What pickle.dumps writes for a list of n copies of one small value, at protocol 4 without
// its frames (which only announce lengths): the batches of 1000 it appends.
std::string dumps_list(std::size_t n, const std::string& item) {
    // The item must be the bytes that push exactly one value, including its own MEMOIZE if it has
    // one.
    std::string out = "\x80\x04]\x94";
    for (std::size_t i = 0; i < n; i += 1000) {
        const std::size_t k = std::min<std::size_t>(1000, n - i);
        // A batch of one is written as the item and APPEND, without a mark. For n = 1001 the first
        // thousand go between MARK and APPENDS and the last item takes this branch.
        if (k == 1) {
            out += item + "a";
            continue;
        }
        out += "(";
        for (std::size_t j = 0; j < k; ++j) out += item;
        out += "e";
    }
    return out + ".";
}

TEST(PickleReader, TheDensestPlainDataFitsTheBudget) {
    // Each item is one to three bytes long and still costs a node, so these shapes need the most
    // memory for their size. The empty_lists pickle has 600605 bytes: 300000 items of two bytes,
    // 300 batches with two bytes around each, four bytes at the start and the STOP.
    const std::pair<const char*, std::string> shapes[] = {
        {"empty_lists", dumps_list(300000, "]\x94")},
        {"empty_dicts", dumps_list(300000, "}\x94")},
        {"nones", dumps_list(600000, "N")},
        {"small_ints", dumps_list(300000, "K\x07")},
        {"empty_strings", dumps_list(200000, "\x8c\x00\x94"s)},
    };
    for (const auto& [name, pickle] : shapes) {
        SCOPED_TRACE(name);
        const PickleGraph g = read_pickle(pickle);
        EXPECT_LE(g.peak_bytes(), pickle_memory_budget(pickle.size()));
    }
    // A tuple of empty lists, built on the stack whole before TUPLE takes it.
    std::string tuple = "\x80\x04(";
    // Unlike the batched lists, where the stack is emptied every thousand items, here all 300000
    // lists lie on it together, beside their nodes and memo entries.
    for (int i = 0; i < 300000; ++i) tuple += "]\x94";
    tuple += "t\x94.";
    // No peak is compared here: going over the budget would throw PickleError, so a read that
    // returns has stayed within it.
    const PickleGraph g = read_pickle(tuple);
    EXPECT_EQ(g.items(g.root()).size(), 300000u);
}

TEST(PickleReader, MoreThanTheBudgetIsRefused) {
    // Empty lists with nothing memoized: a node and a stack entry for every byte.
    try {
        // Without MEMOIZE each list costs one input byte, half as many as in empty_lists, so the
        // budget is half as large for the same number of nodes. The input has no STOP either, so
        // the exact message matters: it shows that the limit was hit before the data ran out.
        read_pickle(std::string(300000, ']'));
        ADD_FAILURE() << "read";
    } catch (const PickleError& e) {
        // The figure comes from pickle_memory_budget itself, so the test follows a change of the
        // formula as long as this input still exceeds it.
        EXPECT_EQ(std::string(e.what()),
                  "unpickling needs more than " + std::to_string(pickle_memory_budget(300000)) + " bytes of memory");
    }
}

}  // namespace
}  // namespace qm::model
