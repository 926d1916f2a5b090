// zub_test_seed command for a directory cache's descriptor store: a store
// file as a rebuild leaves it and a journal whose last append was cut short.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/dirdoc_gen.h"
#include "support/seed_datadir.h"

namespace {

constexpr int kMaxRelays = 64;

// The relay's descriptor as a cache keeps it, with the annotations a
// download leaves in front.
std::string cached_descriptor(int relay, time_t published)
{
  dirgen::DescLayout l;
  l.relay = relay;
  l.published = published;
  l.annotations = {"@downloaded-at " + dirgen::iso_time(published + 30),
                   "@source \"127.0.0.1\""};
  return dirgen::server_descriptor(l);
}

// "cached-descriptors" holds relays 0 to store-1, oldest first; the
// journal holds the next `journal` relays in arrival order, the last of
// them cut after `cut` bytes (default: half of it).
int cmd_descriptor_store(const seed::Args &a)
{
  const long n_store = a.num("store", 5), n_journal = a.num("journal", 3);
  if (n_store < 0 || n_journal < 1 || n_store + n_journal > kMaxRelays) {
    fprintf(stderr, "zub_test_seed: --store and --journal (at least 1) must add up to at most %d\n",
            kMaxRelays);
    return 2;
  }
  std::string store, journal, last;
  int relay = 0;
  // Published within the last hours: old enough to sort, young enough to
  // be kept without a consensus.
  for (long i = 0; i < n_store; ++i, ++relay)
    store += cached_descriptor(relay, a.now - 7200 + relay * 60);
  for (long i = 0; i < n_journal; ++i, ++relay) {
    const std::string text = cached_descriptor(relay, a.now - 3600 + relay * 60);
    if (i + 1 < n_journal)
      journal += text;
    else
      last = text;
  }
  const long cut = a.num("cut", long(last.size() / 2));
  if (cut < 0 || size_t(cut) >= last.size()) {
    fprintf(stderr, "zub_test_seed: --cut must be below the entry's %zu bytes\n", last.size());
    return 2;
  }
  journal += last.substr(0, size_t(cut));
  return seed::write_file(a.dir, "cached-descriptors", store) &&
                 seed::write_file(a.dir, "cached-descriptors.new", journal)
             ? 0
             : 1;
}

const seed::Command kDescriptorStore("descriptor-store", "[--store N] [--journal N] [--cut BYTES]",
                                     "store journal cut", cmd_descriptor_store);

}  // namespace
