"""Stand-in for the strategy engine: only what the modules use of it."""
