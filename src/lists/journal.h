// The crash journal: what the client changed on the host that does not go away with its
// TUN interface, written down before each change, so that a run killed without its
// teardown can be undone by the next start or by `vpn_tool cleanup`.
//
// One file per TUN name beside the lock, "zq58_<TUN>.journal", mode 0600, append-only
// lines of printable ASCII:
//   "+KIND FIELD...\n"  noted before the change is made
//   "-KIND FIELD...\n"  the same record retracted: the change was undone or never made
// KIND is 1 to 15 of [a-z0-9_] (a letter first); 1 to 8 fields of 1 to 63 bytes without
// blanks, one space between; a line is at most 255 bytes with its line feed. A record is
// live while its notes outnumber its retractions; recovery undoes the live ones, newest
// first. Each line goes out in one write(2), so a killed process leaves whole lines.
//
// Another kind of change hooks in with an entry in the table of kinds (journal.cc):
// its name, a strict check of its fields and its undo, plus journal_note/journal_retract
// calls around the change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

inline constexpr std::size_t JOURNAL_MAX_BYTES = 8u << 20;
inline constexpr std::size_t JOURNAL_MAX_LINES = 131072;
inline constexpr std::size_t JOURNAL_LINE_MAX = 255;  // with the line feed
inline constexpr std::size_t JOURNAL_KIND_MAX = 15;
inline constexpr std::size_t JOURNAL_FIELDS_MAX = 8;
inline constexpr std::size_t JOURNAL_FIELD_MAX = 63;

// One parsed line; the texts point into the reader's buffer.
struct journal_record {
  char sign;  // '+' or '-'
  const char *kind;
  std::size_t nfields;
  const char *field[JOURNAL_FIELDS_MAX];
  std::size_t line;  // 1-based
};

// A kind of record: check gives 0 when the fields are valid for it; undo reverses the
// change, 0 when done or already undone, a negative errno otherwise.
struct journal_kind {
  const char *name;
  int (*check)(const journal_record &r);
  int (*undo)(const journal_record &r);
};

// The kinds recovery knows; "route" among them.
[[nodiscard]] const journal_kind *journal_kinds(std::size_t *count);

// ---- writer (one per process, any thread) ------------------------------------------

// Starts the journal of this TUN: whatever stands at its path is replaced by a new empty
// file (created exclusively, never through a link). 0, or a negative errno.
[[nodiscard]] int journal_open(const char *tun);
// Appends one line. 0; -1 when no journal is open, the kind is not in the table of kinds,
// the fields break the line format or the kind's check, or the write fails.
[[nodiscard]] int journal_note(const char *kind, const char *const *fields, std::size_t n);
[[nodiscard]] int journal_retract(const char *kind, const char *const *fields, std::size_t n);
// A kernel route (destination address bytes and prefix length, gateway may be null or
// empty) as a "route" record. Routes on the journal's own TUN are not written (0): they
// go with the interface.
[[nodiscard]] int journal_note_route(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                                     const char *dev);
[[nodiscard]] int journal_retract_route(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                                        const char *dev);
// An unreachable route (no device) as an "unreachable" record; sign '+' notes it, '-'
// retracts it. route_unreachable writes these itself.
[[nodiscard]] int journal_unreachable(char sign, int family, const std::uint8_t *dst, unsigned prefix);
// Clean exit: closes the journal and deletes its file. Later notes write nothing.
void journal_remove();

// ---- reader --------------------------------------------------------------------------

struct journal_contents {
  char *text = nullptr;  // the lines, cut at their ends (owned)
  journal_record *live = nullptr;  // live records, oldest first (owned)
  std::size_t nlive = 0;
  std::size_t bad_line = 0;  // the first line that failed, when parsing did
};
void journal_contents_free(journal_contents *c);

// Parses len bytes of journal text against the kinds (kinds null: any kind, fields not
// checked). 0; -1 with bad_line set for a line that breaks the format or its kind's check;
// -2 more than JOURNAL_MAX_BYTES or JOURNAL_MAX_LINES; -3 out of memory. An unfinished
// last line (no line feed) is ignored: its change was never made.
[[nodiscard]] int journal_parse(const char *text, std::size_t len, const journal_kind *kinds, std::size_t nkinds,
                                journal_contents *out);

enum class JournalStatus { None, Recovered, Refused };
struct journal_outcome {
  JournalStatus status = JournalStatus::None;
  char path[256] = {};
  std::size_t undone = 0;  // live records undone
  std::size_t failed = 0;  // live records whose undo failed
  char reason[128] = {};   // why it was refused
};
// After the lock proved its writer dead: reads the journal of this TUN, if there is one,
// undoes its live records and deletes it. Refused, untouched, when it is not a regular
// file owned by root or this user, may be written by group or others, is larger than the
// limits, or any line is malformed.
// Returns 0, or -1 when refused.
[[nodiscard]] int journal_recover(const char *tun, journal_outcome *out);

}  // namespace vpn
