#pragma once
// The pieces of the diff generator and applier, for the module and its tests.

#include <cstdint>
#include <vector>

#include "feature/dircache/consdiff.h"
#include "lib/container/bitarray.h"
#include "lib/crypt_ops/crypto_digest.h"

struct memarea_t;
struct smartlist_t;

// One line as a view: into a document's text, or into the call's arena for
// lines the code writes itself. The newline is not part of it.
struct cdline_t {
  const char *s;
  uint32_t len;
};

// Entries [offset, offset + len) of a list of cdline_t.
struct smartlist_slice_t {
  const smartlist_t *list;
  int offset;
  int len;
};

// The identity fields of the previous and the current router entry of one
// document; both null before its first entry.
struct router_id_iterator_t {
  cdline_t last_hash;
  cdline_t hash;
};

struct consensus_digest_t {
  uint8_t sha3_256[DIGEST256_LEN];
};

// Lines longer than this cannot be part of a diffed document.
constexpr uint32_t CONSDIFF_MAX_LINE_LEN = 1024 * 1024;
// A stretch between two common router entries longer than this, in either
// document, means the two share too few relays for a diff to pay.
constexpr int CONSDIFF_MAX_STRETCH = 10000;
// An ed command line of this length or more is refused.
constexpr size_t CONSDIFF_MAX_COMMAND_LEN = 128;

// Entries [start, end) of `list`; end -1 means to its end.
smartlist_slice_t smartlist_slice(const smartlist_t *list, int start, int end);

// Appends a cdline_t (in `area`) for each newline-terminated line of `s`.
// -1 when the last line has no newline or a line is over
// CONSDIFF_MAX_LINE_LEN bytes.
int consensus_split_lines(smartlist_t *out, const char *s, memarea_t *area);
// Each line followed by a newline, NUL-terminated; the caller frees it.
[[nodiscard]] char *consensus_join_lines(const smartlist_t *lines);
// A line holding a copy of `s` in `area`.
cdline_t *cdline_linecpy(memarea_t *area, const char *s);
bool line_str_eq(const cdline_t *line, const char *s);

// Orders two identity fields (null, or with a null pointer, first).
int base64cmp(const cdline_t *hash1, const cdline_t *hash2);
// The identity field of an "r" line; -1 when it has none.
int get_id_hash(const cdline_t *line, cdline_t *hash_out);
// Moves *idx (from -1) to the next router entry of `cons`, or to the number
// of lines when there is none; -1 (warning naming `consname`) when that
// entry's identity does not sort after the previous one.
int find_next_router_line(const smartlist_t *cons, const char *consname, int *idx,
                          router_id_iterator_t *iter);

// Marks in the change maps the lines of the two slices that are not part of
// a longest common subsequence of them.
void calc_changes(smartlist_slice_t *slice1, smartlist_slice_t *slice2, bitarray_t *changed1,
                  bitarray_t *changed2);
// calc_changes where slice1 holds at most one line.
void set_changed(bitarray_t *changed1, bitarray_t *changed2, const smartlist_slice_t *slice1,
                 const smartlist_slice_t *slice2);
// Entry k: the length of a longest common subsequence of slice1 and the
// first (direction 1) or last (direction -1) k lines of slice2.
std::vector<int> lcs_lengths(const smartlist_slice_t *slice1, const smartlist_slice_t *slice2,
                             int direction);

// Reads a line number at *s and moves *s past it; -1 when none is there.
int get_linenum(const char **s, int *num_out);
// The lines that the ed commands of `diff`, from line `start_line` on, make
// of `cons1`; null (logged) when a command is malformed.
[[nodiscard]] smartlist_t *apply_ed_diff(const smartlist_t *cons1, const smartlist_t *diff,
                                         int start_line);
// The ed commands turning `cons1` into `cons2`, tested; null (logged) when
// none can be made.
[[nodiscard]] smartlist_t *gen_ed_diff(const smartlist_t *cons1, const smartlist_t *cons2,
                                       memarea_t *area);
// The whole diff as lines: the header and the commands.
[[nodiscard]] smartlist_t *consdiff_gen_diff(const smartlist_t *cons1, const smartlist_t *cons2,
                                             const consensus_digest_t *digests1,
                                             const consensus_digest_t *digests2,
                                             memarea_t *area);
// Reads the two digests of a diff's header. 0, or -1 (logged).
int consdiff_get_digests(const smartlist_t *diff, consensus_digest_t *digest1_out,
                         consensus_digest_t *digest2_out);
// Checks the header against `digests1` (the base's signed part), applies
// the commands and checks the result; the joined text, or null (logged).
[[nodiscard]] char *consdiff_apply_diff(const smartlist_t *cons1, const smartlist_t *diff,
                                        const consensus_digest_t *digests1);
