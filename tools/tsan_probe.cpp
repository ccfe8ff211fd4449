// Controls for the ThreadSanitizer set-up of tools/sanitize.sh: built with the
// same compiler, OpenMP runtime and TSan runtime as the extension, `racy` must
// be reported and `fill` (workers write, the caller reads after the region's
// barrier) must not. The second fails with GCC's uninstrumented libgomp.
#include <vector>

extern "C" double racy(const int n)
{
    double sum = 0.0;
#pragma omp parallel for
    for (int i = 0; i < n; ++i) {
        sum += i; // every thread updates sum: a data race
    }
    return sum;
}

extern "C" double fill(const int n)
{
    std::vector<double> v(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
        v[static_cast<std::size_t>(i)] = i;
    }
    double sum = 0.0;
    for (const double x : v) {
        sum += x;
    }
    return sum;
}
