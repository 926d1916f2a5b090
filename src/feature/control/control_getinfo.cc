// GETINFO: the table of questions and the reply, and the answering
// routines for versions, configuration files, names, process facts,
// traffic, listeners, time, circuits, streams, links, address mappings,
// status flags, onion services, liveness and shared random values.
#include "feature/control/control_getinfo.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "core/or/policies.h"
#include "core/or/socks_request.h"
#include "feature/client/addressmap.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "feature/rend/rendcommon.h"
#include "feature/stats/geoip_db.h"
#include "feature/stats/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

int getinfo_helper_config_up(control_connection_t *conn, const char *question, char **answer,
                             const char **errmsg)
{
  return control_hooks()->getinfo_helper_config(conn, question, answer, errmsg);
}

char *join_and_free(smartlist_t *sl, const char *join)
{
  char *joined = smartlist_join_strings(sl, join, 0, nullptr);
  SMARTLIST_FOREACH(sl, char *, cp, zub_free(cp));
  smartlist_free(sl);
  return joined;
}

char *list_getinfo_options(void)
{
  smartlist_t *lines = smartlist_new();
  for (const getinfo_item_t *item = getinfo_items; item->varname; ++item) {
    if (item->desc)
      smartlist_add_asprintf(lines, "%s%s -- %s\n", item->varname, item->is_prefix ? "*" : "",
                             item->desc);
  }
  smartlist_sort_strings(lines);
  return join_and_free(lines, "");
}

std::string event_names(void)
{
  std::string names;
  for (const control_event_t *e = control_event_table; e->event_name; ++e) {
    if (!names.empty())
      names += ' ';
    names += e->event_name;
  }
  return names;
}

std::string signal_names(void)
{
  std::string names;
  for (const signal_name_t *s = signal_table; s->name; ++s) {
    if (!names.empty())
      names += ' ';
    names += s->name;
  }
  return names;
}

}  // namespace

// ---- The table

#define ITEM(name, fn, desc) {name, getinfo_helper_##fn, desc, 0}
#define PREFIX(name, fn, desc) {name, getinfo_helper_##fn, desc, 1}
#define DOC(name, desc) {name, nullptr, desc, 0}

