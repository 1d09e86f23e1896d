#include "crypto/bignum.h"

#include <algorithm>

#include "crypto/status.h"

namespace {

uint32_t significant_limbs(const uint32_t* limbs, uint32_t count)
{
    while (count > 0 && limbs[count - 1] == 0)
        --count;
    return count;
}

void set_from_limbs(BigNum& out, const uint32_t* limbs, uint32_t count)
{
    out.limbs.fill(0);
    std::copy(limbs, limbs + count, out.limbs.begin());
    out.count = significant_limbs(out.limbs.data(), count);
}

// The arithmetic on limbs of type Limb with double-width products in Wide: 32-bit limbs
// with 64-bit products everywhere, or 64-bit limbs where the compiler offers a 128-bit
// type. Numbers come in and go out as BigNum (32-bit limbs).
template <typename Limb, typename Wide>
struct Arithmetic {
    static constexpr unsigned BITS = sizeof(Limb) * 8;
    static constexpr uint32_t PER_LIMB = sizeof(Limb) / 4;  // 32-bit limbs in one Limb
    static constexpr uint32_t MAX = BIGNUM_MAX_LIMBS / PER_LIMB;
    static constexpr Wide BASE = Wide{1} << BITS;
    using Array = std::array<Limb, MAX>;

    // Limbs [0, count) of `x` (32-bit limbs, least significant first), as `count` Limbs.
    static void load(Limb* out, const uint32_t* x, uint32_t x_len, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            Limb v = 0;
            for (uint32_t k = 0; k < PER_LIMB; ++k) {
                const uint32_t at = i * PER_LIMB + k;
                if (at < x_len)
                    v |= static_cast<Limb>(static_cast<Limb>(x[at]) << (32 * k));
            }
            out[i] = v;
        }
    }

