// Whether a line starts as an auditd record, and the parts of that start: one test for every
// native reader of audit.log, so that they agree on which lines are records.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik::audit {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

struct Start {
    std::string_view node;   // empty without "node="
    std::string_view type;
    std::string_view stamp;  // SECONDS.MS:SERIAL
};

/// The node, type and stamp of a line that starts as an auditd record, "[node=NODE ]type=TYPE
/// msg=audit(S.MS:SERIAL):" followed by a blank or the end; false for any other
/// line.
inline bool record_start(std::string_view line, Start& out) noexcept {
    std::size_t pos = 0;
    auto take = [&](std::string_view text) noexcept {
        if (line.substr(pos, text.size()) != text) return false;
        pos += text.size();
        return true;
    };
    auto take_while = [&](auto&& is) noexcept {
        const std::size_t start = pos;
        while (pos < line.size() && is(line[pos])) ++pos;
        return pos > start;
    };
    out.node = std::string_view();
    if (take("node=")) {
        const std::size_t node_at = pos;
        if (!take_while([](char c) noexcept { return !(c == ' ' || (c >= '\t' && c <= '\r')); })) return false;
        out.node = line.substr(node_at, pos - node_at);
        if (!take(" ")) return false;
    }
    if (!take("type=")) return false;
    const std::size_t type_at = pos;
    const auto is_type = [](char c) noexcept { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; };
    if (!take_while(is_type)) return false;
    out.type = line.substr(type_at, pos - type_at);
    if (!take(" msg=audit(")) return false;
    const std::size_t stamp_at = pos;
    if (!(take_while(is_digit) && take(".") && take_while(is_digit) && take(":") && take_while(is_digit))) return false;
    out.stamp = line.substr(stamp_at, pos - stamp_at);
    return take("):") && (pos == line.size() || line[pos] == ' ' || (pos + 1 == line.size() && line[pos] == '\n'));
}

}  // namespace orvik::audit
