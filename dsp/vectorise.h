#pragma once

// GCC at -O2 vectorises only loops that need no scalar remainder; the sample
// loops marked with this are worth one.
#if defined(__GNUC__) && !defined(__clang__)
#define MARROWFEN_VECTORISE __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define MARROWFEN_VECTORISE
#endif