const getinfo_item_t getinfo_items[] = {
    ITEM("version", misc, "The current version of Zub."),
    ITEM("bw-event-cache", misc, "Cached BW events for a short interval."),
    ITEM("config-file", misc, "Current location of the \"zubrc\" file."),
    ITEM("config-defaults-file", misc, "Current location of the defaults file."),
    ITEM("config-text", misc, "Return the string that would be written by a saveconf command."),
    ITEM("config-can-saveconf", misc,
         "Is it possible to save the configuration to the \"zubrc\" file?"),
    ITEM("accounting/bytes", accounting,
         "Number of bytes read/written so far in the accounting interval."),
    ITEM("accounting/bytes-left", accounting,
         "Number of bytes left to write/read so far in the accounting interval."),
    ITEM("accounting/enabled", accounting, "Is accounting currently enabled?"),
    ITEM("accounting/hibernating", accounting, "Are we hibernating or awake?"),
    ITEM("accounting/interval-start", accounting, "Time when the accounting period starts."),
    ITEM("accounting/interval-end", accounting, "Time when the accounting period ends."),
    ITEM("accounting/interval-wake", accounting, "Time to wake up in this accounting period."),
    ITEM("helper-nodes", entry_guards, nullptr),
    ITEM("entry-guards", entry_guards, "Which nodes are we using as entry guards?"),
    ITEM("fingerprint", misc, nullptr),
    {"config/", getinfo_helper_config_up, "Current configuration values.", 1},
    DOC("config/names", "List of configuration options, types, and documentation."),
    DOC("config/defaults",
        "List of default values for configuration options. See also config/names"),
    PREFIX("current-time/", current_time, "Current time."),
    DOC("current-time/local", "Current time on the local system."),
    DOC("current-time/utc", "Current UTC time."),
    PREFIX("downloads/networkstatus/", downloads, "Download statuses for networkstatus objects"),
    DOC("downloads/networkstatus/ns", "Download status for current-mode networkstatus download"),
    DOC("downloads/networkstatus/ns/bootstrap",
        "Download status for bootstrap-time networkstatus download"),
    DOC("downloads/networkstatus/ns/running",
        "Download status for run-time networkstatus download"),
    DOC("downloads/networkstatus/microdesc",
        "Download status for current-mode microdesc download"),
    DOC("downloads/networkstatus/microdesc/bootstrap",
        "Download status for bootstrap-time microdesc download"),
    DOC("downloads/networkstatus/microdesc/running",
        "Download status for run-time microdesc download"),
    PREFIX("downloads/cert/", downloads,
           "Download statuses for certificates, by id fingerprint and signing key"),
    DOC("downloads/cert/fps",
        "List of authority fingerprints for which any download statuses exist"),
    DOC("downloads/cert/fp/<fp>",
        "Download status for <fp> with the default signing key; corresponds to /fp/ URLs on "
        "directory server."),
    DOC("downloads/cert/fp/<fp>/sks",
        "List of signing keys for which specific download statuses are available for this id "
        "fingerprint"),
    DOC("downloads/cert/fp/<fp>/<sk>",
        "Download status for <fp> with signing key <sk>; corresponds to /fp-sk/ URLs on "
        "directory server."),
    PREFIX("downloads/desc/", downloads,
           "Download statuses for router descriptors, by descriptor digest"),
    DOC("downloads/desc/descs", "Return a list of known router descriptor digests"),
    DOC("downloads/desc/<desc>", "Return a download status for a given descriptor digest"),
    PREFIX("downloads/bridge/", downloads,
           "Download statuses for bridge descriptors, by bridge identity digest"),
    DOC("downloads/bridge/bridges",
        "Return a list of configured bridge identity digests with download statuses"),
    DOC("downloads/bridge/<desc>",
        "Return a download status for a given bridge identity digest"),
    ITEM("info/names", misc, "List of GETINFO options, types, and documentation."),
    ITEM("events/names", misc, "Events that the controller can ask for with SETEVENTS."),
    ITEM("signal/names", misc, "Signal names recognized by the SIGNAL command"),
    ITEM("features/names", misc, "What arguments can USEFEATURE take?"),
    PREFIX("desc/id/", dir, "Server descriptor by hex ID."),
    PREFIX("desc/name/", dir, "Server descriptor by nickname."),
    ITEM("desc/all-recent", dir, "All non-expired, non-superseded router descriptors."),
    ITEM("desc/download-enabled", dir, "Do we try to download router descriptors?"),
    ITEM("desc/all-recent-extrainfo-hack", dir, nullptr),
    ITEM("md/all", dir, "All known microdescriptors."),
    PREFIX("md/id/", dir, "Microdescriptor by ID"),
    PREFIX("md/name/", dir, "Microdescriptor by name"),
    ITEM("md/download-enabled", dir, "Do we try to download microdescriptors?"),
    PREFIX("extra-info/digest/", dir, "Extra-info documents by digest."),
    PREFIX("hs/client/desc/id", dir, "Onion-service descriptor in client's cache by onion."),
    PREFIX("hs/service/desc/id/", dir, "Onion-service descriptor in services's cache by onion."),
    PREFIX("net/listeners/", listeners, "Bound addresses by type"),
    ITEM("ns/all", networkstatus, "Brief summary of router status (v2 directory format)"),
    PREFIX("ns/id/", networkstatus,
           "Brief summary of router status by ID (v2 directory format)."),
    PREFIX("ns/name/", networkstatus,
           "Brief summary of router status by nickname (v2 directory format)."),
    PREFIX("ns/purpose/", networkstatus,
           "Brief summary of router status by purpose (v2 directory format)."),
    PREFIX("consensus/", networkstatus, "Information about and from the ns consensus."),
    ITEM("network-status", dir, "Brief summary of router status (v1 directory format)"),
    ITEM("network-liveness", liveness, "Current opinion on whether the network is live"),
    ITEM("circuit-status", events, "List of current circuits originating here."),
    ITEM("stream-status", events, "List of current streams."),
    ITEM("orconn-status", events, "A list of current OR connections."),
    ITEM("dormant", misc, "Is Zub dormant (not building circuits because it's idle)?"),
    PREFIX("address-mappings/", events, nullptr),
    DOC("address-mappings/all", "Current address mappings."),
    DOC("address-mappings/cache", "Current cached DNS replies."),
    DOC("address-mappings/config", "Current address mappings from configuration."),
    DOC("address-mappings/control", "Current address mappings from controller."),
    PREFIX("status/", events, nullptr),
    DOC("status/circuit-established", "Whether we think client functionality is working."),
    DOC("status/enough-dir-info",
        "Whether we have enough up-to-date directory information to build circuits."),
    DOC("status/bootstrap-phase", "The last bootstrap phase status event that Zub sent."),
    DOC("status/clients-seen", "Breakdown of client countries seen by a bridge."),
    DOC("status/fresh-relay-descs",
        "A fresh relay/ei descriptor pair for Zub's current state. Not stored."),
    DOC("status/version/recommended", "List of currently recommended versions."),
    DOC("status/version/current", "Status of the current version."),
    DOC("status/version/num-versioning", "Number of versioning authorities."),
    DOC("status/version/num-concurring",
        "Number of versioning authorities agreeing on the status of the current version"),
    ITEM("address", misc, "IP address of this Zub host, if we can guess it."),
    ITEM("traffic/read", misc, "Bytes read since the process was started."),
    ITEM("traffic/written", misc, "Bytes written since the process was started."),
    ITEM("uptime", misc, "Uptime of the Zub daemon in seconds."),
    ITEM("process/pid", misc, "Process id belonging to the main zub process."),
    ITEM("process/uid", misc, "User id running the zub process."),
    ITEM("process/user", misc, "Username under which the zub process is running."),
    ITEM("process/descriptor-limit", misc, "File descriptor limit."),
    ITEM("limits/max-mem-in-queues", misc, "Actual limit on memory in queues"),
    PREFIX("desc-annotations/id/", dir, "Router annotations by hexdigest."),
    PREFIX("dir/server/", dir, "Router descriptors as retrieved from a DirPort."),
    PREFIX("dir/status/", dir, "v2 networkstatus docs as retrieved from a DirPort."),
    ITEM("dir/status-vote/current/consensus", dir,
         "v3 Networkstatus consensus as retrieved from a DirPort."),
    ITEM("exit-policy/default", policies,
         "The default value appended to the configured exit policy."),
    ITEM("exit-policy/reject-private/default", policies,
         "The default rules appended to the configured exit policy by "
         "ExitPolicyRejectPrivate."),
    ITEM("exit-policy/reject-private/relay", policies,
         "The relay-specific rules appended to the configured exit policy by "
         "ExitPolicyRejectPrivate and/or ExitPolicyRejectLocalInterfaces."),
    ITEM("exit-policy/full", policies, "The entire exit policy of onion router"),
    ITEM("exit-policy/ipv4", policies, "IPv4 parts of exit policy"),
    ITEM("exit-policy/ipv6", policies, "IPv6 parts of exit policy"),
    PREFIX("ip-to-country/", geoip, "Perform a GEOIP lookup"),
    ITEM("onions/current", onions, "Onion services owned by the current control connection."),
    ITEM("onions/detached", onions, "Onion services detached from the control connection."),
    ITEM("sr/current", sr, "Get current shared random value."),
    ITEM("sr/previous", sr, "Get previous shared random value."),
    {nullptr, nullptr, nullptr, 0},
};

