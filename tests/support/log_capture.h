#pragma once
// Records every log message while it lives, through a callback sink, and
// restores the previous sinks and global minimum when it goes.

#include <string>
#include <vector>

#include "lib/log/log.h"

struct CapturedLog {
  int severity;
  log_domain_mask_t domain;
  std::string msg;
};

// A message's own text: without the function name in front, the line end,
// and for a bug report the "Bug: " prefix and the version behind.
inline std::string message_text(const CapturedLog &m)
{
  std::string text = m.msg;
  const size_t fn_end = text.find("(): ");
  if (fn_end != std::string::npos)
    text = text.substr(fn_end + 4);
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (text.rfind("Bug: ", 0) == 0)
    text = text.substr(5);
  const size_t version = text.rfind(" (on Zub ");
  if (version != std::string::npos)
    text = text.substr(0, version);
  return text;
}

class LogCapture {
 public:
  explicit LogCapture(int min_severity = LOG_DEBUG)
  {
    saved_min_ = log_global_min_severity_;
    current_ = this;
    mark_logs_temp();
    log_severity_list_t all;
    set_log_severity_config(min_severity, LOG_ERR, &all);
    add_callback_log(&all, &LogCapture::callback);
  }
  ~LogCapture()
  {
    rollback_log_changes();
    log_global_min_severity_ = saved_min_;
    current_ = nullptr;
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<CapturedLog> &messages() const { return messages_; }
  void clear() { messages_.clear(); }
  // True when some message contains `text`.
  bool contains(const std::string &text) const
  {
    for (const auto &m : messages_)
      if (m.msg.find(text) != std::string::npos)
        return true;
    return false;
  }
  // The number of messages that contain `text`.
  int count(const std::string &text) const
  {
    int n = 0;
    for (const auto &m : messages_)
      n += m.msg.find(text) != std::string::npos;
    return n;
  }

 private:
  static void callback(int severity, log_domain_mask_t domain, const char *msg)
  {
    if (current_)
      current_->messages_.push_back({severity, domain, msg});
  }
  static inline LogCapture *current_ = nullptr;
  std::vector<CapturedLog> messages_;
  int saved_min_;
};
