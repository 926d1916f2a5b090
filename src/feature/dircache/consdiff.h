#pragma once
// Consensus diffs: an ed-style script that turns one consensus (the base)
// into a later one of the same flavour (the target), framed by two header
// lines that bind it by SHA3-256 to the signed part of the exact base and to
// the whole exact target. Pure computation on the texts given: each call
// works in its own arena and touches no shared state, so diffs may be made
// on worker threads.

#include <cstddef>

// The diff turning `cons1` into `cons2`, both whole NUL-terminated consensus
// texts; null (logged) when the texts cannot be diffed or the script fails
// its own test. The caller frees the result.
[[nodiscard]] char *consensus_diff_generate(const char *cons1, const char *cons2);

// The consensus that `diff` makes of `consensus` (NUL-terminated both); null
// (logged) when the diff is malformed, was made for another base, or does not
// give the consensus its header names. The caller frees the result.
[[nodiscard]] char *consensus_diff_apply(const char *consensus, const char *diff);

// 1 when the first `len` bytes of `document` begin with a diff's version
// line, else 0: tells a diff from a whole consensus in a response body.
int looks_like_a_consensus_diff(const char *document, size_t len);
