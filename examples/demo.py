"""A tour of nig: densities, distribution function, quantiles and the normal-to-NIG map."""

import numpy as np

import nig

dist = nig.NIG()  # a=1.5, b=0.5, loc=0.0, scale=1.0, spline_points=200

x = np.linspace(-4.0, 6.0, 11)
pdf = dist.pdf(x)
cdf = dist.cdf(x)
print(f"{'x':>6} {'pdf':>12} {'cdf':>12}")
for xi, p, c in zip(x, pdf, cdf):
    print(f"{xi:6.1f} {p:12.6e} {c:12.6e}")

q = np.array([1e-12, 1e-6, 0.01, 0.5, 0.99, 1 - 1e-6])
print("\nquantiles")
for qi, xi in zip(q, dist.ppf(q)):
    print(f"  ppf({qi:.6g}) = {xi:+.12f}")
