#pragma once
// Destroying secrets before their memory is released or reused: `memwipe`
// sits with the allocator so that layers below the crypto code can use it.

#include "lib/malloc/malloc.h"
