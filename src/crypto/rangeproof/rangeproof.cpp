/*
 * Builds and checks 64-bit Bulletproofs, with transcript challenges taking the place of a live
 * verifier. The prover commits to the value and its bits, turns the range claim into one inner
 * product of two masked vectors, then halves those vectors six times until two scalars remain. The
 * verifier replays the same transcript, so labels, data and order of the appends must stay
 * identical on both sides or the challenges differ. It folds no vectors: it collects the scalars
 * of one multiscalar sum that has to come to the identity, which lets a batch add its equations
 * together and evaluate them once.
 */
#include "crypto/rangeproof/rangeproof.h"

#include <algorithm>
#include <array>
#include <limits>

#include "crypto/edwards/ristretto.h"
#include "crypto/rangeproof/generators.h"
#include "crypto/rangeproof/internal.h"
#include "crypto/rangeproof/msm.h"
#include "crypto/secret.h"
#include "crypto/tags.h"

namespace crypto::rangeproof {

namespace {

constexpr std::size_t ROUNDS = 6;  // log2(BITS)
// The seven leading fields take 224 bytes. Six rounds of 64 bytes and the closing a and b bring a
// proof to 224 + 384 + 64 = 672.
constexpr std::size_t HEAD_BYTES = 7 * 32;
// Bounds the lengths that pass the shape check in equation_of. A proof within the bound but with a
// round count other than ROUNDS is still refused there, later on.
constexpr std::size_t MAX_ROUNDS = 31;
constexpr std::size_t MIN_PROOF_BYTES = HEAD_BYTES + 64;
constexpr std::size_t MAX_PROOF_BYTES = HEAD_BYTES + 64 * MAX_ROUNDS + 64;
static_assert(PROOF_BYTES == HEAD_BYTES + 64 * ROUNDS + 64);
static_assert(MAX_PROOF_BYTES == 2272);

using Vec = std::array<Scalar, BITS>;
using Field32 = std::span<const std::uint8_t, 32>;

// Does no length check: the caller must already know that offset + 32 lies within the proof.
Field32 field(std::span<const std::uint8_t> proof, std::size_t offset) { return Field32(proof.data() + offset, 32); }

void put(RangeProofBytes& out, std::size_t offset, const Bytes32& bytes) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Only the length of a bounds the loop, so b must be at least as long.
Scalar inner_product(std::span<const Scalar> a, std::span<const Scalar> b) noexcept {
    Scalar acc;
    for (std::size_t i = 0; i < a.size(); ++i) acc += a[i] * b[i];
    return acc;
}

// Σ_{i<n} x^i for n a power of two, by repeated squaring.
Scalar sum_of_powers(const Scalar& x, std::size_t n) noexcept {
    // Each pass doubles the number of powers covered. For n = 4 the single pass turns 1 + x into
    // (1 + x) + x²·(1 + x) = 1 + x + x² + x³; n = 64 takes five passes. The start already covers
    // two powers, so n must be at least 2.
    Scalar result = Scalar::one() + x;
    Scalar factor = x;
    for (std::size_t m = n; m > 2; m /= 2) {
        factor = factor * factor;
        result = result + factor * result;
    }
    return result;
}

// Inverts every element with one field inversion; false when one is zero.
template <std::size_t N>
bool batch_invert(std::array<Scalar, N>& xs) noexcept {
    // prefix[i] is the product of the elements before i. For a, b, c it holds 1, a, ab; the
    // inverse of abc times ab gives 1/c, and that inverse times c gives 1/(ab), ready for the next
    // element down.
    std::array<Scalar, N> prefix;
    Scalar acc = Scalar::one();
    for (std::size_t i = 0; i < N; ++i) {
        prefix[i] = acc;
        acc *= xs[i];
    }
    const auto inv = acc.invert();
    // A single zero element makes the whole product zero. The return comes before the first write
    // to xs, so a failed call leaves the input unchanged.
    if (!inv) return false;
    Scalar running = *inv;
    for (std::size_t i = N; i-- > 0;) {
        // Needs the original xs[i], so it has to be computed before the next line overwrites that
        // element with its inverse.
        const Scalar next = running * xs[i];
        xs[i] = running * prefix[i];
        running = next;
    }
    return true;
}

// start_transcript has no length check of its own, so the public entry points test the context
// here before they build a transcript.
bool ctx_fits(std::string_view ctx) noexcept { return ctx.size() <= std::numeric_limits<std::uint32_t>::max(); }

// The secret state of one proof, wiped when the proof is done.
struct ProverSecrets {
    Scalar a_blinding, s_blinding, t1_blinding, t2_blinding;
    Vec s_l, s_r;
    Vec l, r;
};

}  // namespace

namespace internal {

Transcript start_transcript(std::string_view ctx) noexcept {
    Transcript t(tags::RANGEPROOF_LABEL);
    // The context goes in ahead of any proof data, so every later challenge depends on it.
    t.append_message("ctx", ctx);
    return t;
}

types::Result<std::pair<RangeProofBytes, Commitment>, CryptoError> prove_with(Transcript& transcript,
                                                                              std::uint64_t value, const Scalar& blind,
                                                                              const BulletproofGens& gens) {
    const msm::FixedBases& tables = gens.tables;
    Secret<ProverSecrets> secret;
    ProverSecrets& k = secret.get();

    Secret<std::array<Scalar, 2>> pair;  // (scalar on G, scalar on H) of each commitment
    pair.get() = {Scalar::from_u64(value), blind};
    // consttime pairs scalar i with base first + i, so a (G, H) pair works only while H directly
    // follows G in the tables. The T_1 and T_2 commitments below rely on the same order.
    const Bytes32 v_bytes = edwards::ristretto_encode(msm::consttime(pair.get(), tables, BulletproofGens::TABLE_G));

    transcript.rangeproof_domain_sep(BITS, 1);
    transcript.append_message("V", v_bytes);

    // A commits to the bits: g_i where bit i is set, -h_i where it is clear.
    k.a_blinding = Scalar::random();
    msm::Extended a_point = msm::consttime(std::span<const Scalar>(&k.a_blinding, 1), tables, BulletproofGens::TABLE_H);
    for (std::size_t i = 0; i < BITS; ++i) {
        // Both candidate points are formed for every bit and select picks one, so the loop itself
        // does not branch on the secret value.
        a_point = a_point + edwards::select(edwards::negate(tables.base(BulletproofGens::TABLE_VEC_H + i)),
                                            tables.base(BulletproofGens::TABLE_VEC_G + i), ((value >> i) & 1) != 0);
    }
    k.s_blinding = Scalar::random();
    for (std::size_t i = 0; i < BITS; ++i) {
        k.s_l[i] = Scalar::random();
        k.s_r[i] = Scalar::random();
    }
    msm::Extended s_point{};
    {
        // One run of scalars over consecutive bases starting at H: s_blinding on H, s_l on the
        // g_i, s_r on the h_i. The copy offsets must follow the table order.
        Secret<std::array<Scalar, 1 + 2 * BITS>> s_scalars;
        s_scalars.get()[0] = k.s_blinding;
        std::copy(k.s_l.begin(), k.s_l.end(), s_scalars.get().begin() + 1);
        std::copy(k.s_r.begin(), k.s_r.end(), s_scalars.get().begin() + 1 + BITS);
        s_point = msm::consttime(s_scalars.get(), tables, BulletproofGens::TABLE_H);
    }
    const Bytes32 a_bytes = edwards::ristretto_encode(a_point);
    const Bytes32 s_bytes = edwards::ristretto_encode(s_point);
    // A and S enter the transcript before y and z are drawn, so the bits and masks cannot be
    // chosen to suit the challenges.
    transcript.append_message("A", a_bytes);
    transcript.append_message("S", s_bytes);
    const Scalar y = transcript.challenge_scalar("y");
    const Scalar z = transcript.challenge_scalar("z");
    const Scalar zz = z * z;

    // l(X) = (a_L - z·1) + s_L·X and r(X) = y^n ∘ (a_R + z·1 + s_R·X) + z²·2^n.
    Secret<std::array<Vec, 4>> polys;
    Vec& l0 = polys.get()[0];
    Vec& l1 = polys.get()[1];
    Vec& r0 = polys.get()[2];
    Vec& r1 = polys.get()[3];
    {
        Scalar exp_y = Scalar::one();
        Scalar exp_2 = Scalar::one();
        for (std::size_t i = 0; i < BITS; ++i) {
            // For value 5 the bits give a_l = 1, 0, 1, 0, … and a_r = 0, -1, 0, -1, …, so a_l·a_r
            // is zero at every position. Then l0[0] = 1 - z and r0[0] = z + z², while l0[1] = -z
            // and r0[1] = y·(z - 1) + 2z².
            const Scalar a_l = Scalar::from_u64((value >> i) & 1);
            const Scalar a_r = a_l - Scalar::one();
            l0[i] = a_l - z;
            l1[i] = k.s_l[i];
            r0[i] = exp_y * (a_r + z) + zz * exp_2;
            r1[i] = exp_y * k.s_r[i];
            exp_y *= y;
            exp_2 += exp_2;
        }
    }
    Secret<std::array<Scalar, 3>> t_poly;
    {
        Secret<std::array<Vec, 2>> sums;
        for (std::size_t i = 0; i < BITS; ++i) {
            sums.get()[0][i] = l0[i] + l1[i];
            sums.get()[1][i] = r0[i] + r1[i];
        }
        Scalar& t0 = t_poly.get()[0];
        Scalar& t1 = t_poly.get()[1];
        Scalar& t2 = t_poly.get()[2];
        t0 = inner_product(l0, r0);
        t2 = inner_product(l1, r1);
        // The product of the sums is t0 + t1 + t2, so subtracting the outer two leaves the cross
        // term <l0, r1> + <l1, r0>. This takes three inner products instead of four.
        t1 = inner_product(sums.get()[0], sums.get()[1]) - t0 - t2;
    }
    k.t1_blinding = Scalar::random();
    k.t2_blinding = Scalar::random();
    pair.get() = {t_poly.get()[1], k.t1_blinding};
    // Only t1 and t2 need commitments: t0 equals z²·value + δ(y, z), which the verifier derives
    // from V and the challenges.
    const Bytes32 t1_bytes = edwards::ristretto_encode(msm::consttime(pair.get(), tables, BulletproofGens::TABLE_G));
    pair.get() = {t_poly.get()[2], k.t2_blinding};
    const Bytes32 t2_bytes = edwards::ristretto_encode(msm::consttime(pair.get(), tables, BulletproofGens::TABLE_G));
    transcript.append_message("T_1", t1_bytes);
    transcript.append_message("T_2", t2_bytes);
    const Scalar x = transcript.challenge_scalar("x");

    const Scalar t_x = t_poly.get()[0] + x * (t_poly.get()[1] + x * t_poly.get()[2]);
    // This is the factor of H in z²·V + x·T_1 + x²·T_2. It must combine the blindings exactly as
    // the verifier combines the points, or the check of t_x fails.
    const Scalar t_x_blinding = zz * blind + x * (k.t1_blinding + x * k.t2_blinding);
    const Scalar e_blinding = k.a_blinding + k.s_blinding * x;
    for (std::size_t i = 0; i < BITS; ++i) {
        // The s_l·x and s_r·x parts mask the bits, and the inner product of l and r equals t_x.
        k.l[i] = l0[i] + l1[i] * x;
        k.r[i] = r0[i] + r1[i] * x;
    }
    transcript.append_message("t_x", t_x.bytes());
    transcript.append_message("t_x_blinding", t_x_blinding.bytes());
    transcript.append_message("e_blinding", e_blinding.bytes());
    const Scalar w = transcript.challenge_scalar("w");
    const auto y_inv = y.invert();
    // Only y = 0 has no inverse, and the h coefficients below need the powers of 1/y.
    if (!y_inv) return types::fail(CryptoError::Encrypt);

    // The inner-product argument over G' = g and H' = y^-i·h with Q = w·G.
    // Instead of folding the generators point by point, each round keeps
    // the coefficient with which every original generator enters the folded
    // ones, so L and R are sums over the fixed tables.
    RangeProofBytes proof(PROOF_BYTES);
    transcript.innerproduct_domain_sep(BITS);
    Vec g_coeff, h_coeff;
    {
        Scalar e = Scalar::one();
        for (std::size_t j = 0; j < BITS; ++j) {
            g_coeff[j] = Scalar::one();
            // y^-j cancels the y^j carried by r[j], so the argument runs over the same h_j that A
            // and S were built from.
            h_coeff[j] = e;
            e *= *y_inv;
        }
    }
    Vec& a = k.l;
    Vec& b = k.r;
    std::array<Scalar, BulletproofGens::TABLE_SIZE> terms;
    for (std::size_t round = 0, n = BITS; n > 1; ++round, n /= 2) {
        const std::size_t half = n / 2;
        const std::span<const Scalar> a_all(a.data(), n);
        const std::span<const Scalar> b_all(b.data(), n);
        const Scalar c_l = inner_product(a_all.first(half), b_all.subspan(half));
        const Scalar c_r = inner_product(a_all.subspan(half), b_all.first(half));
        for (int side = 0; side < 2; ++side) {
            // side 0: L = <a_lo, G_hi> + <b_hi, H_lo> + c_L·Q; side 1 mirrors it.
            terms.fill(Scalar());
            terms[BulletproofGens::TABLE_G] = (side == 0 ? c_l : c_r) * w;
            for (std::size_t j = 0; j < BITS; ++j) {
                // Original generator j has been folded into slot j mod n. In the first round (n =
                // 64, half = 32) j = 40 is in the upper half, so L takes a[8]·g_coeff[40], while j
                // = 3 contributes b[35]·h_coeff[3]. In the second round j = 40 is in slot 8, now a
                // lower half.
                const std::size_t pos = j % n;
                const bool hi = pos >= half;
                if (hi == (side == 0)) {
                    terms[BulletproofGens::TABLE_VEC_G + j] = a[hi ? pos - half : pos + half] * g_coeff[j];
                } else {
                    terms[BulletproofGens::TABLE_VEC_H + j] = b[hi ? pos - half : pos + half] * h_coeff[j];
                }
            }
            const Bytes32 enc = edwards::ristretto_encode(msm::vartime(terms, tables, {}, {}));
            put(proof, HEAD_BYTES + 64 * round + 32 * static_cast<std::size_t>(side), enc);
            transcript.append_message(side == 0 ? "L" : "R", enc);
        }
        // u is drawn only after both L and R of this round are in the transcript.
        const Scalar u = transcript.challenge_scalar("u");
        const auto u_inv = u.invert();
        if (!u_inv) return types::fail(CryptoError::Encrypt);
        // Folding in place works because writes stay below half and the upper elements are only
        // read. The old upper half stays behind, but the next round's smaller n excludes it.
        for (std::size_t i = 0; i < half; ++i) {
            a[i] = a[i] * u + *u_inv * a[half + i];
            b[i] = b[i] * *u_inv + u * b[half + i];
        }
        // Uses this round's n, before the loop halves it. The generators fold with the opposite
        // powers of u from their vectors: a_lo is scaled by u and G_lo by 1/u, and the other way
        // round for b and H.
        for (std::size_t j = 0; j < BITS; ++j) {
            const bool lo = j % n < half;
            g_coeff[j] *= lo ? *u_inv : u;
            h_coeff[j] *= lo ? u : *u_inv;
        }
    }
    wipe(terms.data(), sizeof(terms));

    put(proof, 0, a_bytes);
    put(proof, 32, s_bytes);
    put(proof, 64, t1_bytes);
    put(proof, 96, t2_bytes);
    put(proof, 128, t_x.bytes());
    put(proof, 160, t_x_blinding.bytes());
    put(proof, 192, e_blinding.bytes());
    // After six halvings only element 0 of each vector is live. These two fields follow directly
    // on the last R, which ends at byte 608.
    put(proof, PROOF_BYTES - 64, a[0].bytes());
    put(proof, PROOF_BYTES - 32, b[0].bytes());
    return std::pair{std::move(proof), Commitment{v_bytes}};
}

namespace {

// A, S, T_1 and T_2, six L, six R, and V: 17 points that differ from proof to proof.
constexpr std::size_t DYNAMIC = 4 + 2 * ROUNDS + 1;

// One proof's verification equation: it holds when
// Σ fixed[i]·(generator i) + Σ scalars[j]·points[j] is the identity.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init) the points are decoded in full before they are used.
struct Equation {
    std::array<Scalar, BulletproofGens::TABLE_SIZE> fixed;
    std::array<Scalar, DYNAMIC> scalars;
    std::array<msm::Extended, DYNAMIC> points;
};

// Reads the proof and runs the transcript; false for every malformed input.
// The equation comes out multiplied by `weight` (which a batch draws at
// random per proof), at the cost of a few products rather than one per
// scalar.
bool equation_of(Transcript& transcript, std::span<const std::uint8_t> proof, const Commitment& commit,
                 const Scalar& weight, Equation& eq) {
    const std::size_t len = proof.size();
    // 224 bytes are just enough for the three scalars read next, the last of which ends at byte
    // 224. The reads of a and b must wait for the stricter check below.
    if (len % 32 != 0 || len < HEAD_BYTES) return false;
    const auto t_x = Scalar::from_canonical(field(proof, 128));
    const auto t_x_blinding = Scalar::from_canonical(field(proof, 160));
    const auto e_blinding = Scalar::from_canonical(field(proof, 192));
    if (!t_x || !t_x_blinding || !e_blinding) return false;
    // After the head there must be whole (L, R) pairs plus a and b, so an even number of fields:
    // 672 bytes leave 14 and pass, 704 leave 15 and fail.
    if (len < MIN_PROOF_BYTES || len > MAX_PROOF_BYTES || ((len - HEAD_BYTES) / 32) % 2 != 0) return false;
    const std::size_t rounds = (len - HEAD_BYTES - 64) / 64;
    const auto a = Scalar::from_canonical(field(proof, len - 64));
    const auto b = Scalar::from_canonical(field(proof, len - 32));
    if (!a || !b) return false;

    transcript.rangeproof_domain_sep(BITS, 1);
    // V is appended as raw bytes without validation here; an encoding that does not decode is
    // refused by the decoding step at the end.
    transcript.append_message("V", commit.bytes);
    if (!transcript.validate_and_append_point("A", field(proof, 0))) return false;
    if (!transcript.validate_and_append_point("S", field(proof, 32))) return false;
    const Scalar y = transcript.challenge_scalar("y");
    const Scalar z = transcript.challenge_scalar("z");
    if (!transcript.validate_and_append_point("T_1", field(proof, 64))) return false;
    if (!transcript.validate_and_append_point("T_2", field(proof, 96))) return false;
    const Scalar x = transcript.challenge_scalar("x");
    transcript.append_message("t_x", field(proof, 128));
    transcript.append_message("t_x_blinding", field(proof, 160));
    transcript.append_message("e_blinding", field(proof, 192));
    const Scalar w = transcript.challenge_scalar("w");

    // Folds the two verification equations into one; a prover who cannot
    // predict c cannot make the failures of both cancel.
    const Scalar c = weight * Scalar::random();

    if (rounds != ROUNDS) return false;
    transcript.innerproduct_domain_sep(BITS);
    // inv[0..5] = u_k, inv[6] = y, all inverted together below.
    std::array<Scalar, ROUNDS + 1> inv;
    std::array<Scalar, ROUNDS> u_sq;
    for (std::size_t k = 0; k < ROUNDS; ++k) {
        if (!transcript.validate_and_append_point("L", field(proof, HEAD_BYTES + 64 * k))) return false;
        if (!transcript.validate_and_append_point("R", field(proof, HEAD_BYTES + 64 * k + 32))) return false;
        // inv[k] holds u_k itself until batch_invert runs, so the square has to be taken here.
        inv[k] = transcript.challenge_scalar("u");
        u_sq[k] = inv[k] * inv[k];
    }
    inv[ROUNDS] = y;
    if (!batch_invert(inv)) return false;
    const Scalar y_inv = inv[ROUNDS];

    // s_i = Π_k u_k^(±1), + where bit (5-k) of i is set: the weight of g_i in
    // the fully folded generator (and of h_(63-i)). Only a·s_i and b·s_i are
    // needed, and the recurrence is multiplicative, so run it on those.
    Vec as, bs;
    {
        // s_0 has every exponent at -1. The weight goes into as only, because bs is later
        // multiplied by exp_y_inv, which already carries it.
        Scalar s0 = Scalar::one();
        for (std::size_t k = 0; k < ROUNDS; ++k) s0 *= inv[k];
        as[0] = weight * *a * s0;
        bs[0] = *b * s0;
    }
    for (std::size_t i = 1; i < BITS; ++i) {
        std::size_t lg = 0;
        while ((std::size_t{2} << lg) <= i) ++lg;
        // step is the highest set bit of i; clearing it gives an entry already computed, and u²
        // turns that round's 1/u into u. For i = 5, lg = 2 and step = 4, so as[5] = as[1]·u_3².
        // The top bit matches round 0, hence the reversed index.
        const std::size_t step = std::size_t{1} << lg;
        const Scalar& u = u_sq[(ROUNDS - 1) - lg];
        as[i] = as[i - step] * u;
        bs[i] = bs[i - step] * u;
    }

    const Scalar zz = z * z;
    // δ(y, z) = (z - z²)·<1, y^n> - z³·<1, 2^n>
    const Scalar delta = (z - zz) * sum_of_powers(y, BITS) - zz * z * Scalar::from_u64(~std::uint64_t{0});

    std::array<Scalar, BulletproofGens::TABLE_SIZE>& fixed = eq.fixed;
    // c carries the weight already, and so do as[i] and exp_y_inv below.
    fixed[BulletproofGens::TABLE_G] = weight * w * (*t_x - *a * *b) + c * (delta - *t_x);
    // The e_blinding term belongs to the inner-product equation and the t_x_blinding term, scaled
    // by c, to the equation for t_x. The G entry above is split the same way.
    fixed[BulletproofGens::TABLE_H] = -(weight * *e_blinding) - c * *t_x_blinding;
    {
        const Scalar weighted_z = weight * z;
        const Scalar minus_z = -weighted_z;
        Scalar exp_y_inv = weight;
        Scalar zz_2 = zz;
        for (std::size_t i = 0; i < BITS; ++i) {
            fixed[BulletproofGens::TABLE_VEC_G + i] = minus_z - as[i];
            // exp_y_inv is weight·y^-i and zz_2 is z²·2^i. bs is read backwards because h_i folds
            // with the inverse of s_i, and flipping every bit of i, which gives 63 - i, inverts
            // every factor.
            fixed[BulletproofGens::TABLE_VEC_H + i] = weighted_z + exp_y_inv * (zz_2 - bs[BITS - 1 - i]);
            exp_y_inv *= y_inv;
            zz_2 += zz_2;
        }
    }

    std::array<Scalar, DYNAMIC>& scalars = eq.scalars;
    std::array<msm::Extended, DYNAMIC>& points = eq.points;
    // Entry j here must belong to the point at entry j of encodings below; changing one order
    // means changing the other.
    scalars[0] = weight;
    scalars[1] = weight * x;
    scalars[2] = c * x;
    scalars[3] = scalars[2] * x;
    for (std::size_t k = 0; k < ROUNDS; ++k) {
        scalars[4 + k] = weight * u_sq[k];
        // inv now holds 1/u_k, so each R_k gets weight·u_k^-2 against weight·u_k² for L_k.
        scalars[4 + ROUNDS + k] = weight * inv[k] * inv[k];
    }
    scalars[DYNAMIC - 1] = c * zz;
    // A, S, T_1, T_2, every L_k, every R_k, then V.
    std::array<const std::uint8_t*, DYNAMIC> encodings{};
    for (std::size_t i = 0; i < 4; ++i) encodings[i] = proof.data() + 32 * i;
    for (std::size_t k = 0; k < ROUNDS; ++k) {
        encodings[4 + k] = proof.data() + HEAD_BYTES + 64 * k;
        encodings[4 + ROUNDS + k] = proof.data() + HEAD_BYTES + 64 * k + 32;
    }
    encodings[DYNAMIC - 1] = commit.bytes.data();
    // Decoding comes last, so a proof refused by an earlier check never pays for it.
    if (!edwards::ristretto_decode_each(encodings, points.data())) return false;
    return true;
}

}  // namespace

bool verify_with(Transcript& transcript, std::span<const std::uint8_t> proof, const Commitment& commit,
                 const BulletproofGens& gens) {
    Equation eq;
    // A single equation has nothing to cancel against, so weight one is enough; equation_of still
    // draws its own random factor for the two equations inside it.
    if (!equation_of(transcript, proof, commit, Scalar::one(), eq)) return false;
    return edwards::ristretto_is_identity(msm::vartime(eq.fixed, gens.tables, eq.scalars, eq.points));
}

// The generators are shared, so their scalars are summed into one fixed-size array, and only the
// per-proof points grow: ten proofs give 170 of them. Every item.commit must point to a live
// commitment, as it is dereferenced unchecked.
bool verify_batch_with(std::span<const BatchItem> items, std::string_view ctx, const BulletproofGens& gens) {
    if (items.empty()) return true;
    // Each equation is scaled by its own random weight before the sums are
    // added, so equations that fail cannot cancel: a forger would have to
    // predict the weights.
    std::array<Scalar, BulletproofGens::TABLE_SIZE> fixed{};
    std::vector<Scalar> scalars;
    std::vector<msm::Extended> points;
    scalars.reserve(items.size() * DYNAMIC);
    points.reserve(items.size() * DYNAMIC);
    Equation eq;
    for (const BatchItem& item : items) {
        // Every proof was made on its own transcript, so each item starts a fresh one; carrying
        // the state over would change the challenges from the second item on.
        Transcript transcript = start_transcript(ctx);
        // One malformed proof ends the whole batch before any sum is computed.
        if (!equation_of(transcript, item.proof, *item.commit, Scalar::random(), eq)) return false;
        for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] += eq.fixed[i];
        scalars.insert(scalars.end(), eq.scalars.begin(), eq.scalars.end());
        points.insert(points.end(), eq.points.begin(), eq.points.end());
    }
    return edwards::ristretto_is_identity(msm::vartime(fixed, gens.tables, scalars, points));
}

}  // namespace internal

types::Result<std::pair<RangeProofBytes, Commitment>, CryptoError> prove(std::uint64_t value, const Scalar& blind,
                                                                         std::string_view ctx) {
    // An oversized context is an error here, while both verify functions report it as a plain
    // false.
    if (!ctx_fits(ctx)) return types::fail(CryptoError::Encrypt);
    Transcript transcript = internal::start_transcript(ctx);
    return internal::prove_with(transcript, value, blind);
}

bool verify(std::span<const std::uint8_t> proof, const Commitment& commit, std::string_view ctx) {
    if (!ctx_fits(ctx)) return false;
    Transcript transcript = internal::start_transcript(ctx);
    return internal::verify_with(transcript, proof, commit);
}

bool verify_batch(std::span<const BatchItem> items, std::string_view ctx) {
    if (!ctx_fits(ctx)) return false;
    return internal::verify_batch_with(items, ctx);
}

}  // namespace crypto::rangeproof