    static void store(BigNum& out, const Limb* x, uint32_t count)
    {
        std::array<uint32_t, BIGNUM_MAX_LIMBS> limbs{};
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t k = 0; k < PER_LIMB; ++k)
                limbs[i * PER_LIMB + k] = static_cast<uint32_t>(x[i] >> (32 * k));
        set_from_limbs(out, limbs.data(), count * PER_LIMB);
    }

    static unsigned leading_zero_bits(Limb x)
    {
        unsigned n = 0;
        for (Limb bit = static_cast<Limb>(Limb{1} << (BITS - 1)); bit != 0 && (x & bit) == 0; bit >>= 1)
            ++n;
        return n;
    }

    // x mod n by long division (Knuth, TAOCP vol. 2, 4.3.1, algorithm D), remainder only.
    static int32_t remainder(BigNum& out, std::span<const uint32_t> x32, const BigNum& n32)
    {
        if (n32.count == 0 || n32.count > BIGNUM_MAX_LIMBS || x32.size() > 2 * size_t{BIGNUM_MAX_LIMBS})
            return TK_ERR_KEY_INVALID;
        const uint32_t x32_len = static_cast<uint32_t>(x32.size());
        const uint32_t nl = (n32.count + PER_LIMB - 1) / PER_LIMB;
        std::array<Limb, 2 * MAX> x;
        uint32_t xl = (x32_len + PER_LIMB - 1) / PER_LIMB;
        load(x.data(), x32.data(), x32_len, xl);
        while (xl > 0 && x[xl - 1] == 0)
            --xl;
        Array n;
        load(n.data(), n32.limbs.data(), n32.count, nl);

        if (xl < nl) {
            store(out, x.data(), xl);
            return TK_OK;
        }
        if (nl == 1) {
            Wide r = 0;
            for (uint32_t i = xl; i-- > 0;)
                r = ((r << BITS) | x[i]) % n[0];
            const Limb limb = static_cast<Limb>(r);
            store(out, &limb, 1);
            return TK_OK;
        }

        // Both numbers are shifted so that the divisor's top bit is set, which keeps each
        // estimated quotient digit at most two above the true one.
        const unsigned shift = leading_zero_bits(n[nl - 1]);
        auto shifted = [shift](Limb high, Limb low) {
            return shift == 0 ? high : static_cast<Limb>((high << shift) | (low >> (BITS - shift)));
        };
        Array v;
        std::array<Limb, 2 * MAX + 1> u;
        for (uint32_t i = nl; i-- > 0;)
            v[i] = shifted(n[i], i > 0 ? n[i - 1] : 0);
        u[xl] = shifted(0, x[xl - 1]);
        for (uint32_t i = xl; i-- > 0;)
            u[i] = shifted(x[i], i > 0 ? x[i - 1] : 0);

        for (uint32_t j = xl - nl + 1; j-- > 0;) {
            const Wide top = (Wide{u[j + nl]} << BITS) | u[j + nl - 1];
            Wide qhat = top / v[nl - 1];
            Wide rhat = top % v[nl - 1];
            while (qhat >= BASE || qhat * v[nl - 2] > ((rhat << BITS) | u[j + nl - 2])) {
                --qhat;
                rhat += v[nl - 1];
                if (rhat >= BASE)
                    break;
            }

            // u[j .. j + nl] -= qhat * v
            const Limb q = static_cast<Limb>(qhat);
            Limb carry = 0;
            Limb borrow = 0;
            for (uint32_t i = 0; i < nl; ++i) {
                const Wide p = Wide{q} * v[i] + carry;
                carry = static_cast<Limb>(p >> BITS);
                const Limb low = static_cast<Limb>(p);
                const Limb ui = u[i + j];
                const Limb d = static_cast<Limb>(ui - low);
                // At most one of the two borrows can happen: ui < low leaves d >= 1.
                const Limb next_borrow = (ui < low || d < borrow) ? 1 : 0;
                u[i + j] = static_cast<Limb>(d - borrow);
                borrow = next_borrow;
            }
            const Wide taken = Wide{carry} + borrow;
            const bool negative = Wide{u[j + nl]} < taken;
            u[j + nl] = static_cast<Limb>(u[j + nl] - static_cast<Limb>(taken));

            // The estimate was one too large: add the divisor back once; the carry out of
            // the top limb cancels the borrow above.
            if (negative) {
                Wide sum = 0;
                for (uint32_t i = 0; i < nl; ++i) {
                    sum += Wide{u[i + j]} + v[i];
                    u[i + j] = static_cast<Limb>(sum);
                    sum >>= BITS;
                }
                u[j + nl] = static_cast<Limb>(u[j + nl] + static_cast<Limb>(sum));
            }
        }

        Array r;
        for (uint32_t i = 0; i < nl; ++i)
            r[i] = shift == 0 ? u[i] : static_cast<Limb>((u[i] >> shift) | (u[i + 1] << (BITS - shift)));
        store(out, r.data(), nl);
        return TK_OK;
    }

    // -n^-1 mod 2^BITS for odd n: Newton's iteration doubles the correct low bits each
    // step, starting from the 3 that n itself gets right.
    static Limb montgomery_factor(Limb n0)
    {
        Limb inv = n0;
        for (int i = 0; i < 5; ++i)
            inv = static_cast<Limb>(inv * static_cast<Limb>(2 - n0 * inv));
        return static_cast<Limb>(0 - inv);
    }

    // x (len limbs plus a top limb of 0 or 1) is below 2n; one subtraction brings it below n.
    static void subtract_if_not_below(Limb* x, Limb top, const Limb* n, uint32_t len)
    {
        bool subtract = top != 0;
        if (!subtract) {
            subtract = true;
            for (uint32_t i = len; i-- > 0;) {
                if (x[i] != n[i]) {
                    subtract = x[i] > n[i];
                    break;
                }
            }
        }
        if (!subtract)
            return;
        Limb borrow = 0;
        for (uint32_t i = 0; i < len; ++i) {
            const Limb d = static_cast<Limb>(x[i] - n[i]);
            const Limb next_borrow = (x[i] < n[i] || d < borrow) ? 1 : 0;
            x[i] = static_cast<Limb>(d - borrow);
            borrow = next_borrow;
        }
    }

    // a * b + c + d, which always fits two limbs: the low limb returned, the high one in d.
    // Added limb by limb, which compilers turn into add-with-carry better than wide additions.
    [[gnu::always_inline]] static inline Limb multiply_add(Limb a, Limb b, Limb c, Limb& d)
    {
        const Wide p = Wide{a} * b;
        Limb low = static_cast<Limb>(p);
        Limb high = static_cast<Limb>(p >> BITS);
        low += c;
        high += low < c ? 1 : 0;
        low += d;
        high += low < d ? 1 : 0;
        d = high;
        return low;
    }

    // out = a * b / R mod n with R = 2^(BITS * len), for a, b < n (all len limbs, n odd).
    // Each step adds a * b[i] and the multiple of n that clears the lowest limb, and drops that
    // limb, in one pass: the two products of each limb carry in separate chains, which the
    // processor overlaps. t stays below 2n, so its top is one bit. `out` may alias a or b.
    static void montgomery_multiply(Limb* out, const Limb* a, const Limb* b, const Limb* n, uint32_t len,
                                    Limb n_factor)
    {
        std::array<Limb, MAX> t{};
        Limb top = 0;
        for (uint32_t i = 0; i < len; ++i) {
            const Limb bi = b[i];
            Wide p = Wide{a[0]} * bi + t[0];
            const Limb m = static_cast<Limb>(static_cast<Limb>(p) * n_factor);
            Wide q = Wide{m} * n[0] + static_cast<Limb>(p);
            Limb carry_ab = static_cast<Limb>(p >> BITS);
            Limb carry_mn = static_cast<Limb>(q >> BITS);
            for (uint32_t j = 1; j < len; ++j) {
                const Limb low = multiply_add(a[j], bi, t[j], carry_ab);
                t[j - 1] = multiply_add(m, n[j], low, carry_mn);
            }
            const Wide sum = Wide{top} + carry_ab + carry_mn;
            t[len - 1] = static_cast<Limb>(sum);
            top = static_cast<Limb>(sum >> BITS);
        }
        subtract_if_not_below(t.data(), top, n, len);
        std::copy(t.begin(), t.begin() + len, out);
    }

    // out = a * a / R mod n, for a < n: the square from each cross product taken once and
    // doubled, then reduced a limb at a time (REDC). About a quarter fewer products than
    // montgomery_multiply; it does all but one step of a public-key exponentiation.
    static void montgomery_square(Limb* out, const Limb* a, const Limb* n, uint32_t len, Limb n_factor)
    {
        std::array<Limb, 2 * MAX> t{};
        // Cross products a[i] * a[j], j > i, row by row; rows in pairs as in the reduction below.
        uint32_t i = 0;
        for (; i + 2 < len; i += 2) {
            Limb carry0 = 0;
            Limb carry1 = 0;
            t[2 * i + 1] = multiply_add(a[i], a[i + 1], t[2 * i + 1], carry0);
            t[2 * i + 2] = multiply_add(a[i], a[i + 2], t[2 * i + 2], carry0);
            for (uint32_t j = i + 3; j < len; ++j) {
                t[i + j] = multiply_add(a[i], a[j], t[i + j], carry0);
                t[i + j] = multiply_add(a[i + 1], a[j - 1], t[i + j], carry1);
            }
            t[i + len] = carry0;
            t[i + len] = multiply_add(a[i + 1], a[len - 1], t[i + len], carry1);
            t[i + len + 1] = carry1;
        }
        for (; i + 1 < len; ++i) {
            Limb carry = 0;
            for (uint32_t j = i + 1; j < len; ++j)
                t[i + j] = multiply_add(a[i], a[j], t[i + j], carry);
            t[i + len] = carry;
        }
        Limb top_bit = 0;
        for (uint32_t k = 0; k < 2 * len; ++k) {
            const Limb next = static_cast<Limb>(t[k] >> (BITS - 1));
            t[k] = static_cast<Limb>((t[k] << 1) | top_bit);
            top_bit = next;
        }
        Limb carry = 0;
        for (uint32_t k = 0; k < len; ++k) {
            const Wide square = Wide{a[k]} * a[k];
            Wide sum = Wide{t[2 * k]} + static_cast<Limb>(square) + carry;
            t[2 * k] = static_cast<Limb>(sum);
            sum = Wide{t[2 * k + 1]} + static_cast<Limb>(square >> BITS) + static_cast<Limb>(sum >> BITS);
            t[2 * k + 1] = static_cast<Limb>(sum);
            carry = static_cast<Limb>(sum >> BITS);
        }

        // Each row clears limb i; its final carry lands in limb i + len and whatever
        // overflows that goes into the next row's final addition, one limb higher. Rows go in
        // pairs, the second one limb behind the first, so that their carries form two chains
        // the processor can overlap: the second row's factor is known once the first has
        // passed its limb.
        Limb overflow = 0;
        for (i = 0; i + 1 < len; i += 2) {
            const Limb m0 = static_cast<Limb>(t[i] * n_factor);
            Limb carry0 = 0;
            t[i] = multiply_add(m0, n[0], t[i], carry0);
            t[i + 1] = multiply_add(m0, n[1], t[i + 1], carry0);
            const Limb m1 = static_cast<Limb>(t[i + 1] * n_factor);
            Limb carry1 = 0;
            t[i + 1] = multiply_add(m1, n[0], t[i + 1], carry1);
            for (uint32_t j = 2; j < len; ++j) {
                t[i + j] = multiply_add(m0, n[j], t[i + j], carry0);
                t[i + j] = multiply_add(m1, n[j - 1], t[i + j], carry1);
            }
            Wide sum = Wide{t[i + len]} + carry0 + overflow;
            t[i + len] = static_cast<Limb>(sum);
            const Limb overflow0 = static_cast<Limb>(sum >> BITS);
            t[i + len] = multiply_add(m1, n[len - 1], t[i + len], carry1);
            sum = Wide{t[i + len + 1]} + carry1 + overflow0;
            t[i + len + 1] = static_cast<Limb>(sum);
            overflow = static_cast<Limb>(sum >> BITS);
        }
        for (; i < len; ++i) {
            const Limb m = static_cast<Limb>(t[i] * n_factor);
            carry = 0;
            for (uint32_t j = 0; j < len; ++j)
                t[i + j] = multiply_add(m, n[j], t[i + j], carry);
            const Wide sum = Wide{t[i + len]} + carry + overflow;
            t[i + len] = static_cast<Limb>(sum);
            overflow = static_cast<Limb>(sum >> BITS);
        }
        subtract_if_not_below(&t[len], overflow, n, len);
        std::copy(t.begin() + len, t.begin() + 2 * len, out);
    }

    // R^2 mod n for R = 2^(BITS * len): R mod n, then (R mod n) * R mod n, by long division,
    // once per modulus.
    static int32_t prepare(MontgomeryModulus& m, const BigNum& n)
    {
        if (n.count == 0 || n.count > BIGNUM_MAX_LIMBS || (n.limbs[0] & 1) == 0)
            return TK_ERR_KEY_INVALID;
        m.n = n;
        const uint32_t r_at = (n.count + PER_LIMB - 1) / PER_LIMB * PER_LIMB;
        std::array<uint32_t, 2 * BIGNUM_MAX_LIMBS> x{};
        x[r_at] = 1;
        BigNum r_mod_n;
        remainder(r_mod_n, std::span<const uint32_t>(x.data(), r_at + 1), n);
        x.fill(0);
        std::copy(r_mod_n.limbs.begin(), r_mod_n.limbs.begin() + r_mod_n.count, x.begin() + r_at);
        remainder(m.r_squared, std::span<const uint32_t>(x.data(), 2 * size_t{r_at}), n);
        Limb n0 = 0;
        load(&n0, n.limbs.data(), n.count, 1);
        m.n_factor = montgomery_factor(n0);
        return TK_OK;
    }

    static int32_t mod_exp(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent,
                           const MontgomeryModulus& m)
    {
        const BigNum& n = m.n;
        if (n.count == 0 || (n.limbs[0] & 1) == 0 || BIGNUM_compare(base, n) >= 0)
            return TK_ERR_KEY_INVALID;
        size_t first = 0;
        while (first < exponent.size() && exponent[first] == 0)
            ++first;
        exponent = exponent.subspan(first);
        if (exponent.empty()) {
            // x^0 = 1, which is 0 modulo 1.
            const uint32_t one = n.count == 1 && n.limbs[0] == 1 ? 0 : 1;
            set_from_limbs(out, &one, 1);
            return TK_OK;
        }

        const uint32_t len = (n.count + PER_LIMB - 1) / PER_LIMB;
        const Limb n_factor = static_cast<Limb>(m.n_factor);
        Array mod{};
        Array plain{};
        Array r_squared{};
        load(mod.data(), n.limbs.data(), n.count, len);
        load(plain.data(), base.limbs.data(), base.count, len);
        load(r_squared.data(), m.r_squared.limbs.data(), m.r_squared.count, len);

        // base * R mod n: the base in Montgomery form.
        Array base_mont{};
        montgomery_multiply(base_mont.data(), plain.data(), r_squared.data(), mod.data(), len, n_factor);

        Array acc = base_mont;
        bool in_montgomery_form = true;
        unsigned top_bit = 7;
        while ((exponent[0] & (1u << top_bit)) == 0)
            --top_bit;
        const size_t total_bits = (exponent.size() - 1) * 8 + top_bit;
        // Bits below the top one, most significant first.
        for (size_t k = total_bits; k-- > 0;) {
            const bool bit = (exponent[exponent.size() - 1 - k / 8] >> (k % 8)) & 1;
            montgomery_square(acc.data(), acc.data(), mod.data(), len, n_factor);
            if (!bit)
                continue;
            if (k == 0) {
                // A last multiplication by the plain base leaves Montgomery form at no cost.
                montgomery_multiply(acc.data(), acc.data(), plain.data(), mod.data(), len, n_factor);
                in_montgomery_form = false;
            } else {
                montgomery_multiply(acc.data(), acc.data(), base_mont.data(), mod.data(), len, n_factor);
            }
        }
        if (in_montgomery_form) {
            Array one{};
            one[0] = 1;
            montgomery_multiply(acc.data(), acc.data(), one.data(), mod.data(), len, n_factor);
        }
        store(out, acc.data(), len);
        return TK_OK;
    }

    static int32_t mod_exp(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent, const BigNum& n)
    {
        MontgomeryModulus m;
        const int32_t status = prepare(m, n);
        return status != TK_OK ? status : mod_exp(out, base, exponent, m);
    }
};

