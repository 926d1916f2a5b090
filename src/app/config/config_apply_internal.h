#pragma once
// Applying options, as tests reach it: the pure pieces. What the two steps
// call of other modules is options_apply_hooks() (app/config/config.h).

#include <ctime>

struct or_options_t;
struct smartlist_t;


// The change report: key, escaped value, key, value... for every option
// whose value differs; an option that now has none is followed by null.
// The caller frees the texts and the list.
smartlist_t *options_get_changed_list(const or_options_t *old_options,
                                      const or_options_t *new_options);
// Socket thresholds from ConnLimit_.
void options_compute_oos_thresholds(or_options_t *options);
// The privacy warning's reason when this change made logging unsafe, or
// null. `old_min_severity` is the least severe level logged before.
const char *options_privacy_warning_reason(const or_options_t *old_options,
                                           const or_options_t *new_options,
                                           int old_min_severity, int new_min_severity);
// Forgets the once-per-process facts (event library, first application).
void config_apply_free_all(void);