#undef ITEM
#undef PREFIX
#undef DOC

// ---- The command

int handle_getinfo_helper(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg)
{
  *answer = nullptr;
  for (const getinfo_item_t *item = getinfo_items; item->varname; ++item) {
    const bool match = item->is_prefix ? !strcmpstart(question, item->varname)
                                       : !strcmp(question, item->varname);
    if (match && item->fn)
      return item->fn(conn, question, answer, errmsg);
  }
  return 0;
}

int handle_control_getinfo(control_connection_t *conn, uint32_t, const char *body)
{
  smartlist_t *questions = smartlist_new();
  smartlist_split_string(questions, body, " ", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  smartlist_t *answers = smartlist_new();  // question, answer, ...
  smartlist_t *unrecognized = smartlist_new();
  bool failed = false;
  SMARTLIST_FOREACH_BEGIN (questions, const char *, q) {
    char *ans = nullptr;
    const char *errmsg = nullptr;
    if (handle_getinfo_helper(conn, q, &ans, &errmsg) < 0) {
      zub_free(ans);
      connection_printf_to_buf(conn, "551 %s\r\n", errmsg ? errmsg : "Internal error");
      failed = true;
      break;
    }
    if (ans) {
      smartlist_add_strdup(answers, q);
      smartlist_add(answers, ans);
    } else if (errmsg) {
      smartlist_add_strdup(unrecognized, errmsg);
    } else {
      smartlist_add_asprintf(unrecognized, "Unrecognized key \"%s\"", q);
    }
  }
  SMARTLIST_FOREACH_END(q);

  if (failed) {
    // Answers given before the failure are not sent.
  } else if (const int n = smartlist_len(unrecognized)) {
    for (int i = 0; i < n; ++i)
      connection_printf_to_buf(conn, "552%c%s\r\n", i == n - 1 ? ' ' : '-',
                               static_cast<const char *>(smartlist_get(unrecognized, i)));
  } else {
    for (int i = 0; i + 1 < smartlist_len(answers); i += 2) {
      const char *k = static_cast<const char *>(smartlist_get(answers, i));
      const char *v = static_cast<const char *>(smartlist_get(answers, i + 1));
      if (!strchr(v, '\n') && !strchr(v, '\r')) {
        connection_printf_to_buf(conn, "250-%s=", k);
        connection_write_str_to_buf(v, conn);
        connection_write_str_to_buf("\r\n", conn);
      } else {
        char *esc = nullptr;
        const size_t esc_len = write_escaped_data(v, strlen(v), &esc);
        connection_printf_to_buf(conn, "250+%s=\r\n", k);
        connection_buf_add(esc, esc_len, &conn->base_);
        zub_free(esc);
      }
    }
    send_control_done(conn);
  }
  SMARTLIST_FOREACH(answers, char *, cp, zub_free(cp));
  smartlist_free(answers);
  SMARTLIST_FOREACH(unrecognized, char *, cp, zub_free(cp));
  smartlist_free(unrecognized);
  SMARTLIST_FOREACH(questions, char *, cp, zub_free(cp));
  smartlist_free(questions);
  return 0;
}

// ---- Versions, files, names and process facts

int getinfo_helper_misc(control_connection_t *, const char *question, char **answer,
                        const char **errmsg)
{
  const or_options_t *options = get_options();
  control_hooks_t *h = control_hooks();
  if (!strcmp(question, "version")) {
    *answer = zub_strdup(get_version());
  } else if (!strcmp(question, "bw-event-cache")) {
    *answer = get_bw_samples();
  } else if (!strcmp(question, "config-file")) {
    if (const char *f = h->get_zubrc_fname(0))
      *answer = zub_strdup(f);
  } else if (!strcmp(question, "config-defaults-file")) {
    if (const char *f = h->get_zubrc_fname(1))
      *answer = zub_strdup(f);
  } else if (!strcmp(question, "config-text")) {
    *answer = h->options_dump(options, 1 /* the minimal dump SAVECONF writes */);
  } else if (!strcmp(question, "config-can-saveconf")) {
    *answer = zub_strdup(options->IncludeUsed ? "0" : "1");
  } else if (!strcmp(question, "info/names")) {
    *answer = list_getinfo_options();
  } else if (!strcmp(question, "dormant")) {
    *answer = zub_strdup(rep_hist_circbuilding_dormant(time(nullptr)) ? "1" : "0");
  } else if (!strcmp(question, "events/names")) {
    *answer = zub_strdup(event_names().c_str());
  } else if (!strcmp(question, "signal/names")) {
    *answer = zub_strdup(signal_names().c_str());
  } else if (!strcmp(question, "features/names")) {
    *answer = zub_strdup("VERBOSE_NAMES EXTENDED_EVENTS");
  } else if (!strcmp(question, "address")) {
    uint32_t addr;
    if (router_pick_published_address(options, &addr, 0) < 0) {
      *errmsg = "Address unknown";
      return -1;
    }
    *answer = zub_dup_ip(addr);
  } else if (!strcmp(question, "traffic/read")) {
    zub_asprintf(answer, "%lu", static_cast<unsigned long>(get_bytes_read()));
  } else if (!strcmp(question, "traffic/written")) {
    zub_asprintf(answer, "%lu", static_cast<unsigned long>(get_bytes_written()));
  } else if (!strcmp(question, "uptime")) {
    zub_asprintf(answer, "%ld", get_uptime());
  } else if (!strcmp(question, "process/pid")) {
    zub_asprintf(answer, "%d", int(getpid()));
  } else if (!strcmp(question, "process/uid")) {
    zub_asprintf(answer, "%d", int(geteuid()));
  } else if (!strcmp(question, "process/user")) {
    const struct passwd *pw = getpwuid(geteuid());
    *answer = zub_strdup(pw && pw->pw_name ? pw->pw_name : "");
  } else if (!strcmp(question, "process/descriptor-limit")) {
    zub_asprintf(answer, "%d", get_max_sockets());
  } else if (!strcmp(question, "limits/max-mem-in-queues")) {
    zub_asprintf(answer, "%lu", static_cast<unsigned long>(options->MaxMemInQueues));
  } else if (!strcmp(question, "fingerprint")) {
    if (!server_mode(options)) {
      *errmsg = "Not running in server mode";
      return -1;
    }
    char fp[HEX_DIGEST_LEN + 1];
    crypto_pk_t *key = get_server_identity_key();
    if (!key || crypto_pk_get_fingerprint(key, fp, 0) < 0) {
      *errmsg = "Internal error";
      return -1;
    }
    *answer = zub_strdup(fp);
  }
  return 0;
}

int getinfo_helper_current_time(control_connection_t *, const char *question, char **answer,
                                const char **)
{
  char buf[ISO_TIME_LEN + 1];
  const time_t now = time(nullptr);
  if (!strcmp(question, "current-time/local"))
    format_local_iso_time_nospace(buf, now);
  else if (!strcmp(question, "current-time/utc"))
    format_iso_time_nospace(buf, now);
  else
    return 0;
  *answer = zub_strdup(buf);
  return 0;
}

int getinfo_helper_listeners(control_connection_t *, const char *question, char **answer,
                             const char **)
{
  static const struct {
    const char *name;
    int type;
  } kinds[] = {
      {"or", CONN_TYPE_OR_LISTENER},
      {"extor", CONN_TYPE_EXT_OR_LISTENER},
      {"dir", CONN_TYPE_DIR_LISTENER},
      {"socks", CONN_TYPE_AP_LISTENER},
      {"trans", CONN_TYPE_AP_TRANS_LISTENER},
      {"natd", CONN_TYPE_AP_NATD_LISTENER},
      {"httptunnel", CONN_TYPE_AP_HTTP_CONNECT_LISTENER},
      {"dns", CONN_TYPE_AP_DNS_LISTENER},
      {"control", CONN_TYPE_CONTROL_LISTENER},
  };
  if (strcmpstart(question, "net/listeners/"))
    return 0;
  const char *kind = question + strlen("net/listeners/");
  int type = -1;
  for (const auto &k : kinds)
    if (!strcmp(kind, k.name))
      type = k.type;
  if (type < 0)
    return 0;
  smartlist_t *res = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), const connection_t *, conn) {
    if (conn->type != type || conn->marked_for_close || !SOCKET_OK(conn->s))
      continue;
    struct sockaddr_storage ss;
    socklen_t ss_len = sizeof(ss);
    if (zub_getsockname(conn->s, reinterpret_cast<struct sockaddr *>(&ss), &ss_len) < 0) {
      smartlist_add_asprintf(res, "%s:%d", conn->address ? conn->address : "", int(conn->port));
    } else {
      char *text = zub_sockaddr_to_str(reinterpret_cast<struct sockaddr *>(&ss));
      smartlist_add(res, esc_for_log(text));
      zub_free(text);
    }
  }
  SMARTLIST_FOREACH_END(conn);
  *answer = join_and_free(res, " ");
  return 0;
}

