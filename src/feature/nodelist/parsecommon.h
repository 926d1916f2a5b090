#pragma once
// The one tokenizer of every directory document: splits a text into keyword
// items (arguments and an optional armoured object) by a grammar table, then
// checks counts, positions and annotations per table row. It keeps no state
// between calls; tokens live in the caller's arena, keys until token_clear.

#include <climits>
#include <cstddef>

struct crypto_pk_t;
struct memarea_t;
struct smartlist_t;

// Every keyword of every document kind, in one numbering shared by all
// grammar tables. The values are fixed: tables and stored tokens rely on them.
enum directory_keyword : int {
  K_ACCEPT = 0,
  K_ACCEPT6,
  K_DIRECTORY_SIGNATURE,
  K_RECOMMENDED_SOFTWARE,
  K_REJECT,
  K_REJECT6,
  K_ROUTER,
  K_SIGNED_DIRECTORY,
  K_SIGNING_KEY,
  K_ONION_KEY,
  K_ONION_KEY_NTOR,
  K_ROUTER_SIGNATURE,
  K_PUBLISHED,
  K_RUNNING_ROUTERS,
  K_ROUTER_STATUS,
  K_PLATFORM,
  K_PROTO,
  K_OPT,
  K_BANDWIDTH,
  K_CONTACT,
  K_NETWORK_STATUS,
  K_UPTIME,
  K_DIR_SIGNING_KEY,
  K_FAMILY,
  K_FINGERPRINT,
  K_HIBERNATING,
  K_READ_HISTORY,
  K_WRITE_HISTORY,
  K_NETWORK_STATUS_VERSION,
  K_DIR_SOURCE,
  K_DIR_OPTIONS,
  K_CLIENT_VERSIONS,
  K_SERVER_VERSIONS,
  K_RECOMMENDED_CLIENT_PROTOCOLS,
  K_RECOMMENDED_RELAY_PROTOCOLS,
  K_REQUIRED_CLIENT_PROTOCOLS,
  K_REQUIRED_RELAY_PROTOCOLS,
  K_OR_ADDRESS,
  K_ID,
  K_P,
  K_P6,
  K_R,
  K_A,
  K_S,
  K_V,
  K_W,
  K_M,
  K_EXTRA_INFO,
  K_EXTRA_INFO_DIGEST,
  K_CACHES_EXTRA_INFO,
  K_HIDDEN_SERVICE_DIR,
  K_ALLOW_SINGLE_HOP_EXITS,
  K_IPV6_POLICY,
  K_ROUTER_SIG_ED25519,
  K_IDENTITY_ED25519,
  K_MASTER_KEY_ED25519,
  K_ONION_KEY_CROSSCERT,
  K_NTOR_ONION_KEY_CROSSCERT,
  K_DIRREQ_END,
  K_DIRREQ_V2_IPS,
  K_DIRREQ_V3_IPS,
  K_DIRREQ_V2_REQS,
  K_DIRREQ_V3_REQS,
  K_DIRREQ_V2_SHARE,
  K_DIRREQ_V3_SHARE,
  K_DIRREQ_V2_RESP,
  K_DIRREQ_V3_RESP,
  K_DIRREQ_V2_DIR,
  K_DIRREQ_V3_DIR,
  K_DIRREQ_V2_TUN,
  K_DIRREQ_V3_TUN,
  K_ENTRY_END,
  K_ENTRY_IPS,
  K_CELL_END,
  K_CELL_PROCESSED,
  K_CELL_QUEUED,
  K_CELL_TIME,
  K_CELL_CIRCS,
  K_EXIT_END,
  K_EXIT_WRITTEN,
  K_EXIT_READ,
  K_EXIT_OPENED,
  K_DIR_KEY_CERTIFICATE_VERSION,
  K_DIR_IDENTITY_KEY,
  K_DIR_KEY_PUBLISHED,
  K_DIR_KEY_EXPIRES,
  K_DIR_KEY_CERTIFICATION,
  K_DIR_KEY_CROSSCERT,
  K_DIR_ADDRESS,
  K_DIR_TUNNELLED,
  K_VOTE_STATUS,
  K_VALID_AFTER,
  K_FRESH_UNTIL,
  K_VALID_UNTIL,
  K_VOTING_DELAY,
  K_KNOWN_FLAGS,
  K_PARAMS,
  K_BW_WEIGHTS,
  K_VOTE_DIGEST,
  K_CONSENSUS_DIGEST,
  K_ADDITIONAL_DIGEST,
  K_ADDITIONAL_SIGNATURE,
  K_CONSENSUS_METHODS,
  K_CONSENSUS_METHOD,
  K_LEGACY_DIR_KEY,
  K_DIRECTORY_FOOTER,
  K_SIGNING_CERT_ED,
  K_SR_FLAG,
  K_COMMIT,
  K_PREVIOUS_SRV,
  K_CURRENT_SRV,
  K_PACKAGE,

