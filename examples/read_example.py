"""Opens the example acquisition and prints what it holds, decoded."""

import pathlib

import velkacq

FOLDER = pathlib.Path(__file__).resolve().parent / "example_acquisition"


def main():
    print("is an acquisition:", velkacq.is_acquisition(FOLDER))
    acq = velkacq.Acquisition(FOLDER)
    print("name:", acq.name)
    print("chunks:", acq.chunk_count)
    print("params:", acq.params)
    print("readout metadata:", acq.readout_metadata)
    print("pedestals calibration:", acq.pedestals_calibration)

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


if __name__ == "__main__":
    main()
