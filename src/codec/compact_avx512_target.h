// What the compact codec's AVX-512 files share: the vector header and the
// instruction set they are compiled for, function by function. Included
// only by those files (and only on x86-64), since it also quiets a warning
// for the rest of the file.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12's AVX-512 header starts several intrinsics from an undefined vector
// and then reports it as uninitialised wherever they are inlined (GCC bug
// 105593); the warning concerns the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

// Every function that touches a vector is compiled for these instructions
// and inlined only into others that are; none of them is reached unless
// codec::avx512::available() is true.
#define CV_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")]]
#define CV_AVX512_INLINE \
    [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"), gnu::always_inline]] inline
