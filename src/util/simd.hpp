#pragma once
// simdjson, included once for every reader of large JSON; its inlined code trips a few GCC 12
// flow warnings that concern the library, not us.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <simdjson.h>
#pragma GCC diagnostic pop
#else
#include <simdjson.h>
#endif
