"""The exceptions of kivsig, and the one table that maps the core's results to them."""

from __future__ import annotations

__all__ = [
    "Error",
    "KeyLoadError",
    "IssueError",
    "CheckError",
    "MalformedSigError",
    "BadSignatureError",
    "ExpiredSigError",
    "IdentityMismatchError",
]


class Error(Exception):
    """A kivsig call failed.

    ``code`` is the library's result number and ``message`` its error text, exactly as the C++
    functions give them (many texts begin with a blank, some end with a line feed); bytes of the
    text that are not UTF-8 show as ``\\xNN`` escapes.
    """

    code: int
    message: str

    def __init__(self, code: int, message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return f"{self.message.strip()} (result {self.code})"


class KeyLoadError(Error):
    """The PEM text holds no key of the kind asked for (result -1)."""


class IssueError(Error):
    """Issuing failed: -1 the ticket is refused, -2 no private key or signing failed, -3 a size
    limit was met."""


class CheckError(Error):
    """Checking or decoding failed; the subclasses say how."""


class MalformedSigError(CheckError):
    """The sig is not a well-formed ticket (results 1 to 7, and 10)."""


class BadSignatureError(CheckError):
    """The public key cannot be read, or the signature does not verify with it (result 8)."""


class ExpiredSigError(CheckError):
    """The validity window has passed, or a plain sig's issue time cannot be read (result 9)."""


class IdentityMismatchError(CheckError):
    """The sig names another identifier (13) or another sdk app id (14)."""


# The exception class for each result, by what was asked of the core. Decoding gives checking's
# results, and is looked up as "check".
_RESULTS: dict[str, dict[int, type[Error]]] = {
    "load": {-1: KeyLoadError},
    "issue": {-1: IssueError, -2: IssueError, -3: IssueError},
    "check": {
        1: MalformedSigError,
        2: MalformedSigError,
        3: MalformedSigError,
        4: MalformedSigError,
        5: MalformedSigError,
        6: MalformedSigError,
        7: MalformedSigError,
        8: BadSignatureError,
        9: ExpiredSigError,
        10: MalformedSigError,
        13: IdentityMismatchError,
        14: IdentityMismatchError,
    },
}

# A result missing from the table (the core gives none today) still raises the operation's class.
_FALLBACK: dict[str, type[Error]] = {"load": KeyLoadError, "issue": IssueError, "check": CheckError}


def error_for(operation: str, code: int, message: str) -> Error:
    """Returns the exception for a failed ``operation`` ("load", "issue" or "check")."""
    cls = _RESULTS[operation].get(code, _FALLBACK[operation])
    return cls(code, message)
