"""A daemon thread inside a call of the module while the interpreter exits:
the interpreter may end that thread (3.11 to 3.13 end it from inside the
call) or park it (3.14 on); either way the process exits cleanly."""

import pytest

from conftest import make_acquisition, metadata_text, run_python

# Each body runs for ever in a daemon thread. The main thread then ends, and
# a standard output whose flush sleeps keeps the interpreter's shutdown going
# while the thread's calls come back and ask for the lock again.
BODIES = {
    # The lock is released for the whole export.
    "export": "velkacq.export_csv(acq, list(range(100)) * 10, out, False)",
    # Python code runs inside the call, holding references of the module.
    "export of a Python sequence": "velkacq.export_csv(acq, Items(1000, 100), out, False)",
    "ecc_check of a Python sequence": "velkacq.ecc_check(Items(786842, 1))",
    "Acquisition": "velkacq.Acquisition(folder)",
}


@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
def test_a_daemon_thread_in_a_call_lets_the_process_exit(tmp_path, body):
    folder = make_acquisition(tmp_path, metadata=metadata_text("wenlo16", channels=2, windows=1, samples=4),
                              chunks=[[b"\x00" * 8] * 100])
    out = tmp_path / "out"
    out.mkdir()
    done = run_python(f"""
        import sys, threading, time
        import velkacq

        folder, out = {str(folder)!r}, {str(out)!r}
        acq = velkacq.Acquisition(folder)

        class Items:
            # i % modulus for i below length, read item by item.
            def __init__(self, length, modulus):
                self.length, self.modulus = length, modulus
            def __len__(self):
                return self.length
            def __getitem__(self, i):
                if i >= self.length:
                    raise IndexError(i)
                return i % self.modulus

        started = threading.Event()
        def work():
            started.set()
            while True:
                {body}
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.05)

        class SlowFlush:
            def __init__(self, stream):
                self.stream = stream
            def write(self, text):
                return self.stream.write(text)
            def flush(self):
                time.sleep(0.5)
                self.stream.flush()
        sys.stdout = SlowFlush(sys.stdout)
        print("main ends")
    """, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "main ends\n"
