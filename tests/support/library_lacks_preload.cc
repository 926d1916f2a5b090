// Loaded (LD_PRELOAD) into daemons started by the process tests: the
// process's OpenSSL then lacks what ZUB_TEST_LIBRARY_LACKS names (names
// separated by commas), as a build or a system policy without it does.
// "DHE" takes the finite-field DHE suites out of every cipher list (a list
// left with none is refused); any other name makes the fetch of an
// algorithm of that name fail. Unset, nothing changes. The tests so run the
// paths of such libraries on every machine, with nothing in the daemon
// itself to switch them on.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

template <class F>
F real(const char *name)
{
  F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (!f)
    abort();
  return f;
}

const std::vector<std::string> &lacking()
{
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    const char *env = getenv("ZUB_TEST_LIBRARY_LACKS");
    std::string all = env ? env : "";
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find(',', start);
      if (end == std::string::npos)
        end = all.size();
      if (end > start)
        v.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return v;
  }();
  return names;
}

bool lacks(const char *name)
{
  for (const std::string &n : lacking())
    if (name && !strcasecmp(n.c_str(), name))
      return true;
  return false;
}

std::string cipher_list(const char *list)
{
  std::string s = list ? list : "";
  if (lacks("DHE"))
    s += ":!kDHE";
  return s;
}

}  // namespace

extern "C" {

int SSL_CTX_set_cipher_list(SSL_CTX *ctx, const char *list)
{
  static const auto f = real<int (*)(SSL_CTX *, const char *)>("SSL_CTX_set_cipher_list");
  return f(ctx, cipher_list(list).c_str());
}

int SSL_set_cipher_list(SSL *ssl, const char *list)
{
  static const auto f = real<int (*)(SSL *, const char *)>("SSL_set_cipher_list");
  return f(ssl, cipher_list(list).c_str());
}

// Each fetch of a lacking algorithm finds nothing.
#define LACKABLE_FETCH(type, fn)                                                          \
  type *fn(OSSL_LIB_CTX *libctx, const char *name, const char *properties)               \
  {                                                                                       \
    static const auto f = real<type *(*)(OSSL_LIB_CTX *, const char *, const char *)>(#fn); \
    return lacks(name) ? nullptr : f(libctx, name, properties);                           \
  }
LACKABLE_FETCH(EVP_CIPHER, EVP_CIPHER_fetch)
LACKABLE_FETCH(EVP_MD, EVP_MD_fetch)
LACKABLE_FETCH(EVP_KEYMGMT, EVP_KEYMGMT_fetch)
LACKABLE_FETCH(EVP_SIGNATURE, EVP_SIGNATURE_fetch)
LACKABLE_FETCH(EVP_ASYM_CIPHER, EVP_ASYM_CIPHER_fetch)
LACKABLE_FETCH(EVP_KEYEXCH, EVP_KEYEXCH_fetch)

}  // extern "C"
