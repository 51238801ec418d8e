"""Opens the example acquisition and prints what it holds, decoded."""

import pathlib
import tempfile

import velkacq

FOLDER = pathlib.Path(__file__).resolve().parent / "example_acquisition"
FULL_FOLDER = pathlib.Path(__file__).resolve().parent / "full_event"


def main():
    print("is an acquisition:", velkacq.is_acquisition(FOLDER))
    acq = velkacq.Acquisition(FOLDER)
    print("name:", acq.name)
    print("chunks:", acq.chunk_count)
    print("params:", acq.params)
    print("readout metadata:", acq.readout_metadata)
    pedestals = acq.pedestals_calibration
    print("pedestals calibration:", "none" if pedestals is None else f"{len(pedestals['data'])} channels")

    for index in range(len(acq)):
        size = len(acq.raw_event(index)["rawdata"])
        try:
            event = acq[index]
        except Exception as error:  # acquisition.ParsingError
            print(f"event {index}: {size} bytes, does not decode: {error}")
            continue
        data = event["data"]
        # The channel with the highest sample: this event's pulse.
        channel = max(range(len(data)), key=lambda c: max(data[c], default=0.0))
        print(f"event {index}: {size} bytes, {sum(1 for samples in data if samples)} channels with data")
        print(f"  channel {channel}: window labels {event['window_labels'][channel]}")
        print(f"    samples {data[channel]}")
        print(f"    time    {event['time'][channel]}")

    # Iteration stops at the first event that does not decode.
    print("decoded in a row:", sum(1 for _ in acq))
    print("events:", len(acq))

    # Export every event, pedestal-corrected, into a temporary folder that is
    # removed again at the end; the undecodable one is skipped.
    with tempfile.TemporaryDirectory(prefix="velkacq-example-") as out_dir:
        velkacq.export_csv(acq, list(range(len(acq))), out_dir, True)
        for csv_file in sorted(pathlib.Path(out_dir).iterdir()):
            lines = csv_file.read_text().splitlines()
            print(f"exported {csv_file.name}: {len(lines) - 1} rows")
            header = lines[0].split(",")
            print("  columns:", ",".join(header[:8]), f"... ({len(header)} in all)")
            for line in lines[1:4]:
                print("  row:", ",".join(line.split(",")[:8]), "...")

    # The word code, checked on an event of the board's full size that has
    # two damaged words.
    raw = velkacq.Acquisition(FULL_FOLDER).raw_event(0)["rawdata"]
    print(f"full_event: {len(raw)} bytes")
    for _, offset, word, corrected, bit, single_error in velkacq.ecc_check(raw):
        if single_error:
            print(f"  word at byte {offset}: {word:#06x}, bit {bit} flipped, corrected {corrected:#06x}")
        else:
            print(f"  word at byte {offset}: {word:#06x}, cannot be corrected")
    fixed = velkacq.ecc_correct(raw)
    print("  after ecc_correct:", len(velkacq.ecc_check(fixed)), "finding left")


if __name__ == "__main__":
    main()
