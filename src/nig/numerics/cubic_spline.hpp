// Clamped cubic spline on an evenly spaced grid, evaluated in constant time and flat outside it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nig {

/*
 * Piece j (0 <= j <= n-2) is
 *
 *     S_j(t) = a[j] + b[j] t + c[j] t^2 + d[j] t^3,    t = x_val - x[j].
 *
 * The c[j] (half the second derivatives at the nodes) solve the clamped
 * tridiagonal system, with h the first gap:
 *
 *     2h c[0] + h c[1]                           = 3 ((a[1] - a[0]) / h - f'(x_0))
 *     h c[i-1] + 2 (x[i+1] - x[i-1]) c[i] + h c[i+1]
 *                                                = 3/h (a[i+1] - a[i]) - 3/h (a[i] - a[i-1])
 *     h c[n-2] + 2h c[n-1]                       = 3 (f'(x_n) - (a[n-1] - a[n-2]) / h)
 *
 * and then b[j] = (a[j+1] - a[j]) / h - h (c[j+1] + 2 c[j]) / 3,
 *          d[j] = (c[j+1] - c[j]) / (3h).
 * The end slopes f'(x_0), f'(x_n) are the slopes of the first and last chord.
 * The system is solved by the Crout sweep of the clamped-spline algorithm in
 * R. L. Burden, J. D. Faires, "Numerical Analysis", Algorithm 3.5.
 *
 * Two kinds of ordinates that double arithmetic cannot carry through it:
 *   - infinite ones at either end (quantiles beyond the largest double)
 *     are left out: the spline runs through the nodes between them, and
 *     beyond the outermost of those it gives the infinite end values;
 *   - large ones: the terms of the system reach about 4 / h^2 times the
 *     largest ordinate (second differences over h^2) and overflow for
 *     ordinates above about 1e305 at 200 nodes, 1e290 at 2^31. Where the largest finite |ordinate| exceeds
 * 2^900, all ordinates are divided by the power of two s at or below it, the spline is solved for them, and
 * its value is multiplied by s. That is exact, every step rounding as it would without s, and the system of
 *     ordinates below 2 cannot overflow.
 */
class CubicSpline {
public:
    /*
     * The spline through (x[i], y[i]); the vectors are taken over, not
     * copied. Raises std::runtime_error for vectors of different lengths or
     * fewer than two points, std::length_error beyond max_points, and
     * std::runtime_error for a grid that is not evenly spaced.
     *
     * progress() is called every progress_rows rows of each pass over the
     * nodes; whatever it throws ends the construction (the caller's way to
     * stop a long one).
     */
    template <class Progress>
    CubicSpline(std::vector<double> x_values, std::vector<double> y_values, const Progress& progress)
    {
        check_sizes(x_values.size(), y_values.size());
        x = std::move(x_values);
        a = std::move(y_values);
        a_below = a.front();
        a_above = a.back();
        keep_finite_bulk();
        n = x.size();

        x_low = x[0];
        x_high = x[n - 1];
        a_low = a[0];
        a_high = a[n - 1];
        if (n < 2) {
            // One node between infinite ends: its ordinate there, the end values beyond.
            x.push_back(x[0]);
            a.push_back(a[0]);
            n = 2;
            b.assign(1, 0.0);
            c.assign(2, 0.0);
            d.assign(1, 0.0);
            _inv_spacing = 0.0;
            return;
        }
        scale_down_large_ordinates(progress);

        const double h = x[1] - x[0];
        const double spacing = h;
        _inv_spacing = 1.0 / h;

        // Every gap against the first one, with an absolute tolerance
        // (a NaN deviation fails the comparison and so passes).
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (i % progress_rows == 0) {
                progress();
            }
            const double current_spacing = x[i + 1] - x[i];
            if (std::abs(current_spacing - spacing) > 0.01) {
                throw std::runtime_error("x array is not evenly spaced");
            }
        }

