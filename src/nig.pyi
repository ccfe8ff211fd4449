"""Module that implements the NIG distribution with two PPF functions: Additionally, nig_values_from_normal_values(x) computes nig.ppf(norm.cdf(x)) to map normal variables to NIG."""

from typing import SupportsFloat, SupportsIndex

import numpy
import numpy.typing

class NIG:
    def __init__(
        self,
        a: SupportsFloat | SupportsIndex = 1.5,
        b: SupportsFloat | SupportsIndex = 0.5,
        loc: SupportsFloat | SupportsIndex = 0.0,
        scale: SupportsFloat | SupportsIndex = 1.0,
        spline_points: SupportsIndex = 200,
    ) -> None:
        """__init__(self: nig.NIG, a: float = 1.5, b: float = 0.5, loc: float = 0.0, scale: float = 1.0, spline_points: int = 200) -> None"""

    def pdf(self, arg0: numpy.typing.ArrayLike, /) -> numpy.typing.NDArray[numpy.float64]:
        """pdf(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]

        Compute the NIG pdf for each element in the provided 1-D NumPy array"""

    def cdf(self, arg0: numpy.typing.ArrayLike, /) -> numpy.typing.NDArray[numpy.float64]:
        """cdf(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]

        Compute the NIG cdf for each element in the provided 1-D NumPy array"""

    def ppf(self, arg0: numpy.typing.ArrayLike, /) -> numpy.typing.NDArray[numpy.float64]:
        """ppf(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]

        Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array using a cubic spline approximation"""

    def nig_values_from_normal_values(
        self, arg0: numpy.typing.ArrayLike, /
    ) -> numpy.typing.NDArray[numpy.float64]:
        """nig_values_from_normal_values(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]

        Given an array of values from a normal variable, map them to NIG quantiles via y = nig.ppf(norm.cdf(x))."""
