"""The same events spread over many chunk files read and export exactly as
from one, and every call sees the chunk files as they are at that moment."""

import pytest

import velkacq
from conftest import make_acquisition, write_chunk
from test_export import WENLO16_METADATA, numbered_document, numbered_event

EVENTS = 12


def spread(layout):
    """Chunks holding the numbered events 0, 1, 2, ... in order, `layout`
    giving the number of events of each chunk."""
    chunks, k = [], 0
    for count in layout:
        chunks.append([numbered_event(n) for n in range(k, k + count)])
        k += count
    return chunks


LAYOUTS = {
    "one chunk": [EVENTS],
    "one event each": [1] * EVENTS,
    "empty chunks between": [0, 3, 0, 0, 5, 0, 4, 0],
    "uneven": [7, 1, 4],
}

INDICES = [11, 0, 5, 5, 3, 12, 40, 7, 1, 2, 4, 6, 8, 9, 10]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_read_and_export_alike(tmp_path, layout):
    folder = make_acquisition(tmp_path, name="run", metadata=WENLO16_METADATA, chunks=spread(LAYOUTS[layout]))
    acq = velkacq.Acquisition(folder)
    assert len(acq) == EVENTS
    assert acq.chunk_count == len(LAYOUTS[layout])
    assert [acq.raw_event(i)["rawdata"] for i in range(EVENTS)] == [numbered_event(n) for n in range(EVENTS)]
    assert [e["data"][0][0] for e in acq] == [4.0 * n for n in range(EVENTS)]
    assert acq[3:9:2] == [acq[3], acq[5], acq[7]]
    with pytest.raises(IndexError, match="Index out of bounds"):
        acq[EVENTS]

    out = tmp_path / "out"
    out.mkdir()
    velkacq.export_csv(acq, INDICES, out, False)
    # Export chunks of 1000: all in one file.
    assert (out / "run (chunk 0).csv").read_text() == numbered_document([i for i in INDICES if i < EVENTS])


def test_each_export_sees_the_chunks_as_they_are(tmp_path):
    folder = make_acquisition(tmp_path, name="run", metadata=WENLO16_METADATA, chunks=spread([3, 2]))
    acq = velkacq.Acquisition(folder)
    out = tmp_path / "out"
    out.mkdir()
    velkacq.export_csv(acq, [4, 5, 6], out, False)
    assert (out / "run (chunk 0).csv").read_text() == numbered_document([4])

    write_chunk(folder, 1, [numbered_event(3), numbered_event(4), numbered_event(5)])
    write_chunk(folder, 2, [numbered_event(6)])
    velkacq.export_csv(acq, [4, 5, 6], out, False)
    assert (out / "run (chunk 0).csv").read_text() == numbered_document([4, 5, 6])

    # Chunk 0 cut to one event: every later index moves down by two.
    write_chunk(folder, 0, [numbered_event(0)])
    velkacq.export_csv(acq, [0, 1, 2, 3, 4], out, False)
    assert (out / "run (chunk 0).csv").read_text() == numbered_document([0, 3, 4, 5, 6])

    (folder / "1.idx").unlink()
    velkacq.export_csv(acq, [0, 1, 2], out, False)
    assert (out / "run (chunk 0).csv").read_text() == numbered_document([0])
    assert len(acq) == 1
