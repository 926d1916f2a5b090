#pragma once
// The node list's inner operations, for the node-list files and tests.

#include "lib/malloc/malloc.h"

struct networkstatus_t;
struct node_t;

// Finds the node of an identity, or creates an empty one at the end of the
// list and files it in the RSA map.
node_t *node_get_or_create(const char *identity_digest);
// Takes the node out of the Ed25519 map and the list (and of the RSA map
// when asked); it is then in no list.
void nodelist_drop_node(node_t *node, int remove_from_ht);
// Frees a node that is in no list (fatal otherwise), releasing its
// microdescriptor. Accepts null.
void node_free_(node_t *node);
#define node_free(n) FREE_AND_NULL(node_free_, (n))
// 1 when the node was filed under (taken out from) its Ed25519 key.
int node_add_to_ed25519_map(node_t *node);
int node_remove_from_ed25519_map(node_t *node);
void node_add_to_address_set(const node_t *node);
void node_set_country(node_t *node);
void node_set_hsdir_index(node_t *node, const networkstatus_t *ns);
// Addresses a relay is expected to have, for sizing the address set.
int get_estimated_address_per_node(void);
