#include "feature/nodelist/parsecommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/memarea/memarea.h"
#include "support/log_capture.h"

using namespace std::string_literals;

namespace {

// One row of every argument, count, object and position rule.
const token_rule_t test_table[] = {
    {"start", K_ROUTER, 0, TOKEN_NO_LIMIT, 0, NO_OBJ, 1, 1, RULE_AT_START, 0},
    {"one-arg", K_PUBLISHED, 1, 1, 0, NO_OBJ, 0, 1, 0, 0},
    {"whole", K_CONTACT, 1, 1, 1, NO_OBJ, 0, 1, 0, 0},
    {"many", K_FAMILY, 0, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"two-three", K_BANDWIDTH, 2, 3, 0, NO_OBJ, 0, 1, 0, 0},
    {"obj", K_DIR_KEY_CROSSCERT, 0, 0, 0, NEED_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"anyobj", K_M, 0, TOKEN_NO_LIMIT, 0, OBJ_OK, 0, TOKEN_NO_LIMIT, 0, 0},
    {"key", K_ONION_KEY, 0, 0, 0, NEED_KEY_1024, 0, TOKEN_NO_LIMIT, 0, 0},
    {"anykey", K_DIR_SIGNING_KEY, 0, 0, 0, NEED_KEY, 0, TOKEN_NO_LIMIT, 0, 0},
    {"skey", K_SIGNING_KEY, 0, 0, 0, NEED_SKEY_1024, 0, TOKEN_NO_LIMIT, 0, 0},
    {"@purpose", A_PURPOSE, 1, 1, 1, NO_OBJ, 0, 1, 0, 1},
    {"end", K_ROUTER_SIGNATURE, 0, 0, 0, NO_OBJ, 1, 1, RULE_AT_END, 0},
    TOKEN_RULE_END,
};

std::string pem_of(crypto_pk_t *k, bool priv)
{
  char *s = nullptr;
  size_t len = 0;
  int r = priv ? crypto_pk_write_private_key_to_string(k, &s, &len)
               : crypto_pk_write_public_key_to_string(k, &s, &len);
  EXPECT_EQ(r, 0);
  std::string out = s;
  zub_free(s);
  return out;
}

class Tokenizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    crypto_pk_t *k1024 = crypto_pk_new(), *k2048 = crypto_pk_new();
    ASSERT_EQ(crypto_pk_generate_key_with_bits(k1024, 1024), 0);
    ASSERT_EQ(crypto_pk_generate_key_with_bits(k2048, 2048), 0);
    pub1024_ = pem_of(k1024, false);
    priv1024_ = pem_of(k1024, true);
    pub2048_ = pem_of(k2048, false);
    crypto_pk_free(k1024);
    crypto_pk_free(k2048);
  }
  void SetUp() override
  {
    area_ = memarea_new();
    toks_ = smartlist_new();
  }
  void TearDown() override
  {
    clear();
    smartlist_free(toks_);
    memarea_drop_all(area_);
  }
  void clear()
  {
    SMARTLIST_FOREACH(toks_, directory_token_t *, t, token_clear(t));
    smartlist_clear(toks_);
  }
  // Tokenizes a copy of `text` held in a heap block of exactly its size, so
  // that any read past the end is caught by AddressSanitizer.
  int tokenize_exact(const std::string &text, int flags)
  {
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    memcpy(buf.get(), text.data(), text.size());
    return tokenize_string(area_, buf.get(), buf.get() + text.size(), toks_, test_table, flags);
  }
  // One item read by get_next_token from an exact-size copy.
  directory_token_t *one(const std::string &text, size_t *consumed = nullptr)
  {
    copies_.emplace_back(new char[text.size() ? text.size() : 1]);
    char *buf = copies_.back().get();
    memcpy(buf, text.data(), text.size());
    const char *s = buf;
    directory_token_t *t = get_next_token(area_, &s, buf + text.size(), test_table);
    smartlist_add(toks_, t);
    if (consumed)
      *consumed = size_t(s - buf);
    return t;
  }

  // Tokenizes `doc` whole and item by item, each from an exact-size copy,
  // and expects the same items (and the same outcome) both ways.
  void expect_whole_as_items(const std::string &doc, const std::string &what);

  static inline std::string pub1024_, priv1024_, pub2048_;
  memarea_t *area_ = nullptr;
  smartlist_t *toks_ = nullptr;
  std::vector<std::unique_ptr<char[]>> copies_;
};

std::string args_of(const directory_token_t *t)
{
  std::string out;
  for (int i = 0; i < t->n_args; ++i)
    out += std::string(i ? "|" : "") + t->args[i];
  return out;
}

