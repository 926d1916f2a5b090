// The grammar of server descriptors; the single-line policy reader uses it
// too, so a policy line means the same there as inside a descriptor.

#include "feature/nodelist/routerparse.h"

#include "feature/nodelist/parsecommon.h"

#define T(s, v, mina, maxa, cat, os, minc, maxc, pos, ann) \
  token_rule_t{s, v, mina, maxa, cat, os, minc, maxc, pos, ann}
#define MANY TOKEN_NO_LIMIT

const token_rule_t routerdesc_token_table[] = {
    T("reject", K_REJECT, 0, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("accept", K_ACCEPT, 0, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("reject6", K_REJECT6, 0, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("accept6", K_ACCEPT6, 0, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("router", K_ROUTER, 5, MANY, 0, NO_OBJ, 1, 1, RULE_AT_START, 0),
    T("ipv6-policy", K_IPV6_POLICY, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("signing-key", K_SIGNING_KEY, 0, 0, 0, NEED_KEY_1024, 1, 1, 0, 0),
    T("onion-key", K_ONION_KEY, 0, 0, 0, NEED_KEY_1024, 1, 1, 0, 0),
    T("ntor-onion-key", K_ONION_KEY_NTOR, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("router-signature", K_ROUTER_SIGNATURE, 0, 0, 0, NEED_OBJ, 1, 1, RULE_AT_END, 0),
    T("published", K_PUBLISHED, 1, 1, 1, NO_OBJ, 1, 1, 0, 0),
    T("uptime", K_UPTIME, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("fingerprint", K_FINGERPRINT, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("hibernating", K_HIBERNATING, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("platform", K_PLATFORM, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("proto", K_PROTO, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("contact", K_CONTACT, 1, 1, 1, NO_OBJ, 0, 1, 0, 0),
    T("read-history", K_READ_HISTORY, 0, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("write-history", K_WRITE_HISTORY, 0, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("extra-info-digest", K_EXTRA_INFO_DIGEST, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("hidden-service-dir", K_HIDDEN_SERVICE_DIR, 0, 0, 0, NO_OBJ, 0, 1, 0, 0),
    T("identity-ed25519", K_IDENTITY_ED25519, 0, 0, 0, NEED_OBJ, 0, 1, 0, 0),
    T("master-key-ed25519", K_MASTER_KEY_ED25519, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("router-sig-ed25519", K_ROUTER_SIG_ED25519, 1, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("onion-key-crosscert", K_ONION_KEY_CROSSCERT, 0, 0, 0, NEED_OBJ, 0, 1, 0, 0),
    T("ntor-onion-key-crosscert", K_NTOR_ONION_KEY_CROSSCERT, 1, 1, 0, NEED_OBJ, 0, 1, 0, 0),
    T("allow-single-hop-exits", K_ALLOW_SINGLE_HOP_EXITS, 0, 0, 0, NO_OBJ, 0, 1, 0, 0),
    T("family", K_FAMILY, 0, MANY, 0, NO_OBJ, 0, 1, 0, 0),
    T("caches-extra-info", K_CACHES_EXTRA_INFO, 0, 0, 0, NO_OBJ, 0, 1, 0, 0),
    T("or-address", K_OR_ADDRESS, 1, MANY, 0, NO_OBJ, 0, MANY, 0, 0),
    T("opt", K_OPT, 1, 1, 1, OBJ_OK, 0, MANY, 0, 0),
    T("bandwidth", K_BANDWIDTH, 3, MANY, 0, NO_OBJ, 1, 1, 0, 0),
    T("@purpose", A_PURPOSE, 1, MANY, 0, NO_OBJ, 0, 1, 0, 1),
    T("tunnelled-dir-server", K_DIR_TUNNELLED, 0, 0, 0, NO_OBJ, 0, 1, 0, 0),
    TOKEN_RULE_END,
};
