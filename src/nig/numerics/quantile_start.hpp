// Where the quantile solver starts: saddlepoint, far-tail and Cauchy approximations of a tail quantile.
#pragma once

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <limits>

#include "nig/numerics/bessel.hpp"
#include "nig/numerics/constants.hpp"
#include "nig/numerics/standard_density.hpp"

namespace nig {

namespace detail {

/*
 * The saddlepoint of the standardised NIG, whose cumulant generating
 * function is K(t) = gamma - sqrt(a^2 - (b + t)^2). At y the saddlepoint
 * t = a y / s - b has K''(t) = s^3 / a, and the signed root
 *   w = sign(t) sqrt(2 (t y - K(t))),  w^2 = 2 (a s - b y - gamma),
 * is (gamma y - b) sqrt(2 / (a s + b y + gamma)): the mean b / gamma is w = 0.
 */

// y at the signed root w: the root of a s - b y = c, c = gamma + w^2 / 2, on the side of w's sign.
inline double saddlepoint_y(const StandardShape& shape, const double w)
{
    const double a = shape.a;
    const double b = shape.b;
    const double gamma = shape.gamma;
    const double c = gamma + 0.5 * w * w;
    // a sqrt(c^2 - gamma^2) with its sign, from c^2 - gamma^2 = w^2 (gamma + w^2 / 4).
    const double root = a * w * std::sqrt(gamma + 0.25 * w * w);
    const double b_c = b * c;
    // The two roots are (b c +- root) / gamma^2 = (a^2 - c^2) / (b c -+ root): the form without cancellation.
    if ((b_c >= 0.0) == (root >= 0.0)) {
        return (b_c + root) / (gamma * gamma);
    }
    return (a - c) * (a + c) / (b_c - root);
}

/*
 * u / w at y, where u = t sqrt(K''(t)) is the standardised saddlepoint. The
 * factor gamma y - b that both share is cancelled by hand, so that the ratio
 * is smooth through the mean.
 */
inline double saddlepoint_u_over_w(const StandardShape& shape, const double y)
{
    const double a = shape.a;
    const double b = shape.b;
    const double gamma = shape.gamma;
    const double s = root_one_plus_square(y);
    const double common =
        std::sqrt(s) * std::sqrt(z_plus_b_y(a, a * s, b * y, gamma * y) + gamma) / std::sqrt(2.0 * a);
    if (b == 0.0) {
        return common;
    }
    if ((a * y) * (b * s) > 0.0) {
        // a y - b s = (gamma y - b)(gamma y + b) / (a y + b s)
        return (gamma * y + b) * common / (a * y + b * s);
    }
    return (a * y - b * s) * common / (gamma * y - b);
}

} // namespace detail

/*
 * A start for the quantile with tail mass `target` on the lower or upper
 * side: the y at which Barndorff-Nielsen's r* approximation,
 *   P(Y < y) ~ Phi(r*),  r* = w + log(u / w) / w,
 * gives the target, found by iterating w = r* - log(u / w) / w. Good to a
 * few per cent of the tail mass for a of order one or more, wherever the
 * tail; poor in the bulk of small a (a Cauchy-like body) and on the power-law
 * side of |b| close to a, where it may also give no finite y: NaN then.
 */
inline double saddlepoint_quantile_start(const StandardShape& shape, const double target, const bool lower)
{
    // Phi^-1(target) = -sqrt(2) erfc^-1(2 target), negative for target < 1/2.
    const double z = -root_two * boost::math::erfc_inv(2.0 * target, double_policy());
    const double r_star = lower ? z : -z;
    // log(u / w) / w is smooth through w = 0; near it, it is taken one step away.
    constexpr double smallest_w = 1e-3;
    double w = r_star;
    for (int i = 0; i < 12; ++i) {
        const double w_eval = std::fabs(w) < smallest_w ? std::copysign(smallest_w, r_star) : w;
        const double ratio = detail::saddlepoint_u_over_w(shape, detail::saddlepoint_y(shape, w_eval));
        const double w_next = r_star - std::log(ratio) / w_eval;
        if (!std::isfinite(w_next)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        const bool settled = std::fabs(w_next - w) <= 1e-6 * std::fabs(w) + 1e-9;
        w = w_next;
        if (settled) {
            break;
        }
    }
    return detail::saddlepoint_y(shape, w);
}

namespace detail {

/*
 * log G(x) for G(x) = e^-x / sqrt(x) - sqrt(pi) erfc(sqrt(x)) = Gamma(-1/2, x) / 2,
 * x > 0: directly below 40, beyond from the asymptotic series
 *   G(x) ~ e^-x x^-3/2 / 2 * sum_k (-1)^k (2k + 1)!! / (2x)^k,
 * whose ten terms are good to 1e-9 there, and in logs, since e^-x underflows.
 */
inline double log_half_upper_gamma(const double x)
{
    if (x < 40.0) {
        return std::log(std::exp(-x) / std::sqrt(x) - root_pi * std::erfc(std::sqrt(x)));
    }
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 10; ++k) {
        term *= -(2.0 * k + 1.0) / (2.0 * x);
        sum += term;
    }
    return -x - 1.5 * std::log(x) + std::log(0.5 * sum);
}

} // namespace detail

/*
 * A start from the far-tail form of the density. Where a |y| >> 1 and
 * |y| >> 1, g(y) ~ sqrt(a / (2 pi)) e^gamma |y|^-3/2 e^-(lambda |y|), with
 * lambda = a - b on the upper side and a + b on the lower, whose tail mass
 * beyond |y| = u is
 *   sqrt(2a / pi) e^gamma sqrt(lambda) G(lambda u)
 * (G as above; sqrt(2a / pi) e^gamma / sqrt(u) where lambda = 0). It holds
 * both where the tail falls off as a power (lambda u < 1, |b| close to a)
 * and where it is exponential, to a few per cent for a of order one from
 * |y| = 5 on, but not in the body of a small a. Returns the y on the tail's
 * side at which it gives the target.
 */
namespace detail {

// log K, K = sqrt(2a / pi) e^gamma, the factor of the far-tail mass.
inline double log_far_tail_factor(const StandardShape& shape)
{
    return std::log(root_two_div_pi) + 0.5 * std::log(shape.a) + shape.gamma;
}

// log(lambda u) at which the far-tail mass on one side, with lambda > 0, is target.
inline double far_tail_log_lambda_u(const StandardShape& shape, const double target, const double lambda)
{
    const double log_k = log_far_tail_factor(shape);
    const double log_target = std::log(target);
    // G(x) = target / (K sqrt(lambda)) for x = lambda u, by Newton in log x
    // (G falls as x^-1/2 near 0 and as e^-x far out; d log G / d log x = -x^-1/2 e^-x / (2 G)).
    const double log_goal = log_target - log_k - 0.5 * std::log(lambda);
    double log_x = 2.0 * -log_goal; // from G ~ x^-1/2
    if (log_x > 0.0) {
        log_x = std::log(-log_goal); // from G ~ e^-x
    }
    for (int i = 0; i < 30; ++i) {
        const double x = std::exp(log_x);
        const double log_g = detail::log_half_upper_gamma(x);
        const double slope = -0.5 * std::exp(-x - 0.5 * log_x - log_g);
        const double step = (log_g - log_goal) / slope;
        log_x -= std::fmax(-2.0, std::fmin(2.0, step));
        if (std::fabs(step) < 1e-10) {
            break;
        }
    }
    return log_x;
}

} // namespace detail

inline double far_tail_quantile_start(const StandardShape& shape, const double target, const bool lower)
{
    const double sign = lower ? -1.0 : 1.0;
    const double lambda = shape.a - sign * shape.b;
    if (!(lambda > 0.0)) {
        return sign * std::exp(2.0 * (detail::log_far_tail_factor(shape) - std::log(target)));
    }
    return sign * std::exp(detail::far_tail_log_lambda_u(shape, target, lambda)) / lambda;
}

/*
 * log u for the quantile y = -+u with tail mass `target` on the lower or
 * upper side where u lies beyond the largest double. There the far-tail form
 * is exact to rounding where the tail is a power law (lambda = 0, |b| = a):
 *   target = K u^(-1/2),  log u = 2 (log K - log target),
 * and good to the accuracy of its Newton iteration otherwise (lambda u is
 * then at most about 745, so lambda is below 1e-305: a of that order).
 */
inline double log_quantile_beyond_doubles(const StandardShape& shape, const double target, const bool lower)
{
    const double lambda = lower ? shape.a + shape.b : shape.a - shape.b;
    if (!(lambda > 0.0)) {
        return 2.0 * (detail::log_far_tail_factor(shape) - std::log(target));
    }
    return detail::far_tail_log_lambda_u(shape, target, lambda) - std::log(lambda);
}

/*
 * Where the solver starts for the tail mass `target` on the lower or upper
 * side; NaN where none of the approximations holds (the solver then starts
 * at the mode). The far-tail form holds where |y| >= 4, a |y| >= 4 and
 * |y| >= 5a (it takes s for |y| in the exponent a s, which is then off by
 * a / (2 |y|) <= 0.1). In this order:
 *
 * - the far-tail form where it holds at its answer; for a target above 0.1
 *   also with 1 - target on the other side (a median far out on a
 *   power-law side);
 * - the saddlepoint start where the density's saddlepoint form (K1 by its
 *   leading term) is fair over the whole tail, a s >= 3/4 at y (or at y = 0
 *   if the tail reaches across it), and y is not where the far-tail form
 *   holds (which has already said that the target lies elsewhere);
 * - for small a (at most 0.2), Cauchy's quantile: for a s << 1 and
 *   |b y| << 1, g(y) ~ 1 / (pi (1 + y^2)); taken where a |y| and |b y| stay
 *   below 0.2;
 * - the far-tail form where a |y| >= 1/2 (within e^-0.3 for small a).
 */
inline double quantile_start(const StandardShape& shape, const double target, const bool lower)
{
    const double a = shape.a;
    const auto far_holds = [a](const double y) {
        const double u = std::fabs(y);
        return std::isfinite(y) && u >= 4.0 && a * u >= 4.0 && u >= 5.0 * a;
    };
    const double sign = lower ? -1.0 : 1.0;
    const double far = far_tail_quantile_start(shape, target, lower);
    if (far_holds(far)) {
        return far;
    }
    if (target > 0.1) {
        const double far_other = far_tail_quantile_start(shape, 1.0 - target, !lower);
        if (far_holds(far_other)) {
            return far_other;
        }
    }
    const double saddle = saddlepoint_quantile_start(shape, target, lower);
    if (std::isfinite(saddle) && !far_holds(saddle)) {
        const double s = sign * saddle > 0.0 ? root_one_plus_square(saddle) : 1.0;
        if (a * s >= 0.75) {
            return saddle;
        }
    }
    const double cauchy = sign / std::tan(pi * target);
    if (a <= 0.2 && std::fabs(cauchy) * std::fmax(a, std::fabs(shape.b)) <= 0.2) {
        return cauchy;
    }
    if (std::isfinite(far) && std::fabs(far) >= 4.0 && a * std::fabs(far) >= 0.5) {
        return far;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace nig