void Tokenizer::expect_whole_as_items(const std::string &doc, const std::string &what)
{
  clear();
  memarea_clear(area_);
  copies_.clear();
  const int r = tokenize_exact(doc, TOKENIZE_NO_CHECK);
  std::vector<const directory_token_t *> whole;
  for (int i = 0; i < smartlist_len(toks_); ++i)
    whole.push_back(static_cast<const directory_token_t *>(smartlist_get(toks_, i)));

  copies_.emplace_back(new char[doc.size() ? doc.size() : 1]);
  char *buf = copies_.back().get();
  memcpy(buf, doc.data(), doc.size());
  const char *s = buf, *end = buf + doc.size();
  size_t n = 0;
  bool failed = false;
  while (s < end) {
    directory_token_t *t = get_next_token(area_, &s, end, test_table);
    smartlist_add(toks_, t);
    if (t->tp == ERR_) {
      failed = true;
      break;
    }
    ASSERT_LT(n, whole.size()) << what;
    const directory_token_t *w = whole[n++];
    ASSERT_EQ(w->tp, t->tp) << what << " item " << n;
    ASSERT_EQ(args_of(w), args_of(t)) << what << " item " << n;
    ASSERT_EQ(w->object_type ? std::string(w->object_type) : "",
              t->object_type ? std::string(t->object_type) : "");
    ASSERT_EQ(std::string(w->object_body ? w->object_body : "", w->object_size),
              std::string(t->object_body ? t->object_body : "", t->object_size));
  }
  EXPECT_EQ(r, failed ? -1 : 0) << what;
  EXPECT_EQ(n, whole.size()) << what;
}

TEST_F(Tokenizer, ItemTable)
{
  const std::string many512 = [] {
    std::string s = "many";
    for (int i = 0; i < 512; ++i)
      s += " a";
    return s + "\n";
  }();
  const std::string long_ok = "many " + std::string(131072 - 5, 'x');
  const std::string obj = "obj\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n";
  const std::string big_body(131073, 'A');
  const std::string long_begin = "-----BEGIN " + std::string(131072 - 15, 'T') + "-----";
  const std::string long_end = "-----END " + std::string(131072 - 15, 'T') + "-----";
  const struct {
    std::string text;
    directory_keyword tp;
    const char *args;   // joined by "|"
    const char *error;  // for ERR_
  } cases[] = {
      {"opt one-arg x\n", K_PUBLISHED, "x", nullptr},
      {"opt \t one-arg x\n", K_PUBLISHED, "x", nullptr},
      {"opt\n", K_OPT, "", nullptr},
      {"opt bogus 1 2\n", K_OPT, "bogus 1 2", nullptr},
      {"options 1\n", K_OPT, "options 1", nullptr},
      {"unknown a  b \n", K_OPT, "unknown a  b ", nullptr},
      {"@foo bar\n", A_UNKNOWN_, "@foo bar", nullptr},
      {"@purpose general\n", A_PURPOSE, "general", nullptr},
      {"whole\n", K_CONTACT, "", nullptr},
      {"whole  a  b  \n", K_CONTACT, "a  b  ", nullptr},
      {"many a\tb\r c # a comment\n", K_FAMILY, "a|b|c", nullptr},
      {"many\n", K_FAMILY, "", nullptr},
      {"START x\n", K_OPT, "START x", nullptr},
      {"starting x\n", K_OPT, "starting x", nullptr},
      {many512, K_FAMILY, nullptr, nullptr},
      {many512.substr(0, many512.size() - 1) + " a\n", ERR_, nullptr,
       "Far too many arguments to many"},
      {long_ok, K_FAMILY, nullptr, nullptr},
      {long_ok + "x", ERR_, nullptr, "Line far too long"},
      {"one-arg\n", ERR_, nullptr, "Too few arguments to one-arg"},
      {"one-arg a b\n", ERR_, nullptr, "Too many arguments to one-arg"},
      {"two-three a b c d\n", ERR_, nullptr, "Too many arguments to two-three"},
      {"   \n # only a comment\n", ERR_, nullptr, "Unexpected EOF"},
      {obj, K_DIR_KEY_CROSSCERT, "", nullptr},
      {"obj\n\n# between\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----", K_DIR_KEY_CROSSCERT, "",
       nullptr},
      {"obj\n-----BEGIN -----\nAAEC\n-----END -----\n", ERR_, nullptr,
       "Malformed object: bad begin line"},
      {"obj\n-----BEGIN FOO----\nAAEC\n-----END FOO-----\n", ERR_, nullptr,
       "Malformed object: bad begin line"},
      {"obj\n" + long_begin + "\nAAEC\n" + long_end + "\n", ERR_, nullptr,
       "Malformed object: bad begin line"},
      {"obj\n-----BEGIN FOO-----\nAAEC\n-----END BAR-----\n", ERR_, nullptr,
       "Malformed object: mismatched end tag FOO"},
      {"obj\n-----BEGIN FOO-----\nAAEC\n-----END FOOD-----\n", ERR_, nullptr,
       "Malformed object: mismatched end tag FOO"},
      {"obj\n-----BEGIN FOO-----\nAAEC\n-----END FOO----", ERR_, nullptr,
       "Malformed object: mismatched end tag FOO"},
      {"obj\n-----BEGIN FOO-----\nAAEC\n", ERR_, nullptr,
       "Malformed object: missing object end line"},
      {"obj\n-----BEGIN FOO-----\nA*EC\n-----END FOO-----\n", ERR_, nullptr,
       "Malformed object: bad base64-encoded data"},
      {"obj\n-----BEGIN FOO-----\n" + big_body + "\n-----END FOO-----\n", ERR_, nullptr,
       "Couldn't parse object: missing footer or object much too big."},
      // A begin line without its newline is no object.
      {"obj\n-----BEGIN FOO-----", ERR_, nullptr, "Missing object for obj"},
      {"obj\n", ERR_, nullptr, "Missing object for obj"},
      {"obj\n" + pub1024_, ERR_, nullptr, "Missing object for obj"},
      {"one-arg x\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n", ERR_, nullptr,
       "Unexpected object for one-arg"},
      {"one-arg x\n" + pub1024_, ERR_, nullptr, "Unexpected public key for one-arg"},
      {"key\n" + pub1024_, K_ONION_KEY, "", nullptr},
      {"key\n" + pub2048_, ERR_, nullptr, "Wrong size on key for key: 2048 bits"},
      {"key\n", ERR_, nullptr, "Missing public key for key"},
      {"key\n" + priv1024_, ERR_, nullptr, "Private key given for key, which wants a public key"},
      {"anykey\n" + pub2048_, K_DIR_SIGNING_KEY, "", nullptr},
      {"anykey\n" + obj.substr(4), ERR_, nullptr, "Missing public key for anykey"},
      {"anykey\n" + priv1024_, ERR_, nullptr,
       "Private key given for anykey, which wants a public key"},
      {"skey\n" + priv1024_, K_SIGNING_KEY, "", nullptr},
      {"skey\n" + pub1024_, ERR_, nullptr, "Public key given for skey, which wants a private key"},
      {"anykey\n-----BEGIN RSA PUBLIC KEY-----\nAAEC\n-----END RSA PUBLIC KEY-----\n", ERR_,
       nullptr, "Couldn't parse public key."},
      {"skey\n-----BEGIN RSA PRIVATE KEY-----\nAAEC\n-----END RSA PRIVATE KEY-----\n", ERR_,
       nullptr, "Couldn't parse private key."},
      {"anyobj\n" + priv1024_, K_M, "", nullptr},
      {"bogus\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n", K_OPT, "bogus", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    directory_token_t *t = one(c.text);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tp, c.tp);
    if (c.error) {
      ASSERT_NE(t->error, nullptr);
      EXPECT_STREQ(t->error, c.error);
      EXPECT_EQ(t->key, nullptr);
    } else {
      EXPECT_EQ(t->error, nullptr);
    }
    if (c.args) {
      EXPECT_EQ(args_of(t), c.args);
    }
  }
}

