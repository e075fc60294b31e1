// Exact-arithmetic prelude shared by the calibration and temperature code.
//
// Their results are a bit-for-bit contract: every float and double operation
// rounds on its own, in the order written, and no multiply-add is fused. The
// build passes -ffp-contract=off; the pragmas below keep that true for these
// files whatever flags a consumer compiles them with (GCC fuses across
// statements on aarch64 and with -march=native by default). Include this
// header after every system header.
#ifndef MLX90640_ARITHMETIC_H
#define MLX90640_ARITHMETIC_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__FAST_MATH__)
#error "the temperature arithmetic must not be compiled with fast-math"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "float and double expressions must be evaluated in their own precision"
#endif

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace mlx90640_arithmetic {

// 2^k in double, exactly as the standard power function gives it for an
// integer exponent; ldexp keeps that exact whatever the quality of pow().
inline double PowerOfTwo(int exponent) {
    return std::ldexp(1.0, exponent);
}

// Correctly rounded IEEE square roots; a negative radicand gives NaN. On
// x86-64 the instruction is used directly: the library call, with its errno
// side effect, would otherwise guard every root. Elsewhere the builtins,
// compiled under the pragmas above (std::sqrt, declared before them, would
// not be inlined here).
#if defined(__x86_64__) && defined(__GNUC__)
inline float SquareRoot(float value) {
    float root;
    __asm__("sqrtss %1, %0" : "=x"(root) : "x"(value));
    return root;
}
inline double SquareRoot(double value) {
    double root;
    __asm__("sqrtsd %1, %0" : "=x"(root) : "x"(value));
    return root;
}
#elif defined(__GNUC__)
inline float SquareRoot(float value) {
    return __builtin_sqrtf(value);
}
inline double SquareRoot(double value) {
    return __builtin_sqrt(value);
}
#else
inline float SquareRoot(float value) {
    return std::sqrt(value);
}
inline double SquareRoot(double value) {
    return std::sqrt(value);
}
#endif

// A 16-bit device word read as signed: converting the unsigned value and
// subtracting 65536 when bit 15 is set is exact, and so is this.
inline float SignedWord(uint16_t word) {
    return static_cast<float>(static_cast<int16_t>(word));
}

// Float-to-integer conversion that truncates toward zero where the value fits
// and saturates where it does not: NaN gives 0, values beyond either end give
// that end. Never undefined, unlike a plain cast of an out-of-range value.
template <typename Int>
Int SaturatingTruncate(double value) {
    constexpr double kLowest = static_cast<double>(std::numeric_limits<Int>::lowest());
    constexpr double kHighest = static_cast<double>(std::numeric_limits<Int>::max());
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= kLowest) {
        return std::numeric_limits<Int>::lowest();
    }
    if (value >= kHighest) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

}  // namespace mlx90640_arithmetic

#endif  // MLX90640_ARITHMETIC_H
