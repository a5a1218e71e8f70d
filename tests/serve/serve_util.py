"""Starting and stopping `kivsig serve` for the tests, and the key pairs they use.

The service is started on 127.0.0.1 with port 0; it prints the port it was given on its first line
of standard output. Its standard error (messages and the access log) goes to a file that the test
can read. Every service a test starts is stopped by the test (SIGTERM, then SIGKILL after a few
seconds), so that nothing outlives the run.
"""

import os
import re
import select
import signal
import subprocess
import time

TOOL = os.environ.get("KIVSIG_TOOL", "")


def tool_path():
    if not TOOL or not os.access(TOOL, os.X_OK):
        raise RuntimeError("KIVSIG_TOOL must name the built kivsig program, not %r" % TOOL)
    return TOOL


def make_key_pair(folder, name):
    """Writes NAME.pem (P-256 private key) and NAME.pub.pem into folder with the openssl command."""
    private = os.path.join(folder, name + ".pem")
    public = os.path.join(folder, name + ".pub.pem")
    subprocess.run(["openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out",
                    private], check=True, capture_output=True)
    subprocess.run(["openssl", "ec", "-in", private, "-pubout", "-out", public], check=True,
                   capture_output=True)
    return private, public


class Service:
    """One running `kivsig serve`."""

    def __init__(self, args, stderr_path, start_timeout=10.0):
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        self.proc = subprocess.Popen([tool_path(), "serve", "--listen", "127.0.0.1:0"] + list(args),
                                     stdout=subprocess.PIPE, stderr=self._stderr,
                                     stdin=subprocess.DEVNULL)
        line = self._read_line(start_timeout)
        m = re.fullmatch(r"kivsig serve: listening on http://127\.0\.0\.1:(\d+)/\n", line)
        if not m:
            self.stop()
            raise RuntimeError("the service did not start: stdout %r, stderr %r"
                               % (line, self.stderr()))
        self.port = int(m.group(1))
        self.url = "http://127.0.0.1:%d" % self.port

    def _read_line(self, timeout):
        data = b""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            chunk = os.read(fd, 1)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")

    def stderr(self):
        if not self._stderr.closed:
            self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def send_signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)

    def wait(self, timeout=15.0):
        """Waits for the process to end and returns its exit status."""
        try:
            return self.proc.wait(timeout)
        finally:
            self._stderr.close()

    def stop(self, signo=signal.SIGTERM, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signo)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self._stderr.closed:
            self._stderr.close()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