TEST_F(Tokenizer, ObjectsAndCounts)
{
  size_t used = 0;
  directory_token_t *t = one("obj  \n-----BEGIN FOO BAR-----\nAA\nEC\n-----END FOO BAR-----\nnext", &used);
  ASSERT_EQ(t->tp, K_DIR_KEY_CROSSCERT);
  EXPECT_STREQ(t->object_type, "FOO BAR");
  ASSERT_EQ(t->object_size, 3u);
  EXPECT_EQ(0, memcmp(t->object_body, "\x00\x01\x02", 3));
  EXPECT_EQ(t->n_args, 0);
  // The cursor stands at the end line's newline.
  EXPECT_EQ(used, strlen("obj  \n-----BEGIN FOO BAR-----\nAA\nEC\n-----END FOO BAR-----"));

  t = one("many " + std::string(512, 'x') + "\n");
  EXPECT_EQ(t->n_args, 1);
  std::string many = "many";
  for (int i = 0; i < 512; ++i)
    many += " z";
  t = one(many);
  EXPECT_EQ(t->n_args, 512);

  t = one("key\n" + pub1024_);
  ASSERT_NE(t->key, nullptr);
  EXPECT_EQ(crypto_pk_num_bits(t->key), 1024);
  EXPECT_EQ(t->object_body, nullptr);
  EXPECT_STREQ(t->object_type, "RSA PUBLIC KEY");
}

