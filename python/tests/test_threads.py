"""Threads: four threads issue and check at once with shared keys, and the calls release the GIL."""

from __future__ import annotations

import sys
import threading

import pytest

import kivsig

APP = 1400001052
THREADS = 4
ROUNDS = 40


def test_four_threads_issue_and_check_with_shared_keys(keys, other_keys, clock):
    start = threading.Barrier(THREADS)
    failures: list[str] = []
    done = [0] * THREADS

    def work(thread: int) -> None:
        start.wait()
        for i in range(ROUNDS):
            identifier = f"user{thread}_{i}"
            # Loaded keys and PEM texts in turn; token and plain forms in turn.
            private = keys.private if i % 2 == 0 else keys.private_pem
            public = keys.public if i % 3 == 0 else keys.public_pem
            before = clock.before()
            if i % 4 == 3:
                sig = kivsig.issue_ticket(
                    private,
                    '{"KIV.account_type": "0", "KIV.identifier": "%s", "KIV.sdk_appid": "%d", '
                    '"KIV.expire_after": "%d"}' % (identifier, APP, 1000 + i),
                    format=0,
                )
            else:
                sig = kivsig.issue(private, APP, identifier, 1000 + i)
            after = clock.after()
            verified = kivsig.check(sig, public, APP, identifier)
            if verified.expire != 1000 + i or not before <= verified.init_time <= after:
                failures.append(f"{identifier}: {verified} outside {before}..{after}")
            if kivsig.decode(sig).ticket["KIV.identifier"] != identifier:
                failures.append(f"{identifier}: decoded {kivsig.decode(sig).ticket}")
            other = f"user{(thread + 1) % THREADS}_{i}"  # another thread's identifier
            try:
                kivsig.check(sig, public, APP, other)
                failures.append(f"{identifier}: another identifier checked")
            except kivsig.IdentityMismatchError as e:
                want = f"sig({identifier}) != req({other})(identifier not match)"
                if (e.code, e.message) != (13, want):
                    failures.append(f"{identifier}: {e.code} {e.message!r}")
            try:
                kivsig.check(sig, other_keys.public, APP, identifier)
                failures.append(f"{identifier}: another key checked")
            except kivsig.BadSignatureError as e:
                if (e.code, e.message) != (8, " check_licence failed iRet:-2"):
                    failures.append(f"{identifier}: {e.code} {e.message!r}")
            done[thread] += 1

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert done == [ROUNDS] * THREADS


@pytest.mark.parametrize(
    "name",
    ["issue loaded", "issue PEM", "issue_ticket", "check loaded", "check PEM", "load key"],
)
def test_calls_release_the_gil(keys, name):
    """With the switch interval at 1000 s, Python never takes the GIL from a thread that holds it:
    the waiting thread runs before the calling thread finishes only if a call lets go of it."""
    sig = kivsig.issue(keys.private, APP, "a")
    calls = {
        "issue loaded": lambda: kivsig.issue(keys.private, APP, "a"),
        "issue PEM": lambda: kivsig.issue(keys.private_pem, APP, "a"),
        "issue_ticket": lambda: kivsig.issue_ticket(
            keys.private,
            '{"KIV.account_type": "0", "KIV.identifier": "a", "KIV.sdk_appid": "1", '
            '"KIV.expire_after": "60"}',
        ),
        "check loaded": lambda: kivsig.check(sig, keys.public, APP, "a"),
        "check PEM": lambda: kivsig.check(sig, keys.public_pem, APP, "a"),
        "load key": lambda: kivsig.PublicKey.from_pem(keys.public_pem),
    }
    call = calls[name]
    order: list[str] = []
    go = threading.Event()

    def waiter() -> None:
        go.wait()
        order.append("waiter")

    def caller() -> None:
        go.set()  # from here on the waiter wants the GIL back
        for _ in range(2000):
            call()
            if order:
                break
        order.append("caller")

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        threads = [threading.Thread(target=waiter), threading.Thread(target=caller)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert order == ["waiter", "caller"]
