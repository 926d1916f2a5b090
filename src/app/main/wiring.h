#pragma once
// The start-up wiring: where every call from a lower library up into a
// higher one is connected, in one place (wiring.cc), read top to bottom
// in the order of the library stack the README's layout section gives.

// Fills every hook table; the first thing a run does. Running it again
// (tests, a second run in the same process) fills the same values.
void wire_hooks(void);
