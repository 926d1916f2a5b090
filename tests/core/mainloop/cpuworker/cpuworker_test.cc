// The handshake workers and the waiting queue: real TAP and ntor onion
// skins answered through the pool, key updates reaching every worker, the
// limit of outstanding jobs, cancelling, dead circuits, the room check, the
// ntor/TAP ratio, culling and the estimates.
#include "core/mainloop/cpuworker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <filesystem>
#include <string>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_queue.h"
#include "core/mainloop/cpuworker_internal.h"
#include "core/or/channel.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/extend_info.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"

namespace {

using bytes = std::vector<uint8_t>;

struct Answer {
  or_circuit_t *circ;
  uint8_t cell_type;
  bytes reply, keys, nonce;
};
std::vector<Answer> answers;

int record_answer(or_circuit_t *circ, const created_cell_t *created, const char *keys,
                  size_t keys_len, const uint8_t *rend_nonce)
{
  answers.push_back({circ, created->cell_type,
                     bytes(created->reply, created->reply + created->handshake_len),
                     bytes(keys, keys + keys_len), bytes(rend_nonce, rend_nonce + DIGEST_LEN)});
  return 0;
}

// Holds workers inside generic jobs until released, so that handshake jobs
// stay outstanding; each records the key generation of its worker.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  std::map<const void *, int> generations;  // by worker state
  int replies = 0;
};

workqueue_reply_t gate_fn(void *state, void *arg)
{
  auto *g = static_cast<Gate *>(arg);
  std::unique_lock<std::mutex> lock(g->mu);
  g->generations[state] = cpuworker_state_generation(state);
  ++g->entered;
  g->cv.notify_all();
  g->cv.wait(lock, [g] { return g->open; });
  return WQ_RPL_REPLY;
}

void gate_reply(void *arg) { ++static_cast<Gate *>(arg)->replies; }

constexpr int kWorkers = 2;  // NumCPUs 1, plus one

void run_loop_until(const std::function<bool()> &done)
{
  while (!done())
    (void)zub_libevent_run_event_loop(zub_libevent_get_base(), 1);
}

class CpuWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    static bool done;  // the pool and event base live until exit
    if (done)
      return;
    done = true;
    curve25519_init();
    zub_libevent_initialize(nullptr);
    get_options_mutable()->NumCPUs = 1;
    crypto_rand(reinterpret_cast<char *>(id_), sizeof(id_));
    router_set_my_id_digest(id_);
    tap_key_ = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(tap_key_, 1024));
    ASSERT_EQ(0, curve25519_keypair_generate(&ntor_key_, 0));
    router_set_onion_keys(crypto_pk_copy_full(tap_key_), nullptr);
    router_set_curve25519_onion_keys(&ntor_key_, nullptr);
    cpu_init();
    cpuworker_hooks()->onionskin_answer = record_answer;
  }
  void SetUp() override
  {
    answers.clear();
    memcpy(node_.identity_digest, id_, sizeof(id_));
    node_.onion_key = tap_key_;
    node_.curve25519_onion_key = ntor_key_.pubkey;
    chan_.is_client = 1;
  }
  void TearDown() override
  {
    clear_pending_onions();
    for (or_circuit_t *c : circs_)
      zub_free(c);
    for (auto &s : states_)
      onion_handshake_state_release(&s);
  }

  or_circuit_t *circ()
  {
    auto *c = zub_new_zero<or_circuit_t>();
    c->base_.magic = OR_CIRCUIT_MAGIC;
    c->base_.purpose = CIRCUIT_PURPOSE_OR;
    c->p_chan = &chan_;
    circs_.push_back(c);
    return c;
  }
  // A real client request of `type`; the client's state is kept at `idx`.
  create_cell_t *request(int type, size_t *idx = nullptr)
  {
    auto *cell = zub_new_zero<create_cell_t>();
    states_.emplace_back();
    const int n = onion_skin_create(type, &node_, &states_.back(), cell->onionskin);
    EXPECT_GT(n, 0);
    cell->cell_type = type == ONION_HANDSHAKE_TYPE_TAP ? CELL_CREATE : CELL_CREATE2;
    cell->handshake_type = uint16_t(type);
    cell->handshake_len = uint16_t(n);
    if (idx)
      *idx = states_.size() - 1;
    return cell;
  }
  // The cheapest request for queue tests: it is never answered.
  static create_cell_t *bare_request(uint16_t type)
  {
    auto *cell = zub_new_zero<create_cell_t>();
    cell->handshake_type = type;
    return cell;
  }
  void close_gate(Gate &g, int workers = kWorkers)
  {
    for (int i = 0; i < workers; ++i)
      cpuworker_queue_work(WQ_PRI_HIGH, gate_fn, gate_reply, &g);
    std::unique_lock<std::mutex> lock(g.mu);
    g.cv.wait(lock, [&] { return g.entered == workers; });
  }
  static void open_gate(Gate &g)
  {
    {
      std::lock_guard<std::mutex> lock(g.mu);
      g.open = true;
    }
    g.cv.notify_all();
  }

  static inline uint8_t id_[DIGEST_LEN];
  static inline crypto_pk_t *tap_key_;
  static inline curve25519_keypair_t ntor_key_;
  extend_info_t node_{};
  channel_t chan_{};
  std::vector<or_circuit_t *> circs_;
  std::vector<onion_handshake_state_t> states_ = std::vector<onion_handshake_state_t>();
};

