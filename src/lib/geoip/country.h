#pragma once
// The index of a country in the GeoIP table.

#include <cstdint>

typedef int16_t country_t;
