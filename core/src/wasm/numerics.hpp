// The numeric instructions as functions: integer and float arithmetic,
// comparisons, conversions and the checks that make some of them trap.
//
// Integers are unsigned (std::uint32_t or std::uint64_t) and wrap; the
// signed forms reinterpret them. Floats are the native IEEE types; the
// operations whose result the native ones leave open (NaN results, min and
// max of zeros, rounding to nearest) are pinned down here. The interpreter
// keeps every value in a 64-bit slot; from_slot() and to_slot() convert.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "traps.hpp"

namespace kivo::wasm {

// ---- Slots ----------------------------------------------------------------------
// i32 and f32 live in the low 32 bits of a slot, upper bits zero.

template <class T>
inline T from_slot(std::uint64_t s) noexcept {
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(static_cast<std::uint32_t>(s));
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<double>(s);
  else
    return static_cast<T>(s);  // integers: truncated to their width
}

inline std::uint64_t to_slot(bool v) noexcept { return v ? 1 : 0; }
inline std::uint64_t to_slot(std::uint32_t v) noexcept { return v; }
inline std::uint64_t to_slot(std::uint64_t v) noexcept { return v; }
inline std::uint64_t to_slot(std::int32_t v) noexcept { return static_cast<std::uint32_t>(v); }
inline std::uint64_t to_slot(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v); }
inline std::uint64_t to_slot(float v) noexcept { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t to_slot(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

// ---- Shared by integers and floats (unsigned for integers) ----------------------

template <class T>
inline T add(T a, T b) noexcept {
  return a + b;
}
template <class T>
inline T sub(T a, T b) noexcept {
  return a - b;
}
template <class T>
inline T mul(T a, T b) noexcept {
  return a * b;
}
template <class T>
inline T div(T a, T b) noexcept {
  return a / b;
}  // integers: check first
template <class T>
inline bool eq(T a, T b) noexcept {
  return a == b;
}
template <class T>
inline bool ne(T a, T b) noexcept {
  return a != b;
}
template <class T>
inline bool lt(T a, T b) noexcept {
  return a < b;
}
template <class T>
inline bool gt(T a, T b) noexcept {
  return a > b;
}
template <class T>
inline bool le(T a, T b) noexcept {
  return a <= b;
}
template <class T>
inline bool ge(T a, T b) noexcept {
  return a >= b;
}

// ---- Integers ---------------------------------------------------------------------

template <class U>
using Signed = std::make_signed_t<U>;

template <class U>
inline bool eqz(U a) noexcept {
  return a == 0;
}
template <class U>
inline bool lt_s(U a, U b) noexcept {
  return Signed<U>(a) < Signed<U>(b);
}
template <class U>
inline bool gt_s(U a, U b) noexcept {
  return Signed<U>(a) > Signed<U>(b);
}
template <class U>
inline bool le_s(U a, U b) noexcept {
  return Signed<U>(a) <= Signed<U>(b);
}
template <class U>
inline bool ge_s(U a, U b) noexcept {
  return Signed<U>(a) >= Signed<U>(b);
}

template <class U>
inline U clz(U a) noexcept {
  return static_cast<U>(std::countl_zero(a));
}
template <class U>
inline U ctz(U a) noexcept {
  return static_cast<U>(std::countr_zero(a));
}
template <class U>
inline U popcnt(U a) noexcept {
  return static_cast<U>(std::popcount(a));
}
template <class U>
inline U bit_and(U a, U b) noexcept {
  return a & b;
}
template <class U>
inline U bit_or(U a, U b) noexcept {
  return a | b;
}
template <class U>
inline U bit_xor(U a, U b) noexcept {
  return a ^ b;
}

// Shift and rotate counts are taken modulo the width.
template <class U>
inline constexpr U kCountMask = std::numeric_limits<U>::digits - 1;
template <class U>
inline U shl(U a, U b) noexcept {
  return a << (b & kCountMask<U>);
}
template <class U>
inline U shr_u(U a, U b) noexcept {
  return a >> (b & kCountMask<U>);
}
template <class U>
inline U shr_s(U a, U b) noexcept {
  return static_cast<U>(Signed<U>(a) >> (b & kCountMask<U>));
}
template <class U>
inline U rotl(U a, U b) noexcept {
  return std::rotl(a, static_cast<int>(b & kCountMask<U>));
}
template <class U>
inline U rotr(U a, U b) noexcept {
  return std::rotr(a, static_cast<int>(b & kCountMask<U>));
}

// Division and remainder trap on a zero divisor, signed division also on the
// one quotient that does not fit (the most negative value over -1). Each
// check gives the trap or nullptr; the operation assumes it passed.

template <class U>
inline const TrapCode* div_s_trap(U a, U b) noexcept {
  if (b == 0) return &kDivideByZero;
  if (a == U{1} << kCountMask<U> && b == static_cast<U>(-1)) return &kIntegerOverflow;
  return nullptr;
}
template <class U>
inline const TrapCode* div_u_trap(U, U b) noexcept {  // also of both remainders
  return b == 0 ? &kDivideByZero : nullptr;
}
template <class U>
inline U div_s(U a, U b) noexcept {
  return static_cast<U>(Signed<U>(a) / Signed<U>(b));
}
template <class U>
inline U rem_u(U a, U b) noexcept {
  return a % b;
}
// The remainder of the most negative value by -1 is 0, not an overflow.
template <class U>
inline U rem_s(U a, U b) noexcept {
  return b == static_cast<U>(-1) ? 0 : static_cast<U>(Signed<U>(a) % Signed<U>(b));
}

// Sign extension of the low bits of `a` (as the narrow type N) to all of U.
template <class N, class U>
inline U extend_s(U a) noexcept {
  return static_cast<U>(static_cast<Signed<U>>(static_cast<N>(a)));
}

// ---- Floats -----------------------------------------------------------------------
// abs, neg and copysign work on the bits (U of the float's width): they
// change the sign bit alone, NaN payloads included.

template <class U>
inline constexpr U kSignBit = U{1} << kCountMask<U>;
template <class U>
inline U fabs_bits(U a) noexcept {
  return a & ~kSignBit<U>;
}
template <class U>
inline U fneg_bits(U a) noexcept {
  return a ^ kSignBit<U>;
}
template <class U>
inline U copysign_bits(U a, U b) noexcept {
  return (a & ~kSignBit<U>) | (b & kSignBit<U>);
}

// Rounding functions may return a signalling NaN unchanged; adding it to
// itself gives the quiet NaN the results must be.
template <class F>
inline F ceil(F a) noexcept {
  return std::isnan(a) ? a + a : std::ceil(a);
}
template <class F>
inline F floor(F a) noexcept {
  return std::isnan(a) ? a + a : std::floor(a);
}
template <class F>
inline F trunc(F a) noexcept {
  return std::isnan(a) ? a + a : std::trunc(a);
}
// Round to nearest, ties to even (the default rounding mode).
template <class F>
inline F nearest(F a) noexcept {
  return std::isnan(a) ? a + a : std::nearbyint(a);
}
template <class F>
inline F sqrt(F a) noexcept {
  return std::sqrt(a);
}

// A NaN operand gives a quiet NaN; -0 is the smaller zero.
template <class F>
inline F min(F a, F b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <class F>
inline F max(F a, F b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// ---- Conversions ------------------------------------------------------------------

// Integer to float and between float widths: the native conversion, which
// rounds to nearest. To, From are the target and source types; integers
// come as the signed or unsigned type their instruction reads them as.
template <class To, class From>
inline To convert(From a) noexcept {
  return static_cast<To>(a);
}

// 2^N for the N value bits of I, exact in every float type.
template <class I, class F>
constexpr F two_pow_digits() {
  return F(2) * static_cast<F>(std::numeric_limits<I>::max() / 2 + 1);
}

// Truncation of a float to the integer type I: the trap when x is NaN
// or its integer part does not fit I, else nullptr and trunc<I>() is exact.
template <class I, class F>
inline const TrapCode* trunc_trap(F x) noexcept {
  if (std::isnan(x)) return &kInvalidConversion;
  constexpr F hi = two_pow_digits<I, F>();
  if (!(x < hi)) return &kIntegerOverflow;
  if constexpr (std::is_signed_v<I>) {
    // Values down to (but excluding) -2^N - 1 truncate into range; when
    // that bound is not representable the next value below -2^N is out.
    constexpr bool exact = std::numeric_limits<F>::digits > std::numeric_limits<I>::digits + 1;
    if (exact ? !(x > -hi - F(1)) : !(x >= -hi)) return &kIntegerOverflow;
  } else {
    if (!(x > F(-1))) return &kIntegerOverflow;
  }
  return nullptr;
}
template <class I, class F>
inline I trunc_to(F x) noexcept {
  return static_cast<I>(x);
}

// Saturating truncation: out-of-range values give the nearest bound, NaN 0.
template <class I, class F>
inline I trunc_sat(F x) noexcept {
  if (std::isnan(x)) return 0;
  constexpr F hi = two_pow_digits<I, F>();
  if constexpr (std::is_signed_v<I>) {
    if (x <= -hi) return std::numeric_limits<I>::min();
  } else {
    if (x <= F(-1)) return 0;
  }
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace kivo::wasm
