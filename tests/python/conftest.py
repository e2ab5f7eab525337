"""Fixtures shared by the Python tests. Helpers that are not fixtures live in the package
tests/ferrosim_testing."""

import pytest

from ferrosim_testing import stub_declarations


@pytest.fixture(scope="session")
def record_keys():
    """The keys of one sweep record, in order, read from the stub's TypedDict."""
    return stub_declarations.record_keys()
