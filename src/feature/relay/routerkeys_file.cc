// Ed25519 key files: a key's secret, sealed-secret, public-key and
// certificate files, loaded, repaired or created as the caller allows, and
// the passphrases that seal and open the sealed secret.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_pwbox.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/term/getpass.h"

namespace {

constexpr const char *ENC_KEY_HEADER = "Boxed Ed25519 key";
constexpr const char *ENC_KEY_TAG = "master";
constexpr const char *CERT_TYPESTRING = "ed25519v1-cert";
constexpr size_t PASSPHRASE_BUF = 256;
constexpr size_t MAX_ENCRYPTED_KEY = 256;
constexpr size_t MAX_CERT_FILE = 256;

// A passphrase into buf (PASSPHRASE_BUF bytes): its length, or -1. Asked
// for twice, the two entries must agree.
ssize_t do_getpass(const char *prompt, char *buf, size_t buflen, int twice,
                   const or_options_t *options)
{
  // With passphrases forced off, nobody is prompted and the answer is the empty passphrase.
  // Callers see length 0, which is distinct from the failure value -1.
  if (options->keygen_force_passphrase == FORCE_PASSPHRASE_OFF) {
    buf[0] = '\0';
    return 0;
  }
  ssize_t length = -1;
  if (options->use_keygen_passphrase_fd) {
    // One byte of the buffer is held back for the terminator written below, so at most 255 of the
    // 256 bytes can be passphrase. A descriptor is read once, even when twice is set, since there
    // is no typing error to catch.
    length = read_all_from_fd(options->keygen_passphrase_fd, buf, buflen - 1);
    if (length >= 0)
      buf[length] = '\0';
  } else {
    static const char again[] = "One more time:";
    // The second prompt is padded with spaces so that both prompts end in the same column. For
    // "Enter new passphrase:" with 21 characters and "One more time:" with 14, it starts with 7
    // spaces. The max keeps the replace position from going below zero when the first prompt is
    // the shorter one.
    std::string prompt2(std::max(strlen(prompt), sizeof(again) - 1), ' ');
    prompt2.replace(prompt2.size() - (sizeof(again) - 1), sizeof(again) - 1, again);
    char buf2[PASSPHRASE_BUF];
    while (true) {
      length = zub_getpass(prompt, buf, buflen);
      if (length < 0 || !twice)
        break;
      const ssize_t length2 = zub_getpass(prompt2.c_str(), buf2, sizeof(buf2));
      if (length2 < 0) {
        length = -1;
        break;
      }
      // Equal lengths are required first, so the comparison stays within what both entries filled.
      // A mismatch starts over with the first prompt.
      if (length == length2 && !memcmp(buf, buf2, size_t(length)))
        break;
      fprintf(stderr, "That didn't match.\n");
    }
    memwipe(buf2, 0, sizeof(buf2));
  }
  if (options->keygen_force_passphrase == FORCE_PASSPHRASE_ON && length == 0)
    return -1;
  return length;
}

std::string key_file(const char *base, const char *suffix)
{
  return std::string(base) + suffix;
}

// A file this call wrote where none was before, to be removed again when
// the key cannot be stored whole.
struct new_file_t {
  std::string name;
  bool existed;
  bool written = false;
};

// Notes whether the file is there before it is written.
new_file_t &about_to_write(new_file_t &f)
{
  // Any status except "no such file" counts as existing, including a failed lookup. The cleanup
  // after a failed write therefore removes a file only when it was clearly absent before.
  f.existed = file_status(f.name.c_str()) != FN_NOENT;
  return f;
}

}  // namespace

