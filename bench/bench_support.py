"""What the comparison scripts of the benchmarks share."""

import os
import subprocess


def sha256_bytes_per_second(block=16384, seconds=1):
    """Bytes per second of SHA-256 on this machine now, hashing blocks of `block` bytes (openssl speed); None
    when openssl cannot say."""
    try:
        output = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "-bytes", str(block), "sha256"],
                                capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    lines = [line for line in output.splitlines() if line.startswith("sha256 ")]
    return float(lines[-1].split()[-1].rstrip("k")) * 1000 if lines else None


def warm(root):
    """Reads every file under `root` once, so that a timed run finds them in the page cache."""
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as stream:
                while stream.read(1 << 20):
                    pass
