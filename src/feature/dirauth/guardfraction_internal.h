#pragma once
// The text reader behind dirserv_read_guardfraction_file, for tests and the
// fuzz target.

struct smartlist_t;

// As dirserv_read_guardfraction_file, from the file's text.
int dirserv_read_guardfraction_file_from_str(const char *guardfraction_file_str,
                                             smartlist_t *vote_routerstatuses);