// Returns 1 with the secret in out, 0 when the file could not be read, and -1 when it was read but
// not opened. The caller tells a missing file from other trouble by errno, so errno is part of the
// result.
int read_encrypted_secret_key(ed25519_secret_key_t *out, const char *fname)
{
  int r = -1;
  int saved_errno = 0;
  uint8_t encrypted_key[MAX_ENCRYPTED_KEY];
  char pwbuf[PASSPHRASE_BUF];
  char *tag = nullptr;
  const or_options_t *options = get_options();
  const ssize_t encrypted_len = crypto_read_tagged_contents_from_file(
      fname, ENC_KEY_HEADER, &tag, encrypted_key, sizeof(encrypted_key));
  // Every read failure comes through here, not just absence; the saved errno keeps the difference
  // for the caller.
  if (encrypted_len < 0) {
    saved_errno = errno;
    log_info(LD_OR, "%s is missing", fname);
    r = 0;
    goto done;
  }
  if (strcmp(tag, ENC_KEY_TAG)) {
    saved_errno = EINVAL;
    goto done;
  }
  while (true) {
    // Asking again helps only someone typing at a terminal; a passphrase
    // from a descriptor or forced empty would fail the same way forever.
    const bool can_retry =
        !options->use_keygen_passphrase_fd && options->keygen_force_passphrase != FORCE_PASSPHRASE_OFF;
    const ssize_t pwlen = do_getpass("Enter passphrase for master key:", pwbuf, sizeof(pwbuf), 0,
                                     options);
    // At a terminal an empty entry is the way out of the retry loop. From a descriptor, or with
    // passphrases forced off, an empty passphrase is still tried once against the box.
    if (pwlen < 0 || (can_retry && pwlen == 0)) {
      log_warn(LD_OR, "No passphrase given for %s.", fname);
      saved_errno = EACCES;
      goto done;
    }
    uint8_t *plaintext = nullptr;
    size_t plaintext_len = 0;
    const int rv = crypto_unpwbox(&plaintext, &plaintext_len, encrypted_key, size_t(encrypted_len),
                                  pwbuf, size_t(pwlen));
    // The passphrase is wiped as soon as the box has been tried, before any branch can leave the
    // loop or prompt again.
    memwipe(pwbuf, 0, sizeof(pwbuf));
    if (rv == UNPWBOX_OKAY) {
      // A box can open correctly and still hold something other than a key. Only a plaintext of
      // exactly the secret key's size is copied to out.
      const bool ok = plaintext_len == sizeof(out->seckey);
      if (ok)
        memcpy(out->seckey, plaintext, sizeof(out->seckey));
      memwipe(plaintext, 0, plaintext_len);
      zub_free(plaintext);
      if (!ok) {
        log_err(LD_OR, "%s is corrupted.", fname);
        saved_errno = EINVAL;
        goto done;
      }
      r = 1;
      goto done;
    }
    if (rv == UNPWBOX_CORRUPTED) {
      log_err(LD_OR, "%s is corrupted.", fname);
      saved_errno = EINVAL;
      goto done;
    }
    // Neither success nor corruption leaves a passphrase that did not fit. With a person at the
    // terminal the loop asks again; otherwise it ends with EACCES.
    if (!can_retry) {
      log_warn(LD_OR, "The passphrase for %s is wrong.", fname);
      saved_errno = EACCES;
      goto done;
    }
  }

done:
  memwipe(encrypted_key, 0, sizeof(encrypted_key));
  memwipe(pwbuf, 0, sizeof(pwbuf));
  zub_free(tag);
  // The wiping and freeing above may change errno, so the reason for the failure is put back last.
  // On success saved_errno is 0 and errno is left as it is.
  if (saved_errno)
    errno = saved_errno;
  return r;
}

// Three outcomes steer the caller: 1 means the sealed file was written, 0 means the user chose no
// passphrase and nothing was written, and -1 means failure. On 0 the caller has to store the
// secret in plain form itself, or it is lost.
int write_encrypted_secret_key(const ed25519_secret_key_t *key, const char *fname)
{
  const or_options_t *options = get_options();
  if (options->keygen_force_passphrase == FORCE_PASSPHRASE_OFF)
    return 0;
  char pwbuf[PASSPHRASE_BUF];
  const ssize_t pwlen = do_getpass("Enter new passphrase:", pwbuf, sizeof(pwbuf), 1, options);
  if (pwlen < 0) {
    log_warn(LD_OR, "NO/failed passphrase");
    memwipe(pwbuf, 0, sizeof(pwbuf));
    return -1;
  }
  if (pwlen == 0) {
    // No box is sealed under an empty passphrase.
    return options->keygen_force_passphrase == FORCE_PASSPHRASE_ON ? -1 : 0;
  }
  uint8_t *box = nullptr;
  size_t box_len = 0;
  // The strongest key derivation our boxes carry; every reader opens it.
  const int rv =
      crypto_pwbox(&box, &box_len, key->seckey, sizeof(key->seckey), pwbuf, size_t(pwlen),
                   S2K_FLAG_PBKDF2);
  memwipe(pwbuf, 0, sizeof(pwbuf));
  if (rv < 0) {
    log_warn(LD_OR, "crypto_pwbox failed!?");
    return -1;
  }
  const int w = crypto_write_tagged_contents_to_file(fname, ENC_KEY_HEADER, ENC_KEY_TAG, box, box_len);
  zub_free(box);
  return w < 0 ? -1 : 1;
}