using Portable = Arithmetic<uint32_t, uint64_t>;

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 uint128_product;
using Fastest = Arithmetic<uint64_t, uint128_product>;
#else
using Fastest = Portable;
#endif

}  // namespace

int32_t BIGNUM_fromBytes(BigNum& out, std::span<const uint8_t> bytes)
{
    size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0)
        ++start;
    const size_t len = bytes.size() - start;
    out.limbs.fill(0);
    out.count = 0;
    if (len > BIGNUM_MAX_BYTES)
        return TK_ERR_MODULUS_TOO_LONG;
    for (size_t k = 0; k < len; ++k) {
        const uint8_t byte = bytes[bytes.size() - 1 - k];
        out.limbs[k / 4] |= uint32_t{byte} << (8 * (k % 4));
    }
    out.count = static_cast<uint32_t>((len + 3) / 4);
    return TK_OK;
}

bool BIGNUM_toBytes(const BigNum& x, std::span<uint8_t> out)
{
    for (size_t k = 0; k < out.size(); ++k) {
        const size_t limb = k / 4;
        const uint32_t value = limb < x.count ? x.limbs[limb] : 0;
        out[out.size() - 1 - k] = static_cast<uint8_t>(value >> (8 * (k % 4)));
    }
    // Whatever did not fit must be zero.
    for (size_t k = out.size(); k < size_t{x.count} * 4; ++k)
        if (static_cast<uint8_t>(x.limbs[k / 4] >> (8 * (k % 4))) != 0)
            return false;
    return true;
}

