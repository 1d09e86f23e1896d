// Fixed-size unsigned big numbers for RSA public-key operations with moduli up to 4096 bits.
// Limbs are 32 bits, least significant first, multiplied through 64-bit products, so the
// same code runs on the 32-bit target; nothing here allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>

constexpr uint32_t BIGNUM_MAX_BYTES = 512;
constexpr uint32_t BIGNUM_MAX_LIMBS = BIGNUM_MAX_BYTES / 4;

struct BigNum {
    std::array<uint32_t, BIGNUM_MAX_LIMBS> limbs;
    // Limbs in use; the top one is non-zero, and zero has none.
    uint32_t count;
};

// Reads a big-endian byte string (leading zero bytes allowed). -7707 when the value needs
// more than 512 bytes.
int32_t BIGNUM_fromBytes(BigNum& out, std::span<const uint8_t> bytes);

// Writes `x` as exactly `out.size()` big-endian bytes; false when it does not fit.
bool BIGNUM_toBytes(const BigNum& x, std::span<uint8_t> out);

// -1, 0 or 1 as a is below, equal to or above b.
int BIGNUM_compare(const BigNum& a, const BigNum& b);

// x mod n, `x_limbs` least significant first. -7303 for n = 0 or more than twice the
// largest size of limbs.
int32_t BIGNUM_reduce(BigNum& out, std::span<const uint32_t> x_limbs, const BigNum& n);

// base^exponent mod n by Montgomery multiplication and left-to-right square-and-multiply.
// n must be odd and base below n; `exponent` is big-endian. -7303 otherwise.
int32_t BIGNUM_modExp(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent, const BigNum& n);

// A modulus with the constants of Montgomery multiplication that depend on it alone, for
// callers that use one modulus many times (see BIGNUM_prepareModulus).
struct MontgomeryModulus {
    BigNum n;
    BigNum r_squared;   // R^2 mod n, R = 2^(limb bits * limbs)
    uint64_t n_factor;  // -n^-1 modulo 2^(limb bits)
};

// Fills `m` for an odd n; -7303 otherwise. BIGNUM_modExpPrepared(out, base, e, m) then gives
// what BIGNUM_modExp(out, base, e, n) gives, without the work that depends on n alone.
int32_t BIGNUM_prepareModulus(MontgomeryModulus& m, const BigNum& n);
int32_t BIGNUM_modExpPrepared(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent,
                              const MontgomeryModulus& m);

// The above run on 64-bit limbs where the compiler has 128-bit products. These
// always use 32-bit limbs, as the 32-bit target does, so that a 64-bit host tests that
// code too.
int32_t BIGNUM_reducePortable(BigNum& out, std::span<const uint32_t> x_limbs, const BigNum& n);
int32_t BIGNUM_modExpPortable(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent, const BigNum& n);