TEST_F(Tokenizer, DocumentChecks)
{
  const struct {
    std::string text;
    int flags;
    int rc;
    const char *warning;
  } cases[] = {
      {"start\nend\n", 0, 0, nullptr},
      {"start a b\nmany\nmany\nunknown\n@foo\nend", TOKENIZE_ANNOTATIONS_OK, -1,
       "parse error: Annotations mixed with keywords"},
      {"start\nend\n\n# trailing comment\n\n", 0, 0, nullptr},
      {"", TOKENIZE_ANNOTATIONS_OK, -1, "parse error: item contains only annotations"},
      {"@purpose x\n@foo\n", TOKENIZE_ANNOTATIONS_OK, -1,
       "parse error: item contains only annotations"},
      {"", 0, -1, "Parse error: missing start element."},
      {"@purpose x\n@other\nstart\nend\n", TOKENIZE_ANNOTATIONS_OK, 0, nullptr},
      {"start\n@purpose x\nend\n", TOKENIZE_ANNOTATIONS_OK, -1,
       "parse error: Annotations mixed with keywords"},
      {"@purpose x\nstart\nend\n", 0, -1, "parse error: no annotations allowed."},
      {"@purpose x\nstart\nend\n", TOKENIZE_ANNOTATIONS_OK | TOKENIZE_NO_NEW_ANNOTATIONS, -1,
       "parse error: Unexpected annotations."},
      {"one-arg x\nstart\nend\n", 0, -1, "Parse error: first item is not start."},
      {"start\nend\none-arg x\n", 0, -1, "Parse error: last item is not end."},
      {"start\nstart\nend\n", 0, -1, "Parse error: too many start elements."},
      {"start\none-arg a\none-arg b\nend\n", 0, -1, "Parse error: too many one-arg elements."},
      {"start\n", 0, -1, "Parse error: missing end element."},
      {"start\none-arg\nend\n", 0, -1, "parse error: Too few arguments to one-arg"},
      {"one-arg x\n", TOKENIZE_NO_CHECK, 0, nullptr},
      {std::string("start\n\0end\n", 11), 0, -1, "parse error: internal NUL character."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    EXPECT_EQ(tokenize_exact(c.text, c.flags), c.rc);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }
    clear();
  }
}

TEST_F(Tokenizer, AppendsToEarlierTokens)
{
  // Annotations read first, the document after: the counts and the
  // annotation rules cover the whole list.
  ASSERT_EQ(tokenize_exact("@purpose bridge\n", TOKENIZE_NO_CHECK), 0);
  ASSERT_EQ(tokenize_exact("start\nend\n", TOKENIZE_ANNOTATIONS_OK | TOKENIZE_NO_NEW_ANNOTATIONS),
            0);
  ASSERT_EQ(smartlist_len(toks_), 3);
  LogCapture logs;
  EXPECT_EQ(tokenize_exact("start\nend\n", TOKENIZE_ANNOTATIONS_OK), -1);
  EXPECT_TRUE(logs.contains("Parse error: too many start elements."));
}

TEST_F(Tokenizer, FailureKeepsGoodTokens)
{
  // The keys read before the failure stay with their tokens until cleared;
  // LeakSanitizer checks that clearing frees them.
  LogCapture logs;
  EXPECT_EQ(tokenize_exact("start\nanykey\n" + pub1024_ + "skey\n" + priv1024_ + "one-arg\nend\n", 0),
            -1);
  ASSERT_EQ(smartlist_len(toks_), 3);
  EXPECT_NE(static_cast<directory_token_t *>(smartlist_get(toks_, 1))->key, nullptr);
  EXPECT_NE(static_cast<directory_token_t *>(smartlist_get(toks_, 2))->key, nullptr);
  EXPECT_TRUE(logs.contains("parse error: Too few arguments to one-arg"));
}

TEST_F(Tokenizer, NeverReadsPastTheEnd)
{
  // Every prefix of a document that uses each kind of line and object,
  // each in a buffer of exactly its size.
  const std::string doc = "@purpose general\nstart a b # c\nopt one-arg x\nwhole rest of line \n"
                          "many 1 2 3\nunknown line\n\n# comment\nobj\n-----BEGIN FOO-----\nAAEC\n"
                          "-----END FOO-----\nkey\n" +
                          pub1024_ + "anyobj\n-----BEGIN X-----\n-----END X-----\nend";
  const int saved_min = log_global_min_severity_;
  log_global_min_severity_ = LOG_ERR;  // the failing prefixes warn by the hundred
  for (size_t n = 0; n <= doc.size(); ++n) {
    (void)tokenize_exact(doc.substr(0, n), TOKENIZE_NO_CHECK);
    (void)tokenize_exact(doc.substr(0, n), TOKENIZE_ANNOTATIONS_OK);
    clear();
  }
  log_global_min_severity_ = saved_min;
  ASSERT_EQ(tokenize_exact(doc, TOKENIZE_ANNOTATIONS_OK), 0);
  EXPECT_EQ(smartlist_len(toks_), 10);
}

// The argument split as described, one byte at a time, for comparison with
// the block-wise splitter; -1 entries mean "more than 512 arguments".
std::vector<std::string> model_split(const std::string &text)
{
  const std::string t = text.substr(0, text.find('\0'));  // the copy ends at a NUL
  auto ends_word = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' || c == '\0';
  };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size()) {
    if (out.size() == 512)
      return {"-1"};
    size_t e = i;
    while (e < t.size() && !ends_word(t[e]))
      ++e;
    out.push_back(t.substr(i, e - i));
    if (e >= t.size())
      break;
    i = e + 1;
    for (;;) {
      if (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) {
        ++i;
      } else if (i < t.size() && t[i] == '#') {
        while (i < t.size() && t[i] != '\n')
          ++i;
      } else {
        break;
      }
    }
  }
  return out;
}