// Makes a fresh pair in memory and, with INIT_ED_KEY_NEEDCERT, a certificate for it signed by
// signing_key. Nothing is written to disk here. The caller owns both results, and *cert_out is
// null whenever no certificate was made.
ed25519_keypair_t *ed_key_new(const ed25519_keypair_t *signing_key, uint32_t flags, time_t now,
                              time_t lifetime, uint8_t cert_type, zub_cert_t **cert_out)
{
  if (cert_out)
    *cert_out = nullptr;
  const bool needcert = flags & INIT_ED_KEY_NEEDCERT;
  // A certificate needs someone to sign it and somewhere to go, so asking for one without both is
  // treated as a programming error.
  if (zub_bug_if(needcert && (!signing_key || !cert_out)))
    return nullptr;
  auto *keypair = zub_new_zero<ed25519_keypair_t>();
  if (ed25519_keypair_generate(keypair, (flags & INIT_ED_KEY_STRONG_RANDOM) ? 1 : 0) < 0) {
    ed25519_keypair_free(keypair);
    return nullptr;
  }
  if (!needcert)
    return keypair;
  zub_cert_t *cert =
      zub_cert_create(signing_key, cert_type, &keypair->pubkey, now, lifetime,
                      (flags & INIT_ED_KEY_CERT_WITH_SIGNER) ? CERT_FLAG_INCLUDE_SIGNING_KEY : 0);
  // A key without the certificate that was asked for is of no use to the caller, so the pair is
  // dropped as well.
  if (!cert) {
    ed25519_keypair_free(keypair);
    return nullptr;
  }
  *cert_out = cert;
  return keypair;
}

