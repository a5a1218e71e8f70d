"""The benchmark runs and prints every goal ratio (a short run: its figures are not judged)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench" / "bench_kivsig.py"


@pytest.mark.parametrize("clock_name", ["wall", "cpu"])
def test_benchmark_prints_its_goal_table(clock_name):
    done = subprocess.run(
        [sys.executable, BENCH, "--rounds", "1", "--seconds", "0.002", "--clock", clock_name],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "FAILED" not in done.stdout
    assert f"Per call ({clock_name} time, median of 1 rounds):" in done.stdout
    goal_rows = [
        line
        for line in done.stdout.splitlines()
        if line.rstrip().endswith((" met", " NOT MET"))
    ]
    assert [row.split("  ")[1].strip() for row in goal_rows] == [
        "kivsig.issue loaded / floor sign",
        "kivsig.check loaded / floor verify",
        "PyJWT encode key object / kivsig.issue loaded",
        "PyJWT decode key object / kivsig.check loaded",
        "PyJWT encode PEM / kivsig.issue PEM",
        "PyJWT decode PEM / kivsig.check PEM",
        "2 threads / 1 thread, issue+check",
    ]