int BIGNUM_compare(const BigNum& a, const BigNum& b)
{
    if (a.count != b.count)
        return a.count < b.count ? -1 : 1;
    for (uint32_t i = a.count; i-- > 0;)
        if (a.limbs[i] != b.limbs[i])
            return a.limbs[i] < b.limbs[i] ? -1 : 1;
    return 0;
}

int32_t BIGNUM_reduce(BigNum& out, std::span<const uint32_t> x_limbs, const BigNum& n)
{
    return Fastest::remainder(out, x_limbs, n);
}

int32_t BIGNUM_reducePortable(BigNum& out, std::span<const uint32_t> x_limbs, const BigNum& n)
{
    return Portable::remainder(out, x_limbs, n);
}

int32_t BIGNUM_modExp(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent, const BigNum& n)
{
    return Fastest::mod_exp(out, base, exponent, n);
}

int32_t BIGNUM_prepareModulus(MontgomeryModulus& m, const BigNum& n)
{
    return Fastest::prepare(m, n);
}

int32_t BIGNUM_modExpPrepared(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent,
                              const MontgomeryModulus& m)
{
    return Fastest::mod_exp(out, base, exponent, m);
}

int32_t BIGNUM_modExpPortable(BigNum& out, const BigNum& base, std::span<const uint8_t> exponent, const BigNum& n)
{
    return Portable::mod_exp(out, base, exponent, n);
}