TEST_F(Tokenizer, ArgumentSplitMatchesBytewiseModel)
{
  // Lines across the 16- and 64-byte block edges, heavy in blanks, '#',
  // newlines and NULs, each in a buffer of exactly its size.
  std::mt19937 rng(20261227);
  const std::string alphabets[] = {"ab  ", "a \t\r#", "abcdefgh #", "a\n #\t", "ab \0#"s,
                                   "x"};
  std::vector<std::string> lines = {"", " ", "#", "a#b", "a #b c", "#a b", " a", "a\nb c",
                                    std::string(600, 'a'), "a" + std::string(100, ' ') + "#"};
  for (int n : {511, 512, 513, 700}) {
    std::string many;
    for (int i = 0; i < n; ++i)
      many += "w ";
    lines.push_back(many);
  }
  for (int i = 0; i < 20000; ++i) {
    const std::string &abc = alphabets[rng() % std::size(alphabets)];
    const size_t len = rng() % 200;
    std::string line;
    for (size_t k = 0; k < len; ++k)
      line += abc[rng() % abc.size()];
    lines.push_back(line);
  }
  for (const std::string &line : lines) {
    std::unique_ptr<char[]> buf(new char[line.size() ? line.size() : 1]);
    memcpy(buf.get(), line.data(), line.size());
    directory_token_t tok{};
    const int n = get_token_arguments(area_, &tok, buf.get(), buf.get() + line.size());
    std::vector<std::string> got;
    if (n < 0)
      got = {"-1"};
    for (int k = 0; k < n; ++k)
      got.push_back(tok.args[k]);
    ASSERT_EQ(got, model_split(line)) << '"' << line << '"';
    if (n >= 0) {
      ASSERT_EQ(tok.n_args, n);
    }
    memarea_clear(area_);
  }
}

// DER bytes of a key, and the PEM block of any DER bytes.
std::string der_of(crypto_pk_t *k)
{
  char buf[1024];
  const int n = crypto_pk_asn1_encode(k, buf, sizeof(buf));
  EXPECT_GT(n, 0);
  return std::string(buf, size_t(n));
}

std::string pem_block(const std::string &der)
{
  std::string b64(base64_encode_size(der.size(), BASE64_ENCODE_MULTILINE) + 1, '\0');
  const int n = base64_encode(b64.data(), b64.size(), der.data(), der.size(),
                              BASE64_ENCODE_MULTILINE);
  EXPECT_GT(n, 0);
  b64.resize(size_t(n));
  return "-----BEGIN RSA PUBLIC KEY-----\n" + b64 + "-----END RSA PUBLIC KEY-----\n";
}

// Keeping public keys as DER must not change what a document means: every
// variant of a key block gives the same item or failure both ways, and a
// key kept as DER is the library's key byte for byte. Blocks the kept form
// does not cover (other encodings of the same key) go to the library.
TEST_F(Tokenizer, KeptKeyDerMatchesTheLibrary)
{
  crypto_pk_t *k = crypto_pk_new();
  ASSERT_EQ(crypto_pk_read_public_key_from_string(k, pub1024_.data(), pub1024_.size()), 0);
  const std::string der = der_of(k);
  crypto_pk_free(k);
  ASSERT_EQ(der.substr(0, 7), std::string("\x30\x81\x89\x02\x81\x81\x00", 7));
  const std::string n = der.substr(7, 128), e65537("\x02\x03\x01\x00\x01", 5);
  auto seq = [](const std::string &body) {
    std::string len = body.size() < 128 ? std::string(1, char(body.size()))
                                         : std::string("\x81") + char(body.size());
    return "\x30" + len + body;
  };
  const std::string modulus = std::string("\x02\x81\x81\x00", 4) + n;
  const std::string variants[] = {
      der,
      seq(modulus + std::string("\x02\x01\x03", 3)),             // e = 3
      der + std::string(1, '\0'),                                 // a byte after it
      seq(modulus + std::string("\x02\x81\x03\x01\x00\x01", 6)),    // long form, short due
      seq(modulus + std::string("\x02\x04\x00\x01\x00\x01", 6)),    // a needless 0 octet
      seq(std::string("\x02\x81\x80", 3) + n + e65537),           // a negative modulus
      seq(std::string("\x02\x41\x00", 3) + n.substr(0, 64) + e65537),  // 512 bits
      std::string("\x30\x03\x02\x01\x01", 5),                      // one integer
  };
  const std::string rows[] = {"key\n", "anykey\n", "one-arg x\n", "anyobj\n"};
  int kept = 0;
  for (const std::string &v : variants) {
    for (const std::string &row : rows) {
      // The second block lacks the newline before its end line, which the
      // PEM reader wants.
      const std::string pem = pem_block(v);
      const std::string joined_end = pem.substr(0, pem.size() - 30) + pem.substr(pem.size() - 29);
      for (const std::string &block : {pem, joined_end}) {
        const std::string text = "start\n" + row + block + "end\n";
        SCOPED_TRACE(row + block);
        LogCapture logs;
        auto joined = [&logs] {
          std::string all;
          for (const CapturedLog &m : logs.messages())
            all += m.msg + "\n";
          return all;
        };
        const int plain = tokenize_exact(text, 0);
        const std::string plain_logs = joined();
        logs.clear();
        std::vector<std::string> plain_keys;
        std::vector<int> plain_bits, plain_exponent_ok;
        for (int i = 0; i < smartlist_len(toks_); ++i) {
          auto *t = static_cast<directory_token_t *>(smartlist_get(toks_, i));
          EXPECT_EQ(t->key_der, nullptr);
          plain_keys.push_back(t->key ? der_of(t->key) : "");
          plain_bits.push_back(t->key ? crypto_pk_num_bits(t->key) : 0);
          plain_exponent_ok.push_back(t->key ? crypto_pk_public_exponent_ok(t->key) : 0);
        }
        clear();
        EXPECT_EQ(tokenize_exact(text, TOKENIZE_KEEP_KEY_DER), plain);
        EXPECT_EQ(joined(), plain_logs);
        ASSERT_EQ(size_t(smartlist_len(toks_)), plain_keys.size());
        for (int i = 0; i < smartlist_len(toks_); ++i) {
          auto *t = static_cast<directory_token_t *>(smartlist_get(toks_, i));
          if (t->key_der) {
            ++kept;
            EXPECT_EQ(t->key, nullptr);
            EXPECT_EQ(std::string(t->key_der, t->key_der_len), plain_keys[size_t(i)]);
            EXPECT_EQ(t->key_der_bits, plain_bits[size_t(i)]);
            EXPECT_EQ(token_key_der_exponent_ok(t), plain_exponent_ok[size_t(i)]);
          } else {
            EXPECT_EQ(t->key ? der_of(t->key) : "", plain_keys[size_t(i)]);
          }
        }
        clear();
      }
    }
  }
  // The three variants in the plain form were kept wherever they were taken:
  // by "key" the two of 1024 bits, by "anykey" and "anyobj" all three.
  EXPECT_EQ(kept, 8);
}

