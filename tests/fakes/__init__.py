"""Fake remote services for tests and the example, on 127.0.0.1 only."""