        // Clamped ends with the chord slopes.
        const double fprime0 = (a[1] - a[0]) / h;
        const double fprimen = (a[n - 1] - a[n - 2]) / h;

        // Right-hand side alpha; the two end rows vanish for finite data.
        const double alpha_first = 3.0 * ((a[1] - a[0]) / h - fprime0);
        const double alpha_last = 3.0 * (fprimen - (a[n - 1] - a[n - 2]) / h);
        const double three_over_h = 3.0 / h;

        // Forward sweep: l is the pivot, mu the superdiagonal over the pivot,
        // z (kept in c until the back substitution) the forward-eliminated
        // right-hand side. The diagonal uses the actual node distance, every
        // off-diagonal term the first gap. Every vector grows as it is
        // written: no pass that only fills zeros, which has no progress().
        std::vector<double> mu;
        mu.reserve(n - 1);
        c.reserve(n);
        std::vector<double>& z = c;
        const double l_first = 2.0 * h;
        mu.push_back(0.5);
        z.push_back(alpha_first / l_first);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (i % progress_rows == 0) {
                progress();
            }
            const double alpha = (a[i + 1] - a[i]) * three_over_h - (a[i] - a[i - 1]) * three_over_h;
            const double l = 2.0 * (x[i + 1] - x[i - 1]) - h * mu[i - 1];
            mu.push_back(h / l);
            z.push_back((alpha - h * z[i - 1]) / l);
        }
        const double l_last = h * (2.0 - mu[n - 2]);
        z.push_back((alpha_last - h * z[n - 2]) / l_last);

        // Back substitution (c[n-1] = z[n-1]), then the linear and cubic coefficients per piece.
        for (std::size_t j = n - 1; j-- > 0;) {
            if (j % progress_rows == 0) {
                progress();
            }
            c[j] = z[j] - mu[j] * c[j + 1];
        }
        b.reserve(n - 1);
        d.reserve(n - 1);
        const double three_h = 3.0 * h;
        for (std::size_t j = 0; j + 1 < n; ++j) {
            if (j % progress_rows == 0) {
                progress();
            }
            b.push_back((a[j + 1] - a[j]) / h - h * (c[j + 1] + 2.0 * c[j]) / 3.0);
            d.push_back((c[j + 1] - c[j]) / three_h);
        }
    }

    CubicSpline(std::vector<double> x_values, std::vector<double> y_values)
        : CubicSpline(std::move(x_values), std::move(y_values), [] {})
    {
    }

    // Rows between two calls of the constructor's progress().
    static constexpr std::size_t progress_rows = 65536;

    // The index of a piece is kept within a signed 32-bit range.
    static constexpr std::size_t max_points = 2147483647;

    // The checks of the constructor on the two lengths, in its order, before anything is copied.
    static void check_sizes(const std::size_t x_count, const std::size_t y_count)
    {
        if (x_count != y_count) {
            throw std::runtime_error("x and y arrays must have the same length");
        }
        if (x_count < 2) {
            throw std::runtime_error("At least two data points are required for spline interpolation");
        }
        if (x_count > max_points) {
            throw std::length_error("CubicSpline supports at most 2147483647 points");
        }
    }

    // Owned through a sole-owner pointer; never copied.
    CubicSpline(const CubicSpline&) = delete;
    CubicSpline& operator=(const CubicSpline&) = delete;

    // Constant time, no allocation, no division: safe to call from many threads at once.
    double operator()(double x_val) const noexcept
    {
        // Flat outside the finite nodes, their own ordinates at them.
        if (x_val <= x_low) {
            return x_val < x_low ? a_below : a_low;
        }
        if (x_val >= x_high) {
            return x_val > x_high ? a_above : a_high;
        }
        // The piece is first guessed from the first gap. The clamp is done on
        // the double, before it is converted: a NaN (which failed both
        // comparisons above) and positions at or past the last node take the
        // last piece; a position below zero (first gap negative while the grid
        // still rises overall) takes the first. Converting those directly would
        // be undefined.
        const double position = (x_val - x_low) * _inv_spacing;
        std::size_t low = n - 2;
        if (position < static_cast<double>(n - 1)) {
            low = position > 0.0 ? static_cast<std::size_t>(position) : 0;
        }
        // Then the piece that holds x_val, so that a node takes its own,
        // whose value there is the node's ordinate. The guess may fall just
        // below a node's index, and the piece below, at its far end, carries
        // the rounding of terms that can be far larger than the ordinate
        // (tails of |b| = a); from 10^8 nodes on, where the first gap differs
        // from the others by 1e-8 and more, it may be a piece or two off, and
        // on an uneven grid further.
        if (x_val < x[low] || (low + 2 < n && x_val >= x[low + 1])) {
            low = holding_piece(x_val, low);
        }
        // Offset from the stored node, not low * h, so uneven grids stay exact at nodes.
        const double dx = x_val - x[low];
        return ordinate_scale * (a[low] + dx * (b[low] + dx * (c[low] + dx * d[low])));
    }

