"""Sigs cross between the package and the C++ console tool both ways: the package's sigs (token
and plain JSON forms) verify with `kivsig verify`, and the tool's sigs (it issues the token form)
check with the package, with loaded keys and with PEM texts."""

from __future__ import annotations

import json

import pytest

import kivsig

APP = 1400001052

# Identifiers as str and as bytes: plain, UTF-8, JSON escapes, and bytes that are not UTF-8.
IDENTIFIERS = [
    pytest.param("kelomar", id="ascii"),
    pytest.param("用户-ü", id="utf8 str"),
    pytest.param('a"b\\c', id="json escapes"),
    pytest.param(b"\xff\xfekel\x80", id="non-utf8 bytes"),
]


def as_bytes(text: str | bytes) -> bytes:
    return text if isinstance(text, bytes) else text.encode()


def plain_ticket(identifier: str | bytes, expire: int) -> bytes:
    """A ticket document for issue_ticket, with the identifier's bytes written as they are."""
    return (
        b'{"KIV.account_type": "0", "KIV.identifier": "'
        + as_bytes(identifier).replace(b"\\", b"\\\\").replace(b'"', b'\\"')
        + b'", "KIV.appid_at_3rd": "0", "KIV.sdk_appid": "'
        + str(APP).encode()
        + b'", "KIV.expire_after": "'
        + str(expire).encode()
        + b'", "KIV.version": "201512300000"}'
    )


@pytest.mark.parametrize("identifier", IDENTIFIERS)
@pytest.mark.parametrize("form", ["token", "token issue_ex", "plain"])
def test_package_sigs_verify_with_the_tool(
    tool, keys, other_keys, tmp_path, clock, form, identifier
):
    before = clock.before()
    if form == "token":
        sig = kivsig.issue(keys.private, APP, identifier, 86400)
    elif form == "token issue_ex":
        sig = kivsig.issue_ex(
            keys.private_pem, APP, identifier, expire=3600, account_type=7, appid_at_3rd="third"
        )
    else:
        sig = kivsig.issue_ticket(keys.private, plain_ticket(identifier, 86400), format=0)
    after = clock.after()
    expire = 3600 if form == "token issue_ex" else 86400
    sig_file = tmp_path / "sig"
    sig_file.write_bytes(sig.encode("utf-8", "surrogateescape"))

    out = tool.run("verify", keys.public_path, sig_file, str(APP), as_bytes(identifier))
    first, second = out.splitlines()
    assert first == "verify sig ok"
    words = second.split(" ")
    assert words[:3] == ["expire", str(expire), "init"] and words[3] == "time"
    init_time = int(words[4])
    assert before <= init_time <= after
    # The package reads the same issue time and validity back.
    assert kivsig.check(sig, keys.public, APP, identifier)[:2] == (init_time, expire)

    assert tool.run("verify", keys.public_path, sig_file, str(APP), "someone") == (
        "check sig faild: sig(" + as_bytes(identifier).decode("utf-8", "surrogateescape")
        + ") != req(someone)(identifier not match)\ncmd verify return -5\n"
    )
    assert tool.run("verify", other_keys.public_path, sig_file, str(APP), as_bytes(identifier)) == (
        "check sig faild:  check_licence failed iRet:-2\ncmd verify return -5\n"
    )


@pytest.mark.parametrize("identifier", IDENTIFIERS)
def test_tool_sigs_check_with_the_package(tool, keys, other_keys, tmp_path, clock, identifier):
    sig_file = tmp_path / "sig"
    before = clock.before()
    assert tool.run("gen", keys.private_path, sig_file, str(APP), as_bytes(identifier)) == (
        "generate sig ok\n"
    )
    after = clock.after()
    sig_bytes = sig_file.read_bytes()
    sig = sig_bytes.decode()

    results = [
        kivsig.check(sig, keys.public, APP, identifier),
        kivsig.check(sig_bytes, keys.public_pem, APP, as_bytes(identifier)),
        kivsig.check(sig, keys.public_pem.encode(), APP, identifier),
    ]
    assert results[0] == results[1] == results[2]
    verified = results[0]
    assert verified.expire == 15552000
    assert before <= verified.init_time <= after

    decoded = kivsig.decode(sig)
    assert decoded.format == 1
    carried = decoded.ticket["KIV.identifier"].encode("utf-8", "surrogateescape")
    assert carried == as_bytes(identifier)
    assert decoded.ticket["KIV.time"] == str(verified.init_time)
    assert decoded.ticket["KIV.sdk_appid"] == str(APP)
    # The document is the tool's rendering, which Python's JSON reader reads the same way.
    assert json.loads(decoded.document) == decoded.ticket

    with pytest.raises(kivsig.IdentityMismatchError) as raised:
        kivsig.check(sig, keys.public, APP + 1, identifier)
    assert (raised.value.code, raised.value.message) == (
        14,
        "sig(1400001052) != req(1400001053)(sdk_appid not match)",
    )
    with pytest.raises(kivsig.BadSignatureError) as raised:
        kivsig.check(sig, other_keys.public, APP, identifier)
    assert (raised.value.code, raised.value.message) == (8, " check_licence failed iRet:-2")