int getinfo_helper_onions(control_connection_t *conn, const char *question, char **answer,
                          const char **)
{
  const smartlist_t *list;
  if (!strcmp(question, "onions/current")) {
    list = conn ? conn->ephemeral_onion_services : nullptr;
  } else if (!strcmp(question, "onions/detached")) {
    list = control_get_detached_onion_services();
  } else {
    return 0;
  }
  *answer = list ? smartlist_join_strings(list, "\r\n", 0, nullptr) : zub_strdup("");
  return 0;
}

int getinfo_helper_liveness(control_connection_t *, const char *question, char **answer,
                            const char **)
{
  if (!strcmp(question, "network-liveness"))
    *answer = zub_strdup(get_cached_network_liveness() ? "up" : "down");
  return 0;
}

int getinfo_helper_sr(control_connection_t *, const char *question, char **answer,
                      const char **)
{
  if (!strcmp(question, "sr/current"))
    *answer = sr_get_current_for_control();
  else if (!strcmp(question, "sr/previous"))
    *answer = sr_get_previous_for_control();
  return 0;
}

// ---- Circuits, streams, links and status

char *circuit_describe_status_for_controller(origin_circuit_t *circ)
{
  smartlist_t *parts = smartlist_new();
  char *path = circuit_list_path_for_controller(circ);
  if (path && *path)
    smartlist_add(parts, path);
  else
    zub_free(path);

  if (const cpath_build_state_t *bs = circ->build_state) {
    std::string flags;
    auto flag = [&flags](bool on, const char *name) {
      if (!on)
        return;
      if (!flags.empty())
        flags += ',';
      flags += name;
    };
    flag(bs->onehop_tunnel, "ONEHOP_TUNNEL");
    flag(bs->is_internal, "IS_INTERNAL");
    flag(bs->need_capacity, "NEED_CAPACITY");
    flag(bs->need_uptime, "NEED_UPTIME");
    if (!flags.empty())
      smartlist_add_asprintf(parts, "BUILD_FLAGS=%s", flags.c_str());
  }
  const uint8_t purpose = circ->base_.purpose;
  smartlist_add_asprintf(parts, "PURPOSE=%s", circuit_purpose_to_controller_string(purpose));
  if (const char *hs_state = circuit_purpose_to_controller_hs_state_string(purpose))
    smartlist_add_asprintf(parts, "HS_STATE=%s", hs_state);
  if (circ->rend_data) {
    smartlist_add_asprintf(parts, "REND_QUERY=%s", rend_data_get_address(circ->rend_data));
  } else if (circ->hs_ident) {
    char addr[HS_SERVICE_ADDR_LEN_BASE32 + 1];
    hs_build_address(&circ->hs_ident->identity_pk, HS_VERSION_THREE, addr);
    smartlist_add_asprintf(parts, "REND_QUERY=%s", addr);
  }
  char tbuf[ISO_TIME_USEC_LEN + 1];
  format_iso_time_nospace_usec(tbuf, &circ->base_.timestamp_created);
  smartlist_add_asprintf(parts, "TIME_CREATED=%s", tbuf);
  // The user name tells streams' isolation apart; the password is a
  // secret the circuit keeps only to compare, never shown.
  if (circ->socks_username_len > 0) {
    char *esc = esc_for_log_len(circ->socks_username, circ->socks_username_len);
    smartlist_add_asprintf(parts, "SOCKS_USERNAME=%s", esc);
    zub_free(esc);
  }
  return join_and_free(parts, " ");
}

