"""Key-vault files sealed and opened from a fixture's device values, apart from the program's code:
BLAKE2b from hashlib and libsodium's secretbox through ctypes. The processor's identity comes from the
probe's `cpuid` command, which reads the instruction itself.

    dev = VaultDevice(serial="2010ABN123", macs=["001132aabbcc"], cpuinfo=TEXT, cpu=cpu_identity(sb))
    sealed = seal(plain, legacy_key(dev), nonce(dev))
    assert unseal(sealed, current_key(dev), nonce(dev)) == plain
"""

import ctypes
import hashlib
from dataclasses import dataclass, field

PLAIN_BYTES = 496
FILE_BYTES = 512

_sodium = ctypes.CDLL("libsodium.so.23")
if _sodium.sodium_init() < 0:
    raise RuntimeError("libsodium cannot be initialised")


@dataclass
class CpuIdentity:
    eax: int          # leaf 1 EAX, the processor signature
    brand: bytes      # leaves 0x80000002..4 up to the first NUL


def cpu_identity(sandbox):
    """The processor identity as the probe reads it inside the sandbox."""
    run = sandbox.probe("cpuid")
    assert run.exit == 0, run
    values = dict(line.split("=", 1) for line in run.stdout.decode().splitlines())
    return CpuIdentity(int(values["eax"], 16), bytes.fromhex(values["brand"]))


@dataclass
class VaultDevice:
    serial: str
    macs: list
    cpuinfo: str
    cpu: CpuIdentity = field(default=None)


def _blake(data, size):
    return hashlib.blake2b(data, digest_size=size).digest()


def serial_digest(dev, size):
    return _blake(dev.serial.encode(), size)


def mac_digest(dev, size):
    return _blake(b"".join(bytes.fromhex(m) for m in dev.macs), size)


def cpu_digest(dev, size):
    return _blake(dev.cpu.eax.to_bytes(4, "little") + dev.cpu.brand, size)


def cpuinfo_digest(dev):
    kept = [l for l in dev.cpuinfo.splitlines(keepends=True) if "cpu MHz\t\t:" not in l and "bogomips\t:" not in l]
    return _blake("".join(kept).encode(), 16)


def nonce(dev):
    return serial_digest(dev, 24)


def current_key(dev):
    return _blake(serial_digest(dev, 16) + mac_digest(dev, 16) + cpu_digest(dev, 16), 32)


def legacy_key(dev):
    return _blake(serial_digest(dev, 16) + mac_digest(dev, 16) + cpuinfo_digest(dev), 32)


def seal(plain, key, nonce_):
    assert len(plain) == PLAIN_BYTES and len(key) == 32 and len(nonce_) == 24
    out = ctypes.create_string_buffer(FILE_BYTES)
    rc = _sodium.crypto_secretbox_easy(out, plain, ctypes.c_ulonglong(len(plain)), nonce_, key)
    assert rc == 0
    return out.raw


def unseal(sealed, key, nonce_):
    """The 496-byte store, or None when the file does not open with this key."""
    if len(sealed) != FILE_BYTES:
        return None
    out = ctypes.create_string_buffer(PLAIN_BYTES)
    rc = _sodium.crypto_secretbox_open_easy(out, sealed, ctypes.c_ulonglong(len(sealed)), nonce_, key)
    return out.raw if rc == 0 else None
