"""Records compared bit for bit."""


def bits(value):
    """Floats by their bits, so that the comparison tells NaN from NaN and -0.0 from 0.0."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, list):
        return [bits(v) for v in value]
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    return value
