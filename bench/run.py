#!/usr/bin/env python3
"""Echo benchmark: quendrix echoing 64 MiB of random bytes that its first
step writes, against the floor (bench/floor.cpp) fed the same bytes through a
pipe. Runs both alternately in one run and prints the median wall-time
ratio and quendrix's peak resident memory.

usage: bench/run.py [BUILD_DIR] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 64 * 1024 * 1024
RATIO_TARGET = 1.25
MEMORY_TARGET = 1.15 * SIZE + 8 * 1024 * 1024

# The first step writes the bytes. Every other step does as little as it can,
# so that the run measures the echo: which is echo (it prints its argument),
# the rest are true, and the venv is made once, beforehand.
FIRST_STEP = 'exec /bin/cat "$BENCH_DATA"\n'
LINKS = {"which": "echo", "virtualenv": "true"}
VENV_LINKS = {"pip3": "true", "pyinstaller": "true"}


def system_program(name):
    path = shutil.which(name, path="/usr/bin:/bin")
    if path is None:
        sys.exit(f"{name} not found in /usr/bin or /bin")
    return path


def write_tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body)
    os.chmod(path, 0o755)


def timed(argv, env, stdin=subprocess.DEVNULL, cwd=None):
    """Wall time and peak resident bytes of one run whose output is discarded."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=null, cwd=cwd)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{argv[0]} ended with status {process.returncode}")
    return elapsed, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=21)
    options = parser.parse_args()
    quendrix = os.path.abspath(os.path.join(options.build, "quendrix"))
    floor = os.path.abspath(os.path.join(options.build, "bench", "floor"))

    work = tempfile.mkdtemp(prefix="quendrix-bench-")
    try:
        data = os.path.join(work, "data")
        # In small pieces: the peak resident size that the kernel reports for a
        # child includes that of this process when the child was started.
        with open(data, "wb") as f:
            for _ in range(SIZE // 2**20):
                f.write(os.urandom(2**20))
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        write_tool(os.path.join(bin_dir, "pip3"), FIRST_STEP)
        for name, target in LINKS.items():
            os.symlink(system_program(target), os.path.join(bin_dir, name))
        env = {"PATH": bin_dir, "BENCH_DATA": data}

        project = os.path.join(work, "proj")
        os.makedirs(os.path.join(project, "velmora"))
        os.makedirs(os.path.join(project, "venv", "bin"))
        open(os.path.join(project, "venv", "bin", "activate"), "w").close()
        for name, target in VENV_LINKS.items():
            os.symlink(system_program(target), os.path.join(project, "venv", "bin", name))

        ours, theirs, peaks = [], [], []
        for run in range(options.runs + 1):
            elapsed, peak = timed([quendrix, project], env)
            cat = subprocess.Popen(["/bin/cat", data], stdout=subprocess.PIPE)
            floor_elapsed, _ = timed([floor], {}, stdin=cat.stdout)
            cat.stdout.close()
            cat.wait()
            if run == 0:
                continue  # a warm-up pair, for the page cache and the binaries
            ours.append(elapsed)
            peaks.append(peak)
            theirs.append(floor_elapsed)

        ratio = statistics.median(ours) / statistics.median(theirs)
        peak = max(peaks)
        print(f"input: {SIZE} random bytes, {options.runs} runs each, alternating, after a warm-up")
        print(f"quendrix median wall time: {statistics.median(ours) * 1000:.1f} ms")
        print(f"floor median wall time:    {statistics.median(theirs) * 1000:.1f} ms")
        print(f"median wall-time ratio:    {ratio:.3f} (target at most {RATIO_TARGET})")
        print(f"quendrix peak resident:    {peak / 2**20:.1f} MiB "
              f"(target at most {MEMORY_TARGET / 2**20:.1f} MiB)")
        ok = ratio <= RATIO_TARGET and peak <= MEMORY_TARGET
        print("targets met" if ok else "targets missed")
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