// A keyword line is read through byte-class masks, unless it holds a NUL
// (only a caller's text may), when it is read byte by byte up to the NUL.
// So a line and the same line with a NUL after it must give the same item:
// the two readings checked against each other over random lines (each
// starting with a word: a leading comment would run to the NUL instead).
TEST_F(Tokenizer, MaskedLinesReadAsTheBytewiseWay)
{
  std::mt19937 rng(20261228);
  const std::string words[] = {"start", "one-arg", "whole", "many", "two-three", "opt", "end",
                               "@purpose", "@x", "bogus", "st", "manyx", "", "#c", "a#b"};
  const std::string gaps[] = {" ", "  ", "\t", "\r", " \t ", "#", " #", ""};
  for (int i = 0; i < 20000; ++i) {
    std::string line = words[rng() % 10];
    const int n = int(rng() % 12);
    for (int k = 0; k < n; ++k) {
      line += words[rng() % std::size(words)];
      line += gaps[rng() % std::size(gaps)];
      if (rng() % 16 == 0)
        line += std::string(rng() % 120, "ab #\t"[rng() % 5]);
    }
    const directory_token_t *a = one(line + "\n");
    const directory_token_t *b = one(line + std::string(1, '\0') + "\n");
    ASSERT_EQ(a->tp, b->tp) << '"' << line << '"';
    ASSERT_EQ(a->error ? std::string(a->error) : "", b->error ? std::string(b->error) : "")
        << '"' << line << '"';
    if (a->tp != ERR_) {
      ASSERT_EQ(args_of(a), args_of(b)) << '"' << line << '"';
    }
    if (i % 256 == 0) {
      clear();
      memarea_clear(area_);
      copies_.clear();
    }
  }
}

// A whole text is read through byte classes of the text, found once and
// slid along it; get_next_token classifies each line on its own. Both must
// give the same items, for lines that start and end anywhere in the 64-byte
// blocks and in the window, lines about the longest read through masks,
// objects that move the reading far ahead, and texts that stop without a
// newline, each text in a buffer of exactly its size.
TEST_F(Tokenizer, WholeTextReadsAsItemByItem)
{
  std::mt19937 rng(20261229);
  // Rows that take any arguments, and now and then one that fails the text.
  const std::string keywords[] = {"start", "whole", "many", "opt many", "anyobj", "@purpose",
                                  "bogus", "@x"};
  const std::string fill = "ab #\t\rxy";
  const int saved_min = log_global_min_severity_;
  log_global_min_severity_ = LOG_ERR;  // the texts that fail warn
  for (int doc_no = 0; doc_no < 60; ++doc_no) {
    std::string doc;
    while (doc.size() < 24000) {
      const unsigned pick = rng() % 64;
      if (pick == 0) {
        doc += "\n# comment line\n\n";
        continue;
      }
      std::string line = rng() % 2000 == 0 ? "two-three" : keywords[rng() % std::size(keywords)];
      if (pick == 3)
        line = "anyobj";
      // Mostly short lines; now and then one around the 1024-byte limit of
      // the masked reading, or a long run of words.
      size_t len = rng() % 90;
      if (pick == 1)
        len = 1000 + rng() % 48;
      else if (pick == 2)
        len = 300 + rng() % 400;
      while (line.size() < len) {
        line += ' ';
        const size_t word = 1 + rng() % 12;
        for (size_t k = 0; k < word; ++k)
          line += fill[rng() % fill.size()];
      }
      doc += line + "\n";
      if (pick == 3)
        doc += "-----BEGIN FOO-----\n" + std::string(size_t(rng() % 3000) / 4 * 4, 'A') +
               "\n-----END FOO-----\n";
    }
    doc += "end";
    if (doc_no % 2)
      doc += "\n";
    ASSERT_NO_FATAL_FAILURE(expect_whole_as_items(doc, "doc " + std::to_string(doc_no)));
  }
  log_global_min_severity_ = saved_min;
}