void orconn_target_get_name(char *name, size_t len, or_connection_t *conn)
{
  zub_require(len > MAX_VERBOSE_NICKNAME_LEN);
  if (const node_t *node = node_get_by_id(conn->identity_digest)) {
    node_get_verbose_nickname(node, name);
  } else if (!zub_digest_is_zero(conn->identity_digest)) {
    name[0] = '$';
    base16_encode(name + 1, len - 1, conn->identity_digest, DIGEST_LEN);
  } else {
    snprintf(name, len, "%s:%d", conn->base_.address ? conn->base_.address : "",
             int(conn->base_.port));
  }
}

namespace {

char *circuit_status_list(void)
{
  smartlist_t *lines = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, circ_) {
    if (circ_->marked_for_close || !CIRCUIT_IS_ORIGIN(circ_))
      continue;
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(circ_);
    const char *state = circ_->state == CIRCUIT_STATE_OPEN         ? "BUILT"
                        : circ_->state == CIRCUIT_STATE_GUARD_WAIT ? "GUARD_WAIT"
                        : circ->cpath                              ? "EXTENDED"
                                                                   : "LAUNCHED";
    char *desc = circuit_describe_status_for_controller(circ);
    smartlist_add_asprintf(lines, "%lu %s%s%s", static_cast<unsigned long>(circ->global_identifier),
                           state, *desc ? " " : "", desc);
    zub_free(desc);
  }
  SMARTLIST_FOREACH_END(circ_);
  return join_and_free(lines, "\r\n");
}