  A_PURPOSE,
  A_LAST_LISTED,
  A_UNKNOWN_,

  R_RENDEZVOUS_SERVICE_DESCRIPTOR,
  R_VERSION,
  R_PERMANENT_KEY,
  R_SECRET_ID_PART,
  R_PUBLICATION_TIME,
  R_PROTOCOL_VERSIONS,
  R_INTRODUCTION_POINTS,
  R_SIGNATURE,

  R_HS_DESCRIPTOR,
  R3_DESC_LIFETIME,
  R3_DESC_SIGNING_CERT,
  R3_REVISION_COUNTER,
  R3_SUPERENCRYPTED,
  R3_SIGNATURE,
  R3_CREATE2_FORMATS,
  R3_INTRO_AUTH_REQUIRED,
  R3_SINGLE_ONION_SERVICE,
  R3_INTRODUCTION_POINT,
  R3_INTRO_ONION_KEY,
  R3_INTRO_AUTH_KEY,
  R3_INTRO_ENC_KEY,
  R3_INTRO_ENC_KEY_CERT,
  R3_INTRO_LEGACY_KEY,
  R3_INTRO_LEGACY_KEY_CERT,
  R3_DESC_AUTH_TYPE,
  R3_DESC_AUTH_KEY,
  R3_DESC_AUTH_CLIENT,
  R3_ENCRYPTED,

  R_IPO_IDENTIFIER,
  R_IPO_IP_ADDRESS,
  R_IPO_ONION_PORT,
  R_IPO_ONION_KEY,
  R_IPO_SERVICE_KEY,

  C_CLIENT_NAME,
  C_DESCRIPTOR_COOKIE,
  C_CLIENT_KEY,

  ERR_,
  EOF_,
  NIL_,
};

static_assert(K_PACKAGE == 111 && A_PURPOSE == 112 && A_UNKNOWN_ == 114);
static_assert(R_RENDEZVOUS_SERVICE_DESCRIPTOR == 115 && R_SIGNATURE == 122);
static_assert(R_HS_DESCRIPTOR == 123 && R3_ENCRYPTED == 142);
static_assert(R_IPO_IDENTIFIER == 143 && C_CLIENT_NAME == 148 && C_CLIENT_KEY == 150);
static_assert(ERR_ == 151 && EOF_ == 152 && NIL_ == 153);

// What a rule demands of the object after a keyword line.
enum obj_syntax : int {
  NO_OBJ = 0,          // no object and no key
  NEED_OBJ = 1,        // a decoded object body
  NEED_SKEY_1024 = 2,  // a 1024-bit RSA private key
  NEED_KEY_1024 = 3,   // a 1024-bit RSA public key
  NEED_KEY = 4,        // an RSA public key of any size
  OBJ_OK = 5,          // anything or nothing
};

// Position bits of a rule.
#define RULE_AT_START 1
#define RULE_AT_END 2

// Stands for "no limit" in the argument and count bounds of a rule.
constexpr int TOKEN_NO_LIMIT = INT_MAX;

