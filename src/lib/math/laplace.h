#pragma once
// Laplace noise for statistics published with differential privacy.

#include <cstdint>

// mu - sgn(p - 0.5) * b * ln(1 - 2|p - 0.5|), clamped to int64; p must lie in
// [0, 1) (fatal assertion) and p = 0 gives INT64_MIN.
int64_t sample_laplace_distribution(double mu, double b, double p);
// signal plus Laplace noise of scale delta_f / epsilon drawn with `random`,
// saturated at the int64 bounds. Needs 0 < epsilon <= 1 and delta_f > 0
// (fatal assertions).
int64_t add_laplace_noise(int64_t signal, double random, double delta_f, double epsilon);
