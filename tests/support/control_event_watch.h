#pragma once
// Lets a test read the controller events its module raises, as queued
// texts ("650 CIRC 3 LAUNCHED\r\n"): while a watch lives every event is
// subscribed, the queue exists and is never delivered, and what the
// emitters ask of the layers above answers plainly where the test's binary
// has no wiring for it (no circuit description, purpose keywords "GENERAL",
// a link named by its address).
//
//   ControlEventWatch watch;                 // watch.texts() in order
//   ControlEventWatch watch(record);         // or a recorder of one's own
//   watch_control_events(record);            // from a fixture's SetUp,
//   unwatch_control_events();                // to its TearDown

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "feature/control/control_event_queue.h"
#include "feature/control/control_events.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"

class ControlEventWatch {
 public:
  explicit ControlEventWatch(void (*recorder)(const char *) = nullptr)
  {
    active_ = this;
    control_events_hooks_t *h = control_events_hooks();
    h->recorder = recorder ? recorder : [](const char *text) {
      if (active_)
        active_->texts_.emplace_back(text);
    };
    if (!h->schedule_flush)
      h->schedule_flush = [] {};
    if (!h->flush_now)
      h->flush_now = [] {};
    if (!h->circuit_describe_status_for_controller)
      h->circuit_describe_status_for_controller = [](origin_circuit_t *) {
        return zub_strdup("");
      };
    if (!h->circuit_purpose_to_controller_string)
      h->circuit_purpose_to_controller_string = [](uint8_t) { return "GENERAL"; };
    if (!h->circuit_purpose_to_controller_hs_state_string)
      h->circuit_purpose_to_controller_hs_state_string = [](uint8_t) -> const char * {
        return nullptr;
      };
    if (!h->orconn_target_get_name)
      h->orconn_target_get_name = [](char *name, size_t len, or_connection_t *) {
        snprintf(name, len, "link");
      };
    if (!h->orconn_count_circuits)
      h->orconn_count_circuits = [](or_connection_t *) { return 0; };
    if (!h->node_long_name_by_id)
      h->node_long_name_by_id = [](const char *, char *out) {
        out[0] = '\0';
        return 0;
      };
    if (!h->networkstatus_getinfo_helper_single)
      h->networkstatus_getinfo_helper_single = [](const routerstatus_t *) {
        return zub_strdup("r entry\n");
      };
    if (!h->we_are_hibernating)
      h->we_are_hibernating = [] { return 0; };
    if (!h->connection_or_report_broken_states)
      h->connection_or_report_broken_states = [](int, uint32_t) {};
    if (!h->any_other_active_or_conns)
      h->any_other_active_or_conns = [](const or_connection_t *) { return 0; };
    // Each watch starts from a bootstrap that has not begun.
    control_event_bootstrap_reset();
    saved_mask_ = control_events_get_global_mask();
    control_events_init_queue();
    control_events_set_global_mask(~uint64_t(0));
  }
  ~ControlEventWatch()
  {
    control_events_set_global_mask(saved_mask_);
    control_events_free_queue();
    control_event_bootstrap_reset();
    active_ = nullptr;
  }
  ControlEventWatch(const ControlEventWatch &) = delete;
  ControlEventWatch &operator=(const ControlEventWatch &) = delete;

  const std::vector<std::string> &texts() const { return texts_; }
  void clear() { texts_.clear(); }
  // Whether any text seen so far contains `part`.
  bool saw(const std::string &part) const
  {
    for (const std::string &t : texts_)
      if (t.find(part) != std::string::npos)
        return true;
    return false;
  }

 private:
  HookRestore<control_events_hooks_t> restore_{control_events_hooks()};
  std::vector<std::string> texts_;
  uint64_t saved_mask_ = 0;
  static inline ControlEventWatch *active_ = nullptr;
};

// The event text without its clock readings (TIME_CREATED=...,
// OLD_TIME_CREATED=...), for comparing whole texts.
inline std::string without_times(std::string text)
{
  for (const char *key : {" OLD_TIME_CREATED=", " TIME_CREATED="}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) {
      size_t end = text.find_first_of(" \r", at + 1);
      if (end == std::string::npos)
        end = text.size();
      text.erase(at, end - at);
    }
  }
  return text;
}

// Whether one of `texts` begins with `start` and holds `part` after it.
inline bool saw_event(const std::vector<std::string> &texts, const std::string &start,
                      const std::string &part = "")
{
  for (const std::string &t : texts)
    if (t.starts_with(start) && t.find(part, start.size()) != std::string::npos)
      return true;
  return false;
}

inline std::optional<ControlEventWatch> &control_event_watch_slot()
{
  static std::optional<ControlEventWatch> slot;
  return slot;
}
inline void watch_control_events(void (*recorder)(const char *))
{
  control_event_watch_slot().reset();
  control_event_watch_slot().emplace(recorder);
}
inline void unwatch_control_events()
{
  control_event_watch_slot().reset();
}
