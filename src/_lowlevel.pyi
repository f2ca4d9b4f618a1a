"""A runtime that computes price tables very fast."""

def float_round(value: float, precision_digits: int, rounding_method: str) -> float:
    """Round ``value`` to ``precision_digits`` decimal places (0 to 255).

    ``rounding_method`` is one of "UP" (away from zero), "DOWN" (toward zero)
    and "HALF-UP" (half away from zero), spelled exactly so; anything else
    raises ValueError.  The value is first read as a decimal of at most about
    sixteen significant digits, so 2.675 rounds half-up to 2.68.  A negative
    value that rounds to zero gives positive zero.

    All three arguments are required, although the signature that Python
    shows carries defaults.  NaN, the infinities and magnitudes above 2**96
    are returned unchanged.
    """
