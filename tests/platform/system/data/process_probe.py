#!/usr/bin/env python3
"""Started by the process-start tests: reports what it was given, then lives on.

    process_probe.py OUTPUT [ARGUMENT ...]

Writes OUTPUT.arguments with the arguments after OUTPUT byte for byte, each ended
by a NUL, then OUTPUT as JSON: the descriptors open above 2, whether it leads a
session of its own, and its blocked signals; then sleeps for up to 30 seconds so
that the test can look at what it still holds.
"""
import json
import os
import sys
import time


def open_descriptors():
    found = []
    for descriptor in range(3, 1024):
        try:
            os.fstat(descriptor)
            found.append(descriptor)
        except OSError:
            pass
    return found


def blocked_signals():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("SigBlk:"):
                return line.split()[1]
    return ""


def main():
    with open(sys.argv[1] + ".arguments", "wb") as output:
        output.write(b"".join(os.fsencode(argument) + b"\0" for argument in sys.argv[2:]))
    report = {
        "descriptors": open_descriptors(),
        "session_leader": os.getsid(0) == os.getpid(),
        "blocked": blocked_signals(),
    }
    temporary = sys.argv[1] + ".part"
    with open(temporary, "w") as output:
        json.dump(report, output)
    os.rename(temporary, sys.argv[1])
    time.sleep(30)


if __name__ == "__main__":
    main()