char *stream_status_list(void)
{
  smartlist_t *lines = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, base) {
    // Streams still reading their request have no target yet.
    if (base->type != CONN_TYPE_AP || base->marked_for_close ||
        base->state == AP_CONN_STATE_SOCKS_WAIT || base->state == AP_CONN_STATE_NATD_WAIT ||
        base->state == AP_CONN_STATE_HTTP_CONNECT_WAIT)
      continue;
    entry_connection_t *conn = TO_ENTRY_CONN(base);
    const char *state;
    switch (base->state) {
      case AP_CONN_STATE_CONTROLLER_WAIT:
      case AP_CONN_STATE_CIRCUIT_WAIT:
        state = conn->socks_request && SOCKS_COMMAND_IS_RESOLVE(conn->socks_request->command)
                    ? "NEWRESOLVE"
                    : "NEW";
        break;
      case AP_CONN_STATE_RENDDESC_WAIT:
      case AP_CONN_STATE_CONNECT_WAIT: state = "SENTCONNECT"; break;
      case AP_CONN_STATE_RESOLVE_WAIT: state = "SENTRESOLVE"; break;
      case AP_CONN_STATE_OPEN: state = "SUCCEEDED"; break;
      default:
        log_warn(LD_BUG, "Asked for stream in unknown state %d", int(base->state));
        continue;
    }
    char target[256];
    if (write_stream_target_to_buf(conn, target, sizeof(target)) < 0)
      continue;
    const circuit_t *circ = conn->edge_.on_circuit;
    const unsigned long circ_id =
        circ && CIRCUIT_IS_ORIGIN(circ) ? CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier : 0;
    smartlist_add_asprintf(lines, "%lu %s %lu %s",
                           static_cast<unsigned long>(base->global_identifier), state, circ_id,
                           target);
  }
  SMARTLIST_FOREACH_END(base);
  return join_and_free(lines, "\r\n");
}