TEST_F(Tokenizer, WholeTextReadsItsUsualLinesAsItemByItem)
{
  // Lines without '#' or NUL, which a text read whole takes words of in
  // place: at every offset in the 64-byte blocks, words across block ends,
  // lines up to and past the 1024 bytes read that way, with and without a
  // last newline, blank runs and CRs, "opt", unknown and annotation lines,
  // rows that take the line whole.
  std::mt19937 rng(20261227);
  const std::string keywords[] = {"start", "whole", "many", "opt many", "opt whole", "opt",
                                  "anyobj", "@purpose", "bogus", "@x"};
  const std::string fill = "ab \t\rxyz0123456789";
  const int saved_min = log_global_min_severity_;
  log_global_min_severity_ = LOG_ERR;
  for (int doc_no = 0; doc_no < 80; ++doc_no) {
    std::string doc(size_t(rng() % 3), ' ');
    while (doc.size() < 6000) {
      const unsigned pick = rng() % 40;
      std::string line = keywords[rng() % std::size(keywords)];
      size_t len = rng() % 140;
      if (pick == 1)
        len = 1010 + rng() % 30;
      while (line.size() < len) {
        line += std::string(1 + rng() % 3, rng() % 4 ? ' ' : '\t');
        const size_t word = 1 + rng() % 9;
        for (size_t k = 0; k < word; ++k)
          line += fill[rng() % fill.size()];
      }
      if (pick == 2)
        line += " \r";
      if (pick == 4)
        line = "one-arg x";
      doc += line + (pick == 3 ? "\n\n  \n" : "\n");
    }
    doc += rng() % 2 ? "many a b" : "whole a b ";
    if (doc_no % 2)
      doc += "\n";
    ASSERT_NO_FATAL_FAILURE(expect_whole_as_items(doc, "doc " + std::to_string(doc_no)));
  }
  // One line alone, of every length to past the masked limit, at every
  // offset of the text's first block.
  for (size_t lead = 0; lead < 64; lead += 7) {
    for (size_t len : {1, 2, 3, 4, 62, 63, 64, 65, 127, 128, 129, 1022, 1023, 1024, 1025}) {
      std::string line = "many";
      while (line.size() < len)
        line += (line.size() % 5 == 4) ? ' ' : 'w';
      line.resize(len);
      for (const char *tail : {"", "\n", " ", "\r\n"}) {
        ASSERT_NO_FATAL_FAILURE(expect_whole_as_items(
            std::string(lead, '\n') + line + tail,
            "lead " + std::to_string(lead) + " len " + std::to_string(len)));
      }
    }
  }
  // What lies between two items, and texts with no item at all: nothing but
  // blanks and comments, an item found past them, objects straight after
  // a line or past blank lines, a line that only begins with '-'.
  const std::string between[] = {
      "",
      " ",
      "\n\n",
      "# c\n",
      " \t\r\n# c",
      "  many a\n",
      "# c\nmany a\n",
      "many a\n\n  \n",
      "many a\n  many b\n",
      "many a\n\t\rmany b",
      "many a\n# c\nmany b\n",
      "many a\n-x y\nmany b\n",
      "many a\n-----BEGIN FOO-----\nAAAA\n-----END FOO-----\nmany b\n",
      "anyobj a\n\n \n-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n\nmany b\n",
      "anyobj\n-----BEGIN FOO-----\nAAAA\n-----END FOO-----",
      "obj\nmany b\n",
  };
  for (const std::string &doc : between)
    ASSERT_NO_FATAL_FAILURE(expect_whole_as_items(doc, "text \"" + doc + "\""));
  log_global_min_severity_ = saved_min;
}

