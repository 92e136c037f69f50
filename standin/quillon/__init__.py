"""Stand-in for the host package's own files."""
__version__ = "0.1.0"