TEST_F(CpuWorker, RepliesCompleteTheClientsHandshake)
{
  struct {
    int type;
    uint8_t created_type;
    size_t reply_len;
  } cases[] = {
      {ONION_HANDSHAKE_TYPE_TAP, CELL_CREATED, 148},
      {ONION_HANDSHAKE_TYPE_NTOR, CELL_CREATED2, 64},
  };
  states_.reserve(8);
  for (const auto &c : cases) {
    answers.clear();
    size_t idx = 0;
    or_circuit_t *oc = circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(oc, request(c.type, &idx)));
    EXPECT_NE(oc->workqueue_entry, nullptr);
    run_loop_until([] { return !answers.empty(); });
    ASSERT_EQ(answers.size(), 1u);
    const Answer &a = answers[0];
    EXPECT_EQ(a.circ, oc);
    EXPECT_EQ(oc->workqueue_entry, nullptr);
    EXPECT_EQ(a.cell_type, c.created_type);
    ASSERT_EQ(a.reply.size(), c.reply_len);
    bytes keys(72), nonce(DIGEST_LEN);
    ASSERT_EQ(0, onion_skin_client_handshake(c.type, &states_[idx], a.reply.data(), a.reply.size(),
                                             keys.data(), keys.size(), nonce.data(), nullptr));
    EXPECT_EQ(keys, a.keys) << c.type;
    EXPECT_EQ(nonce, a.nonce) << c.type;
  }
  EXPECT_EQ(cpuworker_total_pending_tasks(), 0);
}

TEST_F(CpuWorker, BadOnionSkinClosesWithProtocolReason)
{
  or_circuit_t *oc = circ();
  create_cell_t *cell = bare_request(ONION_HANDSHAKE_TYPE_NTOR);
  cell->cell_type = CELL_CREATE2;
  cell->handshake_len = 3;  // no ntor request is this short
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(oc, cell));
  run_loop_until([] { return cpuworker_total_pending_tasks() == 0; });
  EXPECT_TRUE(answers.empty());
  EXPECT_NE(oc->base_.marked_for_close, 0);
  EXPECT_EQ(oc->base_.marked_for_close_reason, END_CIRC_REASON_ZUBPROTOCOL);
}

TEST_F(CpuWorker, MissingPreviousHopIsRefused)
{
  or_circuit_t *oc = circ();
  oc->p_chan = nullptr;
  EXPECT_EQ(-1, assign_onionskin_to_cpuworker(oc, bare_request(ONION_HANDSHAKE_TYPE_NTOR)));
  EXPECT_EQ(cpuworker_total_pending_tasks(), 0);
}