TEST_F(Tokenizer, WordsOutliveTheText)
{
  // The arguments are the arena's: the text may go as soon as it is read,
  // and a later text in the same arena leaves them as they were.
  auto text = std::make_unique<std::string>("start a b\nwhole x  y \nbogus 1 2\nmany c\n");
  ASSERT_EQ(tokenize_string(area_, text->data(), text->data() + text->size(), toks_, test_table,
                            TOKENIZE_NO_CHECK),
            0);
  text.reset();
  auto again = std::make_unique<std::string>("many d e f\nend\n");
  ASSERT_EQ(tokenize_string(area_, again->data(), again->data() + again->size(), toks_,
                            test_table, TOKENIZE_NO_CHECK),
            0);
  again.reset();
  const char *want[] = {"a|b", "x  y ", "bogus 1 2", "c", "d|e|f", ""};
  ASSERT_EQ(smartlist_len(toks_), int(std::size(want)));
  for (int i = 0; i < smartlist_len(toks_); ++i) {
    auto *t = static_cast<directory_token_t *>(smartlist_get(toks_, i));
    EXPECT_EQ(args_of(t), want[i]) << "item " << i;
    for (int k = 0; k < t->n_args; ++k)
      EXPECT_TRUE(memarea_owns_ptr(area_, t->args[k])) << "item " << i;
  }
}

TEST_F(Tokenizer, TablesAtOneAddressAreToldApart)
{
  // The tokenizer remembers what it made of a table by the table's address;
  // a caller's array rewritten in place, or another table, must be read as
  // it now stands. More variants than the tokenizer keeps, in turn.
  struct variant_t {
    token_rule_t rows[4];
    directory_keyword first, second;  // what "alpha" and "beta" read as
    int result;
  };
  const variant_t variants[] = {
      {{{"alpha", K_A, 1, 1, 0, NO_OBJ, 1, 1, 0, 0},
        {"beta", K_S, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        TOKEN_RULE_END},
       K_A, K_S, 0},
      // Same texts, other keywords.
      {{{"alpha", K_V, 1, 1, 0, NO_OBJ, 1, 1, 0, 0},
        {"beta", K_W, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        TOKEN_RULE_END},
       K_V, K_W, 0},
      // "alpha" unknown; a row no text meets is counted missing.
      {{{"beta", K_S, 0, 1, 0, NO_OBJ, 1, 1, 0, 0},
        {"gamma", K_A, 0, 1, 0, NO_OBJ, 1, 1, 0, 0},
        TOKEN_RULE_END},
       K_OPT, K_S, -1},
      // One row more than the first.
      {{{"alpha", K_A, 1, 1, 0, NO_OBJ, 1, 1, 0, 0},
        {"beta", K_S, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        {"gamma", K_M, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        TOKEN_RULE_END},
       K_A, K_S, 0},
      // One keyword for two rows: counted together.
      {{{"alpha", K_P, 1, 1, 0, NO_OBJ, 0, 1, 0, 0},
        {"beta", K_P, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        TOKEN_RULE_END},
       K_P, K_P, -1},
      {{{"beta", K_S, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        {"alpha", K_R, 0, 1, 0, NO_OBJ, 0, 1, 0, 0},
        TOKEN_RULE_END},
       K_R, K_S, 0},
  };
  token_rule_t rows[4];
  const int saved_min = log_global_min_severity_;
  log_global_min_severity_ = LOG_ERR;
  for (int round = 0; round < 3; ++round) {
    for (size_t v = 0; v < std::size(variants); ++v) {
      for (int again = 0; again < 2; ++again) {
        memcpy(rows, variants[v].rows, sizeof(rows));
        clear();
        const std::string text = "alpha 1\nbeta 2\n";
        EXPECT_EQ(tokenize_string(area_, text.data(), text.data() + text.size(), toks_, rows, 0),
                  variants[v].result)
            << "variant " << v;
        ASSERT_EQ(smartlist_len(toks_), 2);
        EXPECT_EQ(static_cast<directory_token_t *>(smartlist_get(toks_, 0))->tp,
                  variants[v].first)
            << "variant " << v;
        EXPECT_EQ(static_cast<directory_token_t *>(smartlist_get(toks_, 1))->tp,
                  variants[v].second)
            << "variant " << v;
        // Another table between two reads of this one.
        clear();
        EXPECT_EQ(tokenize_exact("start\nend\n", 0), 0);
      }
    }
  }
  log_global_min_severity_ = saved_min;
}

TEST_F(Tokenizer, FindByKeyword)
{
  ASSERT_EQ(tokenize_exact("start\nmany a\nmany b\nend\n", 0), 0);
  EXPECT_EQ(find_by_keyword(toks_, K_ROUTER)->tp, K_ROUTER);
  EXPECT_EQ(find_opt_by_keyword(toks_, K_PUBLISHED), nullptr);
  EXPECT_EQ(find_all_by_keyword(toks_, K_PUBLISHED), nullptr);
  smartlist_t *all = find_all_by_keyword(toks_, K_FAMILY);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(smartlist_len(all), 2);
  EXPECT_STREQ(static_cast<directory_token_t *>(smartlist_get(all, 1))->args[0], "b");
  smartlist_free(all);
  EXPECT_DEATH(find_by_keyword(toks_, K_PUBLISHED),
               "Missing K_PUBLISHED \\[12\\] in directory object that should have been "
               "validated. Internal error.");
}

}  // namespace
