"""Shared fixtures: key pairs made for the run, and the kivsig console tool for the cross-checks."""

from __future__ import annotations

import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import kivsig

# A plain JSON sig carries its issue time as a local date-time, which checking reads back as local
# standard time: in a zone with daylight saving time it comes back an hour later. The tests compare
# issue times with the clock, so they run in UTC (and so do the tools they start).
os.environ["TZ"] = "UTC"
time.tzset()


@dataclass(frozen=True)
class KeyPair:
    private_pem: str
    public_pem: str
    private_path: Path
    public_path: Path
    private: kivsig.PrivateKey
    public: kivsig.PublicKey


def _key_pair(folder: Path, name: str, key, private_format) -> KeyPair:
    private_pem = key.private_bytes(
        serialization.Encoding.PEM, private_format, serialization.NoEncryption()
    ).decode()
    public_pem = (
        key.public_key()
        .public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        .decode()
    )
    private_path = folder / f"{name}_key.pem"
    public_path = folder / f"{name}_public.pem"
    private_path.write_text(private_pem)
    public_path.write_text(public_pem)
    return KeyPair(
        private_pem,
        public_pem,
        private_path,
        public_path,
        kivsig.PrivateKey.from_pem(private_pem),
        kivsig.PublicKey.from_pem(public_pem),
    )


@pytest.fixture(scope="session")
def keys(tmp_path_factory) -> KeyPair:
    """A P-256 key pair; the private key as a traditional "EC PRIVATE KEY" block."""
    return _key_pair(
        tmp_path_factory.mktemp("keys"),
        "ec",
        ec.generate_private_key(ec.SECP256R1()),
        serialization.PrivateFormat.TraditionalOpenSSL,
    )


@pytest.fixture(scope="session")
def other_keys(tmp_path_factory) -> KeyPair:
    """Another P-256 key pair; the private key as a PKCS#8 "PRIVATE KEY" block."""
    return _key_pair(
        tmp_path_factory.mktemp("other_keys"),
        "other",
        ec.generate_private_key(ec.SECP256R1()),
        serialization.PrivateFormat.PKCS8,
    )


@pytest.fixture(scope="session")
def rsa_keys(tmp_path_factory) -> KeyPair:
    """A 2048-bit RSA key pair (PKCS#8)."""
    return _key_pair(
        tmp_path_factory.mktemp("rsa_keys"),
        "rsa",
        rsa.generate_private_key(public_exponent=65537, key_size=2048),
        serialization.PrivateFormat.PKCS8,
    )


class Tool:
    """The built kivsig console tool. It writes everything on standard output and nothing on
    standard error, and exits with 0 whenever a command ran."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def run(self, *args: str | bytes | Path) -> str:
        done = subprocess.run([self.path, *args], capture_output=True, timeout=60)
        assert done.stderr == b""
        assert done.returncode == 0, done.stdout
        return done.stdout.decode("utf-8", "surrogateescape")


@pytest.fixture(scope="session")
def tool() -> Tool:
    """The tool named by KIVSIG_TOOL (`make python-test` sets it). When it is missing the tests
    that need it fail: they are never skipped."""
    path = os.environ.get("KIVSIG_TOOL")
    if not path:
        pytest.fail(
            "KIVSIG_TOOL is not set: name the built tool (build/tool/kivsig), or run "
            "`make python-test`"
        )
    if not os.access(path, os.X_OK):
        pytest.fail(f"KIVSIG_TOOL={path} is not an executable file: build it with `make build`")
    return Tool(Path(path))


class Clock:
    """Bounds for the issue time of a call made between before() and after()."""

    @staticmethod
    def before() -> int:
        # The C library's time() reads a coarse clock, which lags up to a timer tick behind
        # time.time(): just after a second begins, the core may still read the one before.
        return int(time.time()) - 1

    @staticmethod
    def after() -> int:
        return int(time.time())


@pytest.fixture
def clock() -> Clock:
    return Clock()