TEST_F(CpuWorker, KeyRotationReachesEveryWorkerBetweenJobs)
{
  Gate before;
  close_gate(before);
  open_gate(before);
  run_loop_until([&] { return before.replies == kWorkers; });
  // Workers may stand at different generations here: one asleep through
  // two earlier updates applies only the newer (a repeated run has those).
  ASSERT_EQ(before.generations.size(), size_t(kWorkers));

  // Only the new key works from now on.
  curve25519_keypair_t fresh;
  ASSERT_EQ(0, curve25519_keypair_generate(&fresh, 0));
  router_set_curve25519_onion_keys(&fresh, nullptr);
  cpuworkers_rotate_keyinfo();
  Gate after;
  close_gate(after);
  ASSERT_EQ(after.generations.size(), size_t(kWorkers));
  for (const auto &[state, generation] : after.generations)
    EXPECT_EQ(generation, before.generations.at(state) + 1);
  open_gate(after);
  run_loop_until([&] { return after.replies == kWorkers; });

  node_.curve25519_onion_key = fresh.pubkey;
  states_.reserve(2 * kWorkers);
  for (int i = 0; i < 2 * kWorkers; ++i)
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(circ(), request(ONION_HANDSHAKE_TYPE_NTOR)));
  run_loop_until([] { return cpuworker_total_pending_tasks() == 0; });
  EXPECT_EQ(answers.size(), size_t(2 * kWorkers));
  for (or_circuit_t *c : circs_)
    EXPECT_EQ(c->base_.marked_for_close, 0);

  router_set_curve25519_onion_keys(&ntor_key_, nullptr);
  cpuworkers_rotate_keyinfo();
}

TEST_F(CpuWorker, RotatingWhileWorkersAnswerLeavesThemTheirCopies)
{
  // The relay's own rotation, with its key files in a private directory.
  char dir_template[] = "/tmp/zub-cpuworker-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string dir = dir_template;
  or_options_t *o = get_options_mutable();
  char *saved_data = o->DataDirectory, *saved_keys = o->KeyDirectory;
  o->DataDirectory = zub_strdup(dir.c_str());
  o->KeyDirectory = zub_strdup(dir.c_str());
  constexpr int kRounds = 4, kPerRound = 6;
  states_.reserve(kRounds * kPerRound);
  for (int round = 0; round < kRounds; ++round) {
    answers.clear();
    crypto_pk_t *tap = nullptr, *last_tap = nullptr;
    dup_onion_keys(&tap, &last_tap);
    node_.onion_key = tap;
    node_.curve25519_onion_key = router_curve25519_onion_key_mutable(0)->pubkey;
    for (int i = 0; i < kPerRound; ++i)
      ASSERT_EQ(0, assign_onionskin_to_cpuworker(
                       circ(), request(i % 2 ? ONION_HANDSHAKE_TYPE_TAP : ONION_HANDSHAKE_TYPE_NTOR)));
    // The keys change under the queued jobs; the previous ones still answer.
    rotate_onion_key();
    cpuworkers_rotate_keyinfo();
    run_loop_until([] { return cpuworker_total_pending_tasks() == 0; });
    EXPECT_EQ(answers.size(), size_t(kPerRound)) << round;
    crypto_pk_free(tap);
    crypto_pk_free(last_tap);
  }
  for (or_circuit_t *c : circs_)
    EXPECT_EQ(c->base_.marked_for_close, 0);

  node_.onion_key = tap_key_;
  router_set_onion_keys(crypto_pk_copy_full(tap_key_), nullptr);
  router_set_curve25519_onion_keys(&ntor_key_, nullptr);
  cpuworkers_rotate_keyinfo();
  zub_free(o->DataDirectory);
  zub_free(o->KeyDirectory);
  o->DataDirectory = saved_data;
  o->KeyDirectory = saved_keys;
  std::filesystem::remove_all(dir);
}

TEST_F(CpuWorker, FullPoolQueuesAndTheReplyHandsOver)
{
  const int max = cpuworker_max_pending_tasks();
  ASSERT_EQ(max, 64);
  Gate g;
  close_gate(g);
  states_.reserve(size_t(max) + 1);
  for (int i = 0; i < max; ++i)
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(circ(), request(ONION_HANDSHAKE_TYPE_NTOR)));
  EXPECT_EQ(cpuworker_total_pending_tasks(), max);
  or_circuit_t *extra = circ();
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(extra, request(ONION_HANDSHAKE_TYPE_NTOR)));
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_NTOR), 1);
  EXPECT_NE(extra->onionqueue_entry, nullptr);
  EXPECT_EQ(extra->workqueue_entry, nullptr);

  open_gate(g);
  // The reply that frees a slot hands the waiting request to a worker, and
  // its own answer may come back in the same batch of replies: wait for it
  // to leave the waiting queue, not for it to be outstanding, which may
  // already be over when the loop returns.
  run_loop_until([&] { return extra->onionqueue_entry == nullptr; });
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_NTOR), 0);
  run_loop_until([&] { return answers.size() == size_t(max) + 1; });
  run_loop_until([&] { return g.replies == kWorkers; });
  EXPECT_EQ(extra->workqueue_entry, nullptr);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                          [&](const Answer &a) { return a.circ == extra; }),
            1);
  // Handed over by a reply, so never answered first.
  EXPECT_NE(answers.front().circ, extra);
}

