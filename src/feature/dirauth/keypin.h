#pragma once
// The authority's journal of relay identity-key pairings.

// Loads the journal at `fname`; 0, or -1 when it exists but cannot be read.
int keypin_load_journal(const char *fname);
// Opens the journal at `fname` for appending; 0 or -1.
int keypin_open_journal(const char *fname);
// Closes the journal when open.
void keypin_close_journal(void);