char *orconn_status_list(void)
{
  smartlist_t *lines = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, base) {
    if (base->type != CONN_TYPE_OR || base->marked_for_close)
      continue;
    or_connection_t *conn = TO_OR_CONN(base);
    const char *state = base->state == OR_CONN_STATE_OPEN        ? "CONNECTED"
                        : conn->is_outgoing && conn->nickname ? "LAUNCHED"
                                                                 : "NEW";
    char name[128];
    orconn_target_get_name(name, sizeof(name), conn);
    smartlist_add_asprintf(lines, "%s %s", name, state);
  }
  SMARTLIST_FOREACH_END(base);
  return join_and_free(lines, "\r\n");
}

char *address_mappings(const char *which)
{
  time_t min_e, max_e;
  if (!strcmp(which, "all")) {
    min_e = 0;
    max_e = TIME_MAX;
  } else if (!strcmp(which, "cache")) {
    min_e = 2;
    max_e = TIME_MAX;
  } else if (!strcmp(which, "config")) {
    min_e = 0;
    max_e = 0;
  } else if (!strcmp(which, "control")) {
    min_e = 1;
    max_e = 1;
  } else {
    return nullptr;
  }
  smartlist_t *mappings = smartlist_new();
  addressmap_get_mappings(mappings, min_e, max_e, 1);
  return join_and_free(mappings, "\r\n");
}

// The descriptor and extra-info of this relay as it would build them now,
// extra-info on its own line, without the final line feed.
int fresh_relay_descs(char **answer, const char **errmsg)
{
  if (!server_mode(get_options())) {
    *errmsg = "Only relays have descriptors";
    return -1;
  }
  routerinfo_t *r = nullptr;
  extrainfo_t *e = nullptr;
  if (router_build_fresh_descriptor(&r, &e) < 0 || !r) {
    routerinfo_free(r);
    extrainfo_free(e);
    *errmsg = "Error generating descriptor";
    return -1;
  }
  std::string text(signed_descriptor_get_body(&r->cache_info), r->cache_info.signed_descriptor_len);
  if (e) {
    if (!text.empty() && text.back() != '\n')
      text += '\n';
    text.append(signed_descriptor_get_body(&e->cache_info), e->cache_info.signed_descriptor_len);
  }
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  *answer = zub_strdup(text.c_str());
  routerinfo_free(r);
  extrainfo_free(e);
  return 0;
}