private:
    // The piece j with x[j] <= x_val < x[j + 1], searched from `low` (the first and last piece at the ends).
    std::size_t holding_piece(const double x_val, std::size_t low) const noexcept
    {
        while (low > 0 && x_val < x[low]) {
            --low;
        }
        while (low + 2 < n && x_val >= x[low + 1]) {
            ++low;
        }
        return low;
    }

    // Ordinates above this are scaled down before the solve.
    static constexpr double largest_unscaled = 0x1p900;

    /*
     * Drops the nodes with infinite ordinates at either end. Where every
     * ordinate is infinite, keeps the first node whose ordinate differs
     * from the first one (the last node if none does).
     */
    void keep_finite_bulk()
    {
        std::size_t first = 0;
        while (first < a.size() && std::isinf(a[first])) {
            ++first;
        }
        std::size_t last = a.size() - 1;
        if (first == a.size()) {
            first = 0;
            while (first + 1 < a.size() && a[first] == a_below) {
                ++first;
            }
            last = first;
        }
        while (last > first && std::isinf(a[last])) {
            --last;
        }
        if (first == 0 && last + 1 == a.size()) {
            return;
        }
        x.erase(x.begin() + static_cast<std::ptrdiff_t>(last + 1), x.end());
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(last + 1), a.end());
        x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(first));
        a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(first));
    }

    // Divides the ordinates by a power of two where the largest finite one exceeds largest_unscaled.
    template <class Progress>
    void scale_down_large_ordinates(const Progress& progress)
    {
        double largest = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % progress_rows == 0) {
                progress();
            }
            if (std::isfinite(a[i])) {
                largest = std::max(largest, std::fabs(a[i]));
            }
        }
        if (!(largest > largest_unscaled)) {
            return;
        }
        // largest = m 2^e with 1/2 <= m < 1: s = 2^(e - 1), a double even for the largest ordinates.
        int exponent = 0;
        static_cast<void>(std::frexp(largest, &exponent));
        ordinate_scale = std::ldexp(1.0, exponent - 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % progress_rows == 0) {
                progress();
            }
            a[i] = std::ldexp(a[i], 1 - exponent);
        }
    }

    std::vector<double> x;
    std::vector<double> a; // ordinates divided by ordinate_scale
    std::vector<double> b;
    std::vector<double> c;
    std::vector<double> d;
    double x_low; // the first node kept, and its ordinate
    double a_low;
    double x_high; // the last node kept, and its ordinate
    double a_high;
    double a_below; // the first and last ordinate given, the values beyond the nodes kept
    double a_above;
    double ordinate_scale = 1.0;
    double _inv_spacing;
    std::size_t n;
}; // class CubicSpline

} // namespace nig
