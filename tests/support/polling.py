"""The one way the Python tests wait for an event of another process: poll it until it holds. The
deadline only guards against a hang; no verdict waits on a fixed time."""

import time


def wait_for(event, seconds, what=lambda: "the event never came"):
    """Polls EVENT until it returns a true value, and returns that; fails with WHAT() after SECONDS."""
    deadline = time.monotonic() + seconds
    while not (held := event()):
        assert time.monotonic() < deadline, what()
        time.sleep(0.05)
    return held