int status_version(const char *question, char **answer)
{
  const networkstatus_t *c = networkstatus_get_latest_consensus();
  const char *recommended = "?";
  version_status_t status = VS_UNKNOWN;
  if (c) {
    recommended = server_mode(get_options()) ? c->server_versions : c->client_versions;
    if (!recommended)
      recommended = "";
    status = zub_version_is_obsolete(get_short_version(), recommended);
  }
  if (!strcmp(question, "status/version/recommended")) {
    *answer = zub_strdup(recommended);
  } else if (!strcmp(question, "status/version/current")) {
    const char *word = nullptr;
    switch (status) {
      case VS_RECOMMENDED: word = "recommended"; break;
      case VS_OLD: word = "obsolete"; break;
      case VS_NEW: word = "new"; break;
      case VS_NEW_IN_SERIES: word = "new in series"; break;
      case VS_UNRECOMMENDED: word = "unrecommended"; break;
      case VS_EMPTY: word = "none recommended"; break;
      case VS_UNKNOWN: word = "unknown"; break;
      default: zub_unreachable_once(); break;
    }
    if (word)
      *answer = zub_strdup(word);
  } else if (!strcmp(question, "status/version/num-versioning") ||
             !strcmp(question, "status/version/num-concurring")) {
    zub_asprintf(answer, "%d", get_n_authorities(V3_DIRINFO));
    log_warn(LD_GENERAL, "%s is deprecated; it no longer gives useful information", question);
  }
  return 0;
}

int status_question(const char *question, char **answer, const char **errmsg)
{
  const or_options_t *options = get_options();
  auto flag = [answer](bool on) { *answer = zub_strdup(on ? "1" : "0"); };
  if (!strcmp(question, "status/circuit-established")) {
    flag(have_completed_a_circuit());
  } else if (!strcmp(question, "status/enough-dir-info")) {
    flag(router_have_minimum_dir_info());
  } else if (!strcmp(question, "status/good-server-descriptor") ||
             !strcmp(question, "status/accepted-server-descriptor")) {
    flag(control_hooks()->directories_have_accepted_server_descriptor());
  } else if (!strcmp(question, "status/reachability-succeeded/or")) {
    flag(check_whether_orport_reachable(options));
  } else if (!strcmp(question, "status/reachability-succeeded/dir")) {
    flag(check_whether_dirport_reachable(options));
  } else if (!strcmp(question, "status/reachability-succeeded")) {
    zub_asprintf(answer, "OR=%d DIR=%d", check_whether_orport_reachable(options) ? 1 : 0,
                 check_whether_dirport_reachable(options) ? 1 : 0);
  } else if (!strcmp(question, "status/bootstrap-phase")) {
    *answer = zub_strdup(control_event_bootstrap_last_message());
  } else if (!strcmpstart(question, "status/version/")) {
    return status_version(question, answer);
  } else if (!strcmp(question, "status/clients-seen")) {
    const auto none = [](time_t) -> char * { return nullptr; };
    if (!(*answer = control_hooks()->geoip_get_bridge_stats_controller.get_or(none)(time(nullptr)))) {
      *errmsg = "No bridge-client stats available";
      return -1;
    }
  } else if (!strcmp(question, "status/fresh-relay-descs")) {
    return fresh_relay_descs(answer, errmsg);
  }
  return 0;
}

}  // namespace

int getinfo_helper_events(control_connection_t *, const char *question, char **answer,
                          const char **errmsg)
{
  if (!strcmp(question, "circuit-status"))
    *answer = circuit_status_list();
  else if (!strcmp(question, "stream-status"))
    *answer = stream_status_list();
  else if (!strcmp(question, "orconn-status"))
    *answer = orconn_status_list();
  else if (!strcmpstart(question, "address-mappings/"))
    *answer = address_mappings(question + strlen("address-mappings/"));
  else if (!strcmpstart(question, "status/"))
    return status_question(question, answer, errmsg);
  return 0;
}
