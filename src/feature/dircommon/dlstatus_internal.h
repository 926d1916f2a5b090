#pragma once
// Inside the download schedules; for their tests.

// One back-off step from `delay`: a random value in [max(base, 1),
// 3 * delay), widened to one value when that range is empty.
int next_random_exponential_delay(int delay, int base);
