# Imported by every Python process that the tests start (scripts/test.sh puts this folder on
# PYTHONPATH). A fixture server ends with the test program that started it: if that program dies
# (a crash, a time-out), the kernel kills this process too, so no orphan keeps a port or keeps the
# test runner waiting on its output.
import ctypes
import signal

try:
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
except (AttributeError, OSError):
    pass