TEST_F(CpuWorker, CancelledJobNeverReplies)
{
  Gate g;
  close_gate(g);
  or_circuit_t *oc = circ();
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(oc, request(ONION_HANDSHAKE_TYPE_NTOR)));
  ASSERT_EQ(cpuworker_total_pending_tasks(), 1);
  onion_pending_remove(oc);
  EXPECT_EQ(oc->workqueue_entry, nullptr);
  EXPECT_EQ(cpuworker_total_pending_tasks(), 0);
  open_gate(g);
  run_loop_until([&] { return g.replies == kWorkers; });
  // A job queued after it comes back, so the cancelled one had its chance.
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(circ(), request(ONION_HANDSHAKE_TYPE_NTOR)));
  run_loop_until([] { return cpuworker_total_pending_tasks() == 0; });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].circ, oc);
}

TEST_F(CpuWorker, CircuitFreedWhileItsJobRunsIsReleasedByTheReply)
{
  Gate g;
  close_gate(g);
  or_circuit_t *oc = or_circuit_new(0, nullptr);  // the reply frees it
  oc->base_.purpose = CIRCUIT_PURPOSE_OR;
  oc->p_chan = &chan_;
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(oc, request(ONION_HANDSHAKE_TYPE_NTOR)));
  // Released while a worker holds the job: the memory stays, stamped dead.
  circuit_free_(&oc->base_);
  ASSERT_EQ(oc->base_.magic, DEAD_CIRCUIT_MAGIC);
  open_gate(g);
  run_loop_until([&] { return cpuworker_total_pending_tasks() == 0 && g.replies == kWorkers; });
  EXPECT_TRUE(answers.empty());
}

TEST_F(CpuWorker, EstimatesUseMeasurementsFromOneHundredOn)
{
  onionskin_totals_t *t = cpuworker_totals_for_testing(ONION_HANDSHAKE_TYPE_NTOR);
  const onionskin_totals_t saved = *t;
  *t = {99, 99 * 5000, 0};
  EXPECT_EQ(estimated_usec_for_onionskins(3, ONION_HANDSHAKE_TYPE_NTOR), 3000u);
  *t = {100, 100 * 5000, 0};
  EXPECT_EQ(estimated_usec_for_onionskins(3, ONION_HANDSHAKE_TYPE_NTOR), 15000u);
  EXPECT_EQ(estimated_usec_for_onionskins(3, 7), 3000u);
  *t = saved;
}

TEST_F(CpuWorker, TimingIgnoresNegativeAndUnbelievableSpans)
{
  onionskin_totals_t *t = cpuworker_totals_for_testing(ONION_HANDSHAKE_TYPE_TAP);
  const onionskin_totals_t saved = *t;
  *t = {10, 1000, 2000};
  cpuworker_note_timing(ONION_HANDSHAKE_TYPE_TAP, 100, -5);  // a clock step
  cpuworker_note_timing(ONION_HANDSHAKE_TYPE_TAP, 100, 2000000);
  EXPECT_EQ(t->n, 10u);
  cpuworker_note_timing(ONION_HANDSHAKE_TYPE_TAP, 100, 300);
  EXPECT_EQ(t->n, 11u);
  EXPECT_EQ(t->usec, 1100u);
  EXPECT_EQ(t->overhead_usec, 2300u);
  *t = {499999, 4, 8};
  cpuworker_note_timing(ONION_HANDSHAKE_TYPE_TAP, 2, 4);
  EXPECT_EQ(t->n, 250000u);
  EXPECT_EQ(t->usec, 3u);
  EXPECT_EQ(t->overhead_usec, 6u);
  *t = saved;
}