// One row of a grammar table. Rows are matched in table order; a table ends
// with a row whose text is null and whose keyword is NIL_ (TOKEN_RULE_END).
struct token_rule_t {
  const char *t;
  directory_keyword v;
  int min_args;
  int max_args;
  int concat_args;  // the whole rest of the line is one argument
  obj_syntax os;
  int min_cnt;
  int max_cnt;
  int pos;
  int is_annotation;
};

constexpr token_rule_t TOKEN_RULE_END = {nullptr, NIL_, 0, 0, 0, NO_OBJ, 0, 0, 0, 0};

// One item of a tokenized document. Everything but `key` lives in the arena.
struct directory_token_t {
  directory_keyword tp;  // ERR_ for a failed item
  int n_args : 30;
  char **args;           // n_args NUL-terminated texts
  char *object_type;     // text between "-----BEGIN " and "-----", or null
  size_t object_size;
  char *object_body;     // decoded bytes; null when absent or a key
  crypto_pk_t *key;      // owned: freed by token_clear
  char *error;           // message of an ERR_ item
  // With TOKENIZE_KEEP_KEY_DER, an "RSA PUBLIC KEY" object in the plain DER
  // form stays DER bytes (in the arena) with its modulus size, and `key` is
  // null; the object rules treat it as the public key it is.
  const char *key_der;
  size_t key_der_len;
  int key_der_bits;
};

// Lines, begin lines and object bodies longer than this are refused.
#define MAX_LINE_LENGTH (128 * 1024)
#define MAX_UNPARSED_OBJECT_SIZE (128 * 1024)
#define MAX_ARGS 512

#define TOKENIZE_ANNOTATIONS_OK 1
#define TOKENIZE_NO_CHECK 2
#define TOKENIZE_NO_NEW_ANNOTATIONS 4
// For a caller that stores RSA public keys as DER anyway: skips making key
// objects out of them (see key_der).
#define TOKENIZE_KEEP_KEY_DER 8

// Tokenizes [start, end) (to the NUL when end is null) into `out`, which may
// already hold tokens, then runs the table's checks. 0 on success, -1 on
// failure (logged); the good tokens appended stay in `out` either way, and
// the caller runs token_clear on each before freeing the arena.
[[nodiscard]] int tokenize_string(memarea_t *area, const char *start, const char *end,
                                  smartlist_t *out, const token_rule_t *table, int flags);

// Reads one item at *s (never past eol, the end of the text) and moves *s
// past it. Never null: a failure is an ERR_ item with its message.
[[nodiscard]] directory_token_t *get_next_token(memarea_t *area, const char **s,
                                                const char *eol, const token_rule_t *table);

// Splits [s, eol) into tok's arguments. Their number, or -1 (arguments left
// unset) when there are more than MAX_ARGS.
int get_token_arguments(memarea_t *area, directory_token_t *tok, const char *s, const char *eol);

// Frees the token's key; for token_clear only.
void token_free_key_(directory_token_t *tok);

// Frees the token's key, if any. Inline: a parse clears every token it
// read, and most hold no key.
inline void token_clear(directory_token_t *tok)
{
  if (tok->key)
    token_free_key_(tok);
}

// 1 when the RSA public key a token kept as DER has the public exponent
// the daemon accepts (65537), else 0.
int token_key_der_exponent_ok(const directory_token_t *tok);

// The first token with keyword `keyword`. Only for keywords whose rule has a
// minimum count of at least 1: a miss is an internal error and fatal.
directory_token_t *find_by_keyword_(smartlist_t *s, directory_keyword keyword,
                                    const char *keyword_str);
#define find_by_keyword(s, keyword) find_by_keyword_((s), (keyword), #keyword)
// The first token with that keyword, or null.
directory_token_t *find_opt_by_keyword(const smartlist_t *s, directory_keyword keyword);
// A new list (the caller frees the list, not the tokens) of every token with
// that keyword in order, or null when there is none.
[[nodiscard]] smartlist_t *find_all_by_keyword(const smartlist_t *s, directory_keyword keyword);
