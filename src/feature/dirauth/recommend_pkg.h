#pragma once
// The check of RecommendedPackages values: "name version url" and one or
// more "digesttype=digestvalue" entries, each part separated by one space.

// 1 when `line` is well formed, else 0.
int validate_recommended_package_line(const char *line);
