#pragma once
// The guardfraction file (GuardfractionFile): for each guard, the share of
// recent consensuses that listed it as a guard, carried into the vote's
// entries. Main thread only.

struct smartlist_t;

// A file written longer ago than this is refused.
#define MAX_GUARDFRACTION_FILE_AGE (7 * 24 * 60 * 60)

// Reads the file `fname` and, when `vote_routerstatuses` (of
// vote_routerstatus_t, sorted here by identity) is given, sets the guard
// fraction of the entries it names. The number of well-formed guard lines,
// or -1 (logged) when the file cannot be read or has a bad version or date.
int dirserv_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses);
