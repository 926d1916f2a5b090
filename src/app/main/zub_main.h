#pragma once
// The daemon's entry with an argument vector, as main and embedders call it.

// The run result: 0 success, -1 failure, 1 from a failed key command.
int zub_main(int argc, char *argv[]);
