// The matcher of syslog_ng_mod_orvik.mod_orvik_matcher: records built once from what
// `get_event_groups` returns for one message type, and the one function that matches them.
#pragma once

#include "common/pyref.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::matcher {

/// syslog-ng keeps no name-value pair whose name is longer than this (in bytes).
constexpr Py_ssize_t field_name_limit = 255;

/// A field and the values that satisfy it (filter-values holds one, exclude-values excludes on one).
struct ValueCheck {
    Ref label;     // the field name as the catalogue writes it (str)
    Ref name;      // the same, encoded: the key read from the message
    Ref exact;     // frozenset of bytes, compared byte for byte
    Ref decoded;   // frozenset of str holding U+FFFD, found only by decoding the value; or null
    bool linear = false;  // few values: compared in place in `small` rather than hashed
    std::vector<std::string_view> small;  // `exact`'s bytes, held alive by `exact`
};

/// A field and the pattern that must be found in it.
struct PatternCheck {
    Ref label;
    Ref name;
    Ref pattern;   // the compiled re.Pattern
    Ref searcher;  // what answers search(): the factory's result, or the pattern itself
    Ref search;    // its search method, bound once: searchers do not change
    bool on_bytes;      // a bytes pattern searches the raw value, a str pattern the decoded one
    bool answers_bool;  // True/False/None (None: the step bound was hit); else re's Match/None
    bool reported = false;  // the bound was hit and logged; guarded by the interpreter's lock
    std::string prefix;  // UTF-8 bytes every match starts the raw value with; empty: none known
};

struct Event {
    Ref id;  // str
    std::vector<ValueCheck> includes;
    std::vector<ValueCheck> excludes;
    std::vector<PatternCheck> patterns;
    std::vector<std::pair<Ref, Ref>> fields;  // (key, value) bytes written on a match
    Ref facility;   // int or null
    Ref severity;   // int or null
    Ref pri;        // facility * 8 + severity, when both are named
    Ref facility8;  // facility * 8, when only the facility is named
};

/// What narrows a large group to the events that can match a message, in group positions (the
/// order of the group's events): events a dispatch cannot rule out stay in its `open` list.
struct Dispatch {
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> next;  // byte -> node
        std::vector<std::uint32_t> ends;  // positions whose prefix ends here
    };
    Ref value_key;  // the field most events require filter-values on; or null
    // Keys are the bytes of the events' own value sets, which live as long as the tables.
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_value;
    std::vector<std::uint32_t> value_open;
    std::vector<bool> value_bound;  // per position: listed under its values in `by_value`
    Ref prefix_key;  // the field most events' patterns give a literal prefix for; or null
    std::vector<Node> prefixes;  // a prefix tree; node 0 is the empty prefix
    std::vector<std::uint32_t> prefix_open;
    bool active() const noexcept { return value_key || prefix_key; }
};

/// Everything a Matcher holds; never changed once built (but the `reported` marks).
struct Tables {
    std::vector<Event> events;
    std::vector<std::vector<std::uint32_t>> groups;  // event indexes per group, in index order
    std::vector<Dispatch> dispatch;  // one per group
    Ref exact;    // dict: group value (bytes) -> index into `groups`
    Ref decoded;  // dict: group value holding U+FFFD (str) -> index; or null
    Ref on_step_limit;  // called (event, field, searcher) the first time a pattern hits its bound
    // A field read through the table another field's value picks (a 32-bit audit record's
    // syscall number read as the 64-bit call's); null keys: none. The keys are the checks' own.
    Ref translated_key;
    Ref selector_key;
    Ref translations;  // dict: selector value (bytes) -> dict: value (bytes) -> value read (bytes)
    // Names and constants the per-message path uses, made once here.
    Ref name_search;
    Ref name_set_pri;
    Ref key_facility_num;
    Ref key_level_num;
    Ref empty;  // b""
    Ref eight;
};

struct Matcher {
    PyObject_HEAD
    Tables* tables;  // null once cleared by the collector
};

inline Matcher* as_matcher(PyObject* self) noexcept { return reinterpret_cast<Matcher*>(self); }

/// True for a Matcher made by any load of the module.
bool is_matcher(PyObject* obj) noexcept;

// ---------------------------------------------------------------------------- build (build.cpp)

/// The tables for `groups` (what get_event_groups returned), or null with an error set.
/// `translation` is None or (field, selector field, {selector value: {value: value read}}).
Tables* build_tables(PyObject* groups, PyObject* prefix, PyObject* pattern_factory, PyObject* on_step_limit,
                     PyObject* translation) noexcept;

// ---------------------------------------------------------------------------- dispatch (dispatch.cpp)

/// The literal prefix every match of `pattern` (an re.Pattern) starts with, as UTF-8 bytes into
/// `out` (left empty when none is sure); false with an error set.
bool literal_prefix(PyObject* pattern, std::string& out) noexcept;

/// The dispatch of one group's events into `out` (left inactive when the group is too small to
/// gain from one); false with an error set. May throw std::bad_alloc.
bool build_dispatch(const Tables& t, const std::vector<std::uint32_t>& members, Dispatch& out);

// ---------------------------------------------------------------------------- match (match.cpp)

/// Where an event stopped: its step and the index of the failing check in it.
enum class Step : std::uint8_t { matched, include, exclude, pattern };

struct Outcome {
    Step step = Step::matched;
    std::size_t index = 0;
    Ref seen;              // the value read for the failing check
    bool bound_hit = false;  // the failing pattern gave no answer within its bound
};

/// How a caller reads a field: a message's own __getitem__, or a mapping with b"" for a missing key.
enum class Source : std::uint8_t { message, mapping };

/// The fields one call has read so far, and their decoded forms: nothing is written to the
/// message before the match ends, so a field several events name is read and decoded once.
/// Keys of one Matcher are shared objects, so they compare by identity.
struct Reads {
    static constexpr std::size_t size = 8;
    struct Entry {
        PyObject* key = nullptr;
        Ref value;
        Ref text;
    };
    PyObject* source;
    Source kind;
    std::size_t used = 0;
    Entry entries[size];
};

/// The group's event indexes for a group value, or null (no such group); `error` set on failure.
const std::vector<std::uint32_t>* group_events(const Tables& t, PyObject* group, bool& error) noexcept;

/// The first event of a group (`members`, one of `t.groups`) that matches, tried in the group's
/// order among the candidates dispatch leaves: 1 found (`found` set), 0 none, -1 error.
int first_match(Tables& t, const std::vector<std::uint32_t>& members, Reads& reads, Event*& found) noexcept;

/// Matches one event against a message or mapping: 1 matched, 0 failed (`out` says where), -1 error.
int evaluate(Tables& t, Event& event, Reads& reads, Outcome& out) noexcept;

/// The daemon's path: the first matching event of the group tags the message. Returns a new
/// reference to True/False, or null with an error set.
PyObject* parse_message(PyObject* matcher, PyObject* msg, PyObject* group_field, bool drop) noexcept;

// ---------------------------------------------------------------------------- the parser base (parser.cpp)

/// The ParserBase type for a load of the module, or null with an error set.
PyObject* parser_base_type(PyObject* module) noexcept;

}  // namespace orvik::matcher
