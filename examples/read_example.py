"""Opens the example acquisition and prints what it holds."""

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
    index = 0
    while True:
        try:
            event = acq.raw_event(index)
        except IndexError:
            break
        data = event["rawdata"]
        print(f"event {event['event_num']}: {len(data)} bytes {data[:8].hex(' ')}{' ...' if len(data) > 8 else ''}")
        index += 1
    print("events:", index)


if __name__ == "__main__":
    main()