class OnionQueue : public CpuWorker {
 protected:
  void SetUp() override
  {
    CpuWorker::SetUp();
    update_approx_time(1000000);
  }
  // Queues one bare request; its result.
  int add(uint16_t type, or_circuit_t **out = nullptr)
  {
    or_circuit_t *c = circ();
    create_cell_t *cell = bare_request(type);
    const int r = onion_pending_add(c, cell);
    if (r < 0)
      zub_free(cell);
    if (out)
      *out = c;
    return r;
  }
};

TEST_F(OnionQueue, RoomCheckAboveFiftyWaiting)
{
  // MaxOnionQueueDelay 1750 ms, one processor.
  struct {
    uint16_t type;
    uint64_t usec_each;
    int first_result, fifty_first_result;
  } cases[] = {
      {ONION_HANDSHAKE_TYPE_NTOR, 1000, 0, 0},     // 50 ms to drain
      {ONION_HANDSHAKE_TYPE_NTOR, 40000, 0, -1},   // 2000 ms
      {ONION_HANDSHAKE_TYPE_TAP, 20000, 0, 0},     // 1000 ms
      {ONION_HANDSHAKE_TYPE_TAP, 30000, 0, -1},    // 1500 ms: over two thirds
  };
  for (const auto &c : cases) {
    onionskin_totals_t *t = cpuworker_totals_for_testing(c.type);
    const onionskin_totals_t saved = *t;
    *t = {100, 100 * c.usec_each, 0};
    for (int i = 0; i < 49; ++i)
      ASSERT_EQ(0, add(c.type));
    EXPECT_EQ(add(c.type), c.first_result) << c.usec_each;  // 49 waiting: always room
    EXPECT_EQ(add(c.type), c.fifty_first_result) << c.usec_each;
    *t = saved;
    clear_pending_onions();
    EXPECT_EQ(onion_num_pending(c.type), 0);
  }
}

TEST_F(OnionQueue, StaleRequestsAreCulledByTheNextArrival)
{
  or_circuit_t *old = nullptr, *newer = nullptr;
  ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_NTOR, &old));
  update_approx_time(1000000 + 4);
  ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_NTOR, &newer));
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_NTOR), 2);
  EXPECT_EQ(old->base_.marked_for_close, 0);

  update_approx_time(1000000 + 5);
  ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_TAP));  // another type culls nothing here
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_NTOR), 2);
  ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_NTOR));
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_NTOR), 2);
  EXPECT_EQ(old->onionqueue_entry, nullptr);
  EXPECT_EQ(old->base_.marked_for_close_reason, END_CIRC_REASON_RESOURCELIMIT);
  EXPECT_NE(newer->onionqueue_entry, nullptr);
  EXPECT_EQ(newer->base_.marked_for_close, 0);
}

TEST_F(OnionQueue, TenNtorThenOneTap)
{
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_NTOR));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_TAP));
  std::string order;
  create_cell_t *cell = nullptr;
  while (or_circuit_t *c = onion_next_task(&cell)) {
    EXPECT_EQ(c->onionqueue_entry, nullptr);
    order += cell->handshake_type == ONION_HANDSHAKE_TYPE_TAP ? 'T' : 'N';
    zub_free(cell);
  }
  ASSERT_EQ(order.size(), 33u);
  // The counter may carry over from earlier choices; from the first TAP on
  // the pattern is fixed.
  const size_t first = order.find('T');
  ASSERT_LE(first, 10u);
  EXPECT_EQ(order.substr(first, 23), "T" + std::string(10, 'N') + "T" + std::string(10, 'N') + "T");
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_NTOR), 0);
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_TAP), 0);
}

TEST_F(OnionQueue, RemoveAndOutOfRange)
{
  or_circuit_t *c = nullptr;
  ASSERT_EQ(0, add(ONION_HANDSHAKE_TYPE_TAP, &c));
  onion_pending_remove(c);
  EXPECT_EQ(c->onionqueue_entry, nullptr);
  EXPECT_EQ(onion_num_pending(ONION_HANDSHAKE_TYPE_TAP), 0);
  EXPECT_EQ(-1, add(3));
  create_cell_t *cell = nullptr;
  EXPECT_EQ(onion_next_task(&cell), nullptr);
}

}  // namespace
