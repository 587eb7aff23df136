"""Whether the extension runs under AddressSanitizer (make sanitize)."""


def asan_loaded() -> bool:
    """True when AddressSanitizer is loaded. It reserves far more address
    space than any address-space limit a test sets leaves, and its quarantine
    holds freed memory, so resident size grows by design (LeakSanitizer
    checks at exit instead)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()