// Looks for the plain secret first, then the sealed one, and checks the public file and the
// certificate against what it loaded. A key that is not found is generated when the flags allow
// it, and the new files are written in one step with cleanup. Control runs by goto: generate falls
// through into write, write into done, and every failure goes to err. The caller owns the returned
// pair and, through cert_out, the certificate; null means failure, logged at the given severity
// except for the flag conflict below.
ed25519_keypair_t *ed_key_init_from_file(const char *fname, uint32_t flags, int severity,
                                         const ed25519_keypair_t *signing_key, time_t now,
                                         time_t lifetime, uint8_t cert_type, zub_cert_t **cert_out,
                                         const or_options_t *options)
{
  if (cert_out)
    *cert_out = nullptr;
  const bool split = flags & INIT_ED_KEY_SEPARATE_PUBLIC;
  const bool try_to_load = !(flags & INIT_ED_KEY_ALWAYS_NEW);
  const bool may_create = flags & INIT_ED_KEY_MAY_CREATE;
  const bool encrypt_key = flags & INIT_ED_KEY_USE_ENCRYPTED;
  const bool norepair = flags & INIT_ED_KEY_NO_REPAIR;
  const bool offline_secret = flags & INIT_ED_KEY_SECRET_OFFLINE;
  const bool needcert = flags & INIT_ED_KEY_NEEDCERT;

  // "no_repair" asks for a trustworthy answer about the files; a certificate
  // is always repaired, so the two together are a caller's mistake.
  if (zub_bug_if(norepair && needcert))
    return nullptr;

  // With an explicit file name, the plain and the sealed secret share one path. The public key and
  // certificate names still get their suffixes.
  const bool explicit_file = flags & INIT_ED_KEY_FNAME_IS_FILE;
  const std::string secret_fname = explicit_file ? fname : key_file(fname, "_secret_key");
  const std::string encrypted_fname =
      explicit_file ? fname : key_file(fname, "_secret_key_encrypted");
  const std::string public_fname = key_file(fname, "_public_key");
  const std::string cert_fname = key_file(fname, "_cert");
  // Eight bytes are just enough: "type" plus up to three digits of a uint8_t plus the terminator,
  // so 255 gives "type255". The tag ties each file to one kind of key.
  char tag[8];
  snprintf(tag, sizeof(tag), "type%d", int(cert_type));

  auto *keypair = zub_new_zero<ed25519_keypair_t>();
  zub_cert_t *cert = nullptr;
  char *got_tag = nullptr;
  bool have_secret = false, secret_was_sealed = false, have_encrypted_file = false;
  bool found_public = false;
  // The slots are fixed: 0 is the secret, sealed or plain, 1 the public key, 2 the certificate.
  // Slot 0 changes its name below, depending on which form is stored.
  new_file_t written[3] = {{secret_fname, false}, {public_fname, false}, {cert_fname, false}};

  // The secret is left alone when it is declared offline. It is also skipped when the flags accept
  // a public file in its place and such a file is there.
  if (try_to_load && !offline_secret &&
      !((flags & INIT_ED_KEY_SKIP_SECRET_IF_PUBLIC) && file_status(public_fname.c_str()) != FN_NOENT)) {
    if (ed25519_seckey_read_from_file(&keypair->seckey, &got_tag, secret_fname.c_str()) == 0) {
      have_secret = true;
    } else if (errno != ENOENT && norepair) {
      log_fn(severity, LD_OR, "Unable to read %s: %s", secret_fname.c_str(), strerror(errno));
      goto err;
    }
  }

  // The passphrase is asked for only when no plain secret was loaded, so a plain file spares the
  // user the prompt.
  if (!have_secret && try_to_load && encrypt_key) {
    const int r = read_encrypted_secret_key(&keypair->seckey, encrypted_fname.c_str());
    if (r > 0) {
      have_secret = secret_was_sealed = have_encrypted_file = true;
    } else if (errno != ENOENT && norepair) {
      log_fn(severity, LD_OR, "Unable to read %s: %s", encrypted_fname.c_str(), strerror(errno));
      goto err;
    }
  } else if (try_to_load) {
    // Never write over a sealed secret we did not open.
    have_encrypted_file = file_status(encrypted_fname.c_str()) != FN_NOENT;
  }

  if (!try_to_load) {
    if (may_create)
      goto generate;
    if (split)
      log_fn(severity, LD_OR, "No key found in %s or %s.", secret_fname.c_str(), public_fname.c_str());
    else
      log_fn(severity, LD_OR, "No key found in %s.", secret_fname.c_str());
    goto err;
  }

  if (have_secret) {
    // A sealed secret had its own tag checked when it was opened and leaves got_tag null, so only
    // the plain file is compared with the type tag.
    if (!secret_was_sealed && strcmp(got_tag, tag)) {
      log_fn(severity, LD_OR, "%s has wrong tag", secret_fname.c_str());
      goto err;
    }
    // The public half is derived from the secret instead of being taken from disk. The public file
    // is then something to check, not something to rely on.
    if (ed25519_public_key_generate(&keypair->pubkey, &keypair->seckey) < 0) {
      log_fn(severity, LD_OR, "%s can't produce a public key", secret_fname.c_str());
      goto err;
    }
  }

  // Only a split key has a public-key file of its own; for any other key a
  // stray one means nothing, and without its secret the key is not there.
  if (split) {
    ed25519_public_key_t pubkey_tmp;
    // got_tag may still hold the secret file's tag, and the next read stores a new string in it.
    zub_free(got_tag);
    if (ed25519_pubkey_read_from_file(&pubkey_tmp, &got_tag, public_fname.c_str()) < 0) {
      if (errno != ENOENT && norepair) {
        log_fn(severity, LD_OR, "Unable to read %s: %s", public_fname.c_str(), strerror(errno));
        goto err;
      }
      // With the secret at hand the public file can be rebuilt. Without it, found_public stays
      // false and the code below decides between generating and giving up.
      if (have_secret) {
        if (ed25519_pubkey_write_to_file(&keypair->pubkey, public_fname.c_str(), tag) < 0) {
          log_fn(severity, LD_OR, "Couldn't repair %s", public_fname.c_str());
          goto err;
        }
        log_notice(LD_OR, "Found secret key but not %s. Regenerating.", public_fname.c_str());
      }
    } else {
      found_public = true;
      if (strcmp(got_tag, tag)) {
        log_fn(severity, LD_OR, "%s has wrong tag", public_fname.c_str());
        goto err;
      }
      if (have_secret) {
        // Two files that disagree are never repaired, because the code cannot know which one the
        // operator wants. The message names the file to move away.
        if (!ed25519_pubkey_eq(&keypair->pubkey, &pubkey_tmp)) {
          const char *loaded = secret_was_sealed ? encrypted_fname.c_str() : secret_fname.c_str();
          log_fn(severity, LD_OR,
                 "%s does not match %s!  If you are trying to restore from backup, make sure "
                 "you didn't mix up the key files. If you are absolutely sure that %s is the "
                 "right key for this relay, delete %s or move it out of the way.",
                 public_fname.c_str(), loaded, loaded, public_fname.c_str());
          goto err;
        }
      } else {
        // Only the public half is known from here on, so the secret is zeroed. The pair is handed
        // on only to callers that set INIT_ED_KEY_PUBLIC_ONLY_OK; the others get the most fitting
        // explanation below and a failure.
        memwipe(&keypair->seckey, 0, sizeof(keypair->seckey));
        keypair->pubkey = pubkey_tmp;
        if (!(flags & INIT_ED_KEY_PUBLIC_ONLY_OK)) {
          if (have_encrypted_file) {
            log_fn(severity, LD_OR,
                   "We needed to load a secret key from %s, but it was encrypted. Try 'zub "
                   "--keygen' instead, so you can enter the passphrase.",
                   secret_fname.c_str());
          } else if (offline_secret) {
            log_fn(severity, LD_OR,
                   "We wanted to load a secret key from %s, but you're keeping it offline. "
                   "(OfflineMasterKey is set.)",
                   secret_fname.c_str());
          } else {
            log_fn(severity, LD_OR, "We needed to load a secret key from %s, but couldn't find it. %s",
                   secret_fname.c_str(),
                   (flags & INIT_ED_KEY_HINT_KEYGEN)
                       ? "If you're keeping your master secret key offline, you will need to "
                         "run 'zub --keygen' to generate new signing keys."
                       : "Did you forget to copy it over when you copied the rest of the signing "
                         "key material?");
          }
          goto err;
        }
      }
    }
  }

  if (!have_secret && !found_public) {
    if (!may_create) {
      if (split)
        log_fn(severity, LD_OR, "No key found in %s or %s.", secret_fname.c_str(),
               public_fname.c_str());
      else
        log_fn(severity, LD_OR, "No key found in %s.", secret_fname.c_str());
      goto err;
    }
    // A sealed secret without its public file means that an identity already exists. Generating
    // here would replace it with a different one, so the call fails instead.
    if (have_encrypted_file) {
      log_fn(severity, LD_OR, "Found an encrypted secret key, but not public key file %s!",
             public_fname.c_str());
      goto err;
    }
    goto generate;
  }

  // A passphrase change takes the key just loaded straight to the write step, which stores the
  // same secret again. The generate step is bypassed, so the identity stays the same.
  if (options && have_secret && options->change_key_passphrase)
    goto write;

  if (!needcert)
    goto done;

  {
    uint8_t certbuf[MAX_CERT_FILE];
    char *cert_tag = nullptr;
    const ssize_t cert_len = crypto_read_tagged_contents_from_file(
        cert_fname.c_str(), CERT_TYPESTRING, &cert_tag, certbuf, sizeof(certbuf));
    // A missing file, a wrong tag and unparseable contents all leave cert null and are handled
    // alike in the first branch below.
    if (cert_len >= 0 && cert_tag && !strcmp(cert_tag, tag))
      cert = zub_cert_parse(certbuf, size_t(cert_len));
    zub_free(cert_tag);
    bool bad = false;
    if (!cert) {
      log_fn(severity, LD_OR, "Cert was unparseable");
      bad = true;
    } else if (!ed25519_pubkey_eq(&cert->signed_key, &keypair->pubkey)) {
      log_fn(severity, LD_OR, "Cert was for wrong key");
      bad = true;
    } else if (signing_key && zub_cert_checksig(cert, &signing_key->pubkey, now) < 0) {
      log_fn(severity, LD_OR, "Can't check certificate: %s", zub_cert_describe_signature_status(cert));
      bad = true;
    } else if (now > cert->valid_until) {
      log_fn(severity, LD_OR, "Certificate is expired");
      bad = true;
    } else if (signing_key && cert->signing_key_included &&
               !ed25519_pubkey_eq(&signing_key->pubkey, &cert->signing_key)) {
      log_fn(severity, LD_OR, "Certificate signed by unexpectd key!");
      bad = true;
    }
    if (!bad)
      goto done;
    zub_cert_free(cert);
    // Replacing a bad certificate takes both permission to create and the key to sign with.
    if (!may_create || !signing_key) {
      log_fn(severity, LD_OR, "Without signing key, can't create certificate");
      goto err;
    }
    cert = zub_cert_create(signing_key, cert_type, &keypair->pubkey, now, lifetime,
                           (flags & INIT_ED_KEY_CERT_WITH_SIGNER) ? CERT_FLAG_INCLUDE_SIGNING_KEY : 0);
    if (!cert) {
      log_fn(severity, LD_OR, "Couldn't create certificate");
      goto err;
    }
    // Only the certificate is written here, since the key files were found on disk and need no
    // change. A partly written file is removed, so that the next start does not meet a broken one.
    if (crypto_write_tagged_contents_to_file(cert_fname.c_str(), CERT_TYPESTRING, tag,
                                             cert->encoded, cert->encoded_len) < 0) {
      log_fn(severity, LD_OR, "Couldn't write cert to disk.");
      (void)zub_unlink(cert_fname.c_str());
      goto err;
    }
    goto done;
  }

generate:
  // The pair allocated for loading is released first, because ed_key_new returns one of its own.
  // When a certificate is needed, cert is filled by the same call.
  ed25519_keypair_free(keypair);
  keypair = ed_key_new(signing_key, flags, now, lifetime, cert_type, &cert);
  if (!keypair) {
    log_fn(severity, LD_OR, "Couldn't create keypair");
    goto err;
  }

write: {
  bool ok = true;
  // The sealed secret when a passphrase is chosen, else the plain one.
  int sealed = 0;
  if (encrypt_key) {
    new_file_t &box = written[0];
    // The slot takes the sealed name before its existence is noted, so that the note is about the
    // file really written.
    box.name = encrypted_fname;
    about_to_write(box);
    sealed = write_encrypted_secret_key(&keypair->seckey, encrypted_fname.c_str());
    if (sealed < 0) {
      ok = false;
    } else if (sealed > 0) {
      box.written = true;
      // Once the sealed secret is stored, a plain copy beside it would defeat the passphrase. With
      // an explicit file name both paths are the same, and this unlink would delete the box just
      // written.
      if (secret_fname != encrypted_fname)
        (void)zub_unlink(secret_fname.c_str());
    } else {
      fprintf(stderr, "Not encrypting the secret key.\n");
      // No passphrase was chosen, so the slot goes back to the plain name. The write below then
      // notes afresh whether that file existed.
      box.name = secret_fname;
    }
  }
  if (ok && sealed == 0)
    ok = written[0].written =
        ed25519_seckey_write_to_file(&keypair->seckey, about_to_write(written[0]).name.c_str(),
                                     tag) == 0;
  // Each step runs only if the one before it worked, and its slot is marked as written only on
  // success. The cleanup relies on those marks.
  if (ok && split)
    ok = written[1].written =
        ed25519_pubkey_write_to_file(&keypair->pubkey, about_to_write(written[1]).name.c_str(),
                                     tag) == 0;
  if (ok && cert)
    ok = written[2].written =
        crypto_write_tagged_contents_to_file(about_to_write(written[2]).name.c_str(),
                                             CERT_TYPESTRING, tag, cert->encoded,
                                             cert->encoded_len) == 0;
  if (!ok) {
    log_fn(severity, LD_OR, "Couldn't write keys or cert to file.");
    // Half a key on disk is worse than none; what was there before stays.
    for (const new_file_t &f : written)
      if (f.written && !f.existed)
        (void)zub_unlink(f.name.c_str());
    goto err;
  }
}

done:
  zub_free(got_tag);
  // The certificate passes to the caller when there is a place for it and is freed otherwise, so
  // it does not leak when cert_out is null.
  if (cert_out)
    *cert_out = cert;
  else
    zub_cert_free(cert);
  return keypair;

err:
  zub_free(got_tag);
  ed25519_keypair_free(keypair);
  zub_cert_free(cert);
  if (cert_out)
    *cert_out = nullptr;
  return nullptr;
}
