"""Pedestals files of a few hundred KB that would take gigabytes to hold: the
export runs without correction, returns None, and the whole process stays
within 1.25 GiB at its peak. Tables written by Python's own pickler, rows
shared or not, still correct the export. Each export runs in a child under
an address-space limit, so that a regression fails on the peak instead of
taking the machine's memory."""

import json
import os
import pickle

import pytest

from conftest import make_acquisition, run_python
from pedestal_files import empty_lists, fintra96_table, gzip_runs, padded_row, row_by_memo, shared_rows
from test_export import CORRECTED, WENLO16_METADATA, numbered_document, numbered_event

# The sanitizer build reserves terabytes of address space up front.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELKACQ_ASAN")),
                                reason="address-space limits do not work under the sanitizer")

PEAK = 5 << 28  # 1.25 GiB, for the whole process
# Far enough above the peak that a load which does not stop shows as a
# peak past PEAK rather than as an allocation refused.
HEADROOM = 2 << 30


def export_in_child(tmp_path, parts):
    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA,
                              chunks=[[numbered_event(0), numbered_event(1)]],
                              files={"pedestals_calibration": gzip_runs(parts)})
    out = tmp_path / "out"
    out.mkdir()
    done = run_python(f"""
        import json, resource, time
        import velkacq, yaml

        def status(key):
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1]) * 1024

        limit = status("VmSize:") + {HEADROOM}
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        acq = velkacq.Acquisition({str(folder)!r})
        start = time.perf_counter()
        result = velkacq.export_csv(acq, [1], {str(out)!r}, True)
        print(json.dumps({{"result": repr(result), "peak": status("VmHWM:"),
                          "seconds": time.perf_counter() - start}}))
    """, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    return seen, (out / "run7 (chunk 0).csv").read_text()


@pytest.mark.parametrize("parts", [
    empty_lists(40_000_000),
    empty_lists(100_000_000),
    row_by_memo(6000),
    padded_row(80 << 20, 1_000_000),
    padded_row(460 << 20, 4_000_000),
], ids=["40M-empty-lists", "100M-empty-lists", "row-by-memo-6000x6000", "padded-row-1M", "padded-row-4M"])
def test_a_small_file_that_would_take_gigabytes_gives_no_correction(tmp_path, parts):
    seen, document = export_in_child(tmp_path, parts)
    assert seen["result"] == "None"
    assert seen["peak"] <= PEAK, seen
    assert document == numbered_document([1])


def test_the_small_files_are_small():
    sizes = [len(gzip_runs(empty_lists(40_000_000))), len(gzip_runs(row_by_memo(6000))),
             len(gzip_runs(padded_row(460 << 20, 4_000_000)))]
    assert max(sizes) < 600_000, sizes


@pytest.mark.parametrize("table, protocol", [
    (shared_rows(), 4),
    (shared_rows(), 2),
    (fintra96_table(), 5),
    (fintra96_table(), 0),
], ids=["shared-rows-p4", "shared-rows-p2", "fintra96-p5", "fintra96-p0"])
def test_a_table_of_pythons_pickler_still_corrects(tmp_path, table, protocol):
    seen, document = export_in_child(tmp_path, [pickle.dumps(table, protocol)])
    assert seen["result"] == "None"
    assert seen["peak"] <= PEAK, seen
    assert document == CORRECTED
