#pragma once
// Starting and stopping the onion-service subsystem.

// At start-up: the circuit map, the services' staging list and the
// descriptor caches.
void hs_init(void);
// At shutdown, after the circuits are gone; safe before hs_init.
void hs_free_all(void);
