#include "feature/dirauth/dirvote.h"

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/parsecommon.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"

void dirvote_clear_commits(networkstatus_t *ns)
{
  if (!ns->sr_info.commits)
    return;
  // Commit records come only from the authority's commit parser, which
  // frees them here once it exists; until then the list stays empty.
  zub_expect(smartlist_len(ns->sr_info.commits) == 0);
  smartlist_free(ns->sr_info.commits);
}

void dirvote_parse_sr_commits(networkstatus_t *ns, smartlist_t *tokens)
{
  // Commit records are the shared-random authority's; until it exists only
  // the participation flag is read.
  ns->sr_info.participate = find_opt_by_keyword(tokens, K_SR_FLAG) != nullptr;
}

time_t dirvote_act(const or_options_t *options, time_t now)
{
  (void)options;
  // Nothing to vote on until the authority's voting is built: look again
  // in an hour.
  return now + 3600;
}

pending_vote_t *dirvote_add_vote(const char *, const char **msg_out, int *status_out)
{
  *msg_out = "Not accepting votes";
  *status_out = 400;
  return nullptr;
}

int dirvote_add_signatures(const char *, const char *, const char **msg_out)
{
  *msg_out = "Not accepting signatures";
  return -1;
}

int dirvote_dirreq_get_status_vote(const char *, smartlist_t *, smartlist_t *)
{
  return 0;
}
