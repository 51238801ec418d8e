#!/usr/bin/env python3
"""Records the module's outputs over generated acquisitions, or compares a
build against such a record.

    python tools/outputs/run.py record tools/outputs/record.json
    python tools/outputs/run.py compare tools/outputs/record.json
    python tools/outputs/run.py dump OUT_DIR [--case NAME ...]

The module is imported from the interpreter that runs this script.
"""

import argparse
import ctypes
import hashlib
import json
import os
import pathlib
import shutil
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import cases as case_builder  # noqa: E402

FORMAT = 1
VERBATIM = 72      # texts up to this length are stored as they are
DIGEST_HEX = 24

_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]

ROOT = None        # the temp folder of the acquisitions (set per process)


def _slice_index_message():
    try:
        [][slice("a", None)]
    except TypeError as e:
        return str(e)


# A bad slice index fails with the interpreter's own words, which Python 3.15
# changes; the record keeps the wording of the versions before.
SLICE_INDEX_MESSAGE = _slice_index_message()
RECORDED_SLICE_INDEX_MESSAGE = "slice indices must be integers or None or have an __index__ method"


def normalize(text):
    if ROOT:
        text = text.replace(ROOT, "<ROOT>")
    if SLICE_INDEX_MESSAGE != RECORDED_SLICE_INDEX_MESSAGE:
        text = text.replace(SLICE_INDEX_MESSAGE, RECORDED_SLICE_INDEX_MESSAGE)
    return text


def exc_text(e):
    return normalize(f"!{type(e).__module__}.{type(e).__qualname__}: {e}")


def attempt(fn, texts=None):
    """The repr of fn()'s result, or the text of its exception. With `texts`,
    a list kept across calls, a result equal to an earlier one (and of its
    type) reuses that one's text: the word-code results of one buffer given
    in many forms are long and alike."""
    try:
        value = fn()
    except Exception as e:  # every failure is an output too
        return exc_text(e)
    if texts is None:
        return repr(value)
    for earlier, text in texts:
        if type(earlier) is type(value) and earlier == value:
            return text
    text = repr(value)
    texts.append((value, text))
    return text


def capture_stdout(fn):
    """Runs fn with fd 1 sent to a temp file; returns (result text, bytes)."""
    sys.stdout.flush()
    _libc.fflush(None)
    saved = os.dup(1)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            result = attempt(fn)
        finally:
            _libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read()


# ---- outputs of one case -----------------------------------------------------

def export_outputs(velkacq, acq, label, indices, out_base, correction):
    try:
        acq_name = acq.name
    except Exception:
        acq_name = None
    out_dir = out_base / f"{label}-{int(correction)}"
    out_dir.mkdir(parents=True)
    result, stdout = capture_stdout(lambda: velkacq.export_csv(acq, indices, str(out_dir), correction))
    files = {p.name: p.read_bytes() for p in sorted(out_dir.iterdir())}
    shutil.rmtree(out_dir)
    items = {f"export[{label},{correction}].result": result,
             f"export[{label},{correction}].stdout": stdout.decode("latin-1"),
             f"export[{label},{correction}].files": repr(list(files))}
    for name, data in files.items():
        short = name.replace(acq_name, "@", 1) if acq_name else name
        items[f"export[{label},{correction}].file[{short}]"] = data.decode("latin-1")
    return items


def input_digest(folder):
    """Digest of the generated folder, to tell a changed generator from a
    changed module."""
    h = hashlib.sha256()
    base = pathlib.Path(folder)
    if base.is_dir():
        for p in sorted(base.rglob("*")):
            h.update(str(p.relative_to(base)).encode() + b"\0")
            if p.is_file():
                data = p.read_bytes()
                if data[:2] == b"\x1f\x8b" and len(data) >= 10:
                    # gzip's OS byte differs between Python versions (3, 255).
                    data = data[:9] + b"\x03" + data[10:]
                h.update(str(len(data)).encode() + b"\0" + data)
    return "input " + h.hexdigest()


def overwrite_outputs(velkacq, acq, case, count, out_base):
    """An export over longer files of the same names: they are replaced whole."""
    try:
        name = acq.name
    except Exception:
        return {}
    label, indices = case.exports[0]
    indices = list(range(count)) if indices is None else indices
    out_dir = out_base / "overwrite"
    out_dir.mkdir()
    for n in range(3):
        (out_dir / f"{name} (chunk {n}).csv").write_bytes(b"old,contents\n" * 50000)
    result, stdout = capture_stdout(lambda: velkacq.export_csv(acq, indices, str(out_dir), False))
    files = {p.name: p.read_bytes() for p in sorted(out_dir.iterdir())}
    shutil.rmtree(out_dir)
    digest = hashlib.sha256(repr(sorted(files.items())).encode()).hexdigest()
    return {"export[overwrite]": f"{result} {stdout!r} {digest}"}


def case_outputs(velkacq, root, case):
    """Item name -> full text, for one case."""
    path = os.path.join(root, case.path or case.name)
    items = {"input": input_digest(os.path.join(root, case.name)),
             "is_acquisition": attempt(lambda: velkacq.is_acquisition(path))}
    try:
        acq = velkacq.Acquisition(path)
    except Exception as e:
        items["open"] = exc_text(e)
        return items
    items["open"] = "ok"
    props = ("params",) if case.light else (
        "is_valid", "path", "name", "chunk_count", "metadata", "params", "readout_metadata",
        "pedestals_calibration", "timing_calibration", "adc_to_mv_calibration")
    for prop in props:
        items[prop] = normalize(attempt(lambda: getattr(acq, prop)))
    items["len"] = attempt(lambda: len(acq))
    count = len(acq) if items["len"].isdigit() else 0
    reads = case.reads if case.reads is not None else list(range(count))
    if case.light:
        items["parsed_event"] = normalize("\n".join(attempt(lambda: acq.parsed_event(i)) for i in reads))
        out_base = pathlib.Path(tempfile.mkdtemp(prefix="outputs-export-"))
        try:
            for label, indices in case.exports:
                indices = list(range(count)) if indices is None else indices
                items.update(export_outputs(velkacq, acq, label, indices, out_base, True))
        finally:
            shutil.rmtree(out_base, ignore_errors=True)
        return items
    beyond = [count, count + 1, 2**63, 2**64 - 1, -1]
    raws = []
    for i in reads + beyond:
        raws.append(f"{i}: " + normalize(attempt(lambda: acq.raw_event(i))))
    items["raw_event"] = "\n".join(raws)
    for i in reads:
        items[f"parsed_event[{i}]"] = normalize(attempt(lambda: acq.parsed_event(i)))
    items["parsed_event[beyond]"] = normalize("\n".join(f"{i}: " + attempt(lambda: acq.parsed_event(i)) for i in beyond))
    items["getitem"] = normalize("\n".join(f"{i!r}: " + attempt(lambda: acq[i])
                                           for i in [0] + beyond[:2] + [-1, 2**63, "x", 1.0, True]))
    for start, stop, step in case.slices:
        items[f"slice[{start}:{stop}:{step}]"] = normalize(attempt(lambda: acq[slice(start, stop, step)]))
    odd = [(None, None, -1), (None, None, 0), (3, 1, None), ("a", None, None), (-2, None, None), (None, 2**70, None)]
    items["slice[odd]"] = normalize("\n".join(f"{sl}: " + attempt(lambda: acq[slice(*sl)]) for sl in odd))
    it = iter(acq)
    got = []
    for _ in range(count + 2):
        try:
            got.append(next(it))
        except StopIteration:
            break
        except Exception as e:
            got.append(exc_text(e))
            break
    items["iter.count"] = str(len(got))
    items["iter"] = normalize(repr(got))
    out_base = pathlib.Path(tempfile.mkdtemp(prefix="outputs-export-"))
    try:
        for label, indices in case.exports:
            indices = list(range(count)) if indices is None else indices
            for correction in (False, True):
                items.update(export_outputs(velkacq, acq, label, indices, out_base, correction))
        if case.exports:
            items.update(overwrite_outputs(velkacq, acq, case, count, out_base))
            items["export[empty]"] = attempt(lambda: velkacq.export_csv(acq, [], str(out_base / "none"), False))
            items["export[missing-dir]"] = normalize(
                attempt(lambda: velkacq.export_csv(acq, [0], str(out_base / "none" / "x"), True)))
    finally:
        shutil.rmtree(out_base, ignore_errors=True)
    return items


def listing_outputs(velkacq, root):
    def summary():
        out = []
        for acq in velkacq.list_acquisitions(root):
            out.append((normalize(acq.path), attempt(lambda: acq.params), attempt(lambda: len(acq))))
        return sorted(out)
    return {"list_acquisitions": normalize(attempt(summary)),
            "list_acquisitions[missing]": attempt(lambda: velkacq.list_acquisitions(os.path.join(root, "nope")))}


def api_outputs(velkacq, root):
    """Names, documentation and argument conversion of the module's entries."""
    items = {"__all__": repr(velkacq.__all__)}
    entries = [(n, getattr(velkacq, n)) for n in sorted(velkacq.__all__)]
    acq_type = velkacq.Acquisition
    entries += [(f"Acquisition.{n}", getattr(acq_type, n)) for n in sorted(vars(acq_type)) if not n.startswith("__")]
    for name, obj in entries:
        items[f"doc[{name}]"] = repr((getattr(obj, "__doc__", None), getattr(obj, "__text_signature__", None)))
    path = os.path.join(root, "tavelv3-g0")
    out = tempfile.mkdtemp(prefix="outputs-api-")
    acq = velkacq.Acquisition(path)
    items["doc[IterEvents]"] = repr((type(iter(acq)).__name__, type(iter(acq)).__doc__))

    class PathLike:
        def __init__(self, value):
            self.value = value

        def __fspath__(self):
            return self.value

    class Index:
        def __index__(self):
            return 1

    calls = {
        "Acquisition(bytes)": lambda: velkacq.Acquisition(path.encode()),
        "Acquisition(pathlike)": lambda: velkacq.Acquisition(PathLike(path)).name,
        "Acquisition(pathlike bytes)": lambda: velkacq.Acquisition(PathLike(path.encode())),
        "Acquisition(None)": lambda: velkacq.Acquisition(None),
        "Acquisition(root=)": lambda: velkacq.Acquisition(root=path).name,
        "Acquisition()": lambda: velkacq.Acquisition(),
        "is_acquisition(None)": lambda: velkacq.is_acquisition(None),
        "is_acquisition(file)": lambda: velkacq.is_acquisition(os.path.join(path, "metadata.yml")),
        "list_acquisitions(None)": lambda: velkacq.list_acquisitions(None),
        "raw_event(Index)": lambda: acq.raw_event(Index()),
        "raw_event(index=)": lambda: acq.raw_event(index=0),
        "raw_event(str)": lambda: acq.raw_event("0"),
        "raw_event(True)": lambda: acq.raw_event(True),
        "parsed_event(2**64)": lambda: acq.parsed_event(2**64),
        "getitem(Index)": lambda: acq[Index()],
        "IterEvents(str)": lambda: type(iter(acq))("x"),
        "export(str indices)": lambda: velkacq.export_csv(acq, "01", out, False),
        "export(-1)": lambda: velkacq.export_csv(acq, [-1], out, False),
        "export(2**64)": lambda: velkacq.export_csv(acq, [2**64], out, False),
        "export(int flag)": lambda: velkacq.export_csv(acq, [], out, 1),
        "export(None flag)": lambda: velkacq.export_csv(acq, [], out, None),
        "export(not acq)": lambda: velkacq.export_csv(path, [], out, False),
        "export(bytes dir)": lambda: velkacq.export_csv(acq, [], out.encode(), False),
        "export(kw)": lambda: velkacq.export_csv(acq=acq, indices=(), out_dir=out, pedestals_correction=False),
        "export(bad kw)": lambda: velkacq.export_csv(acq, [], out, pedestals=False),
        "export(generator)": lambda: velkacq.export_csv(acq, (i for i in []), out, False),
        "export(dict)": lambda: velkacq.export_csv(acq, {}, out, False),
        "ecc_check(memoryview)": lambda: velkacq.ecc_check(memoryview(b"\x00\x00")),
        "ecc_check(kw)": lambda: velkacq.ecc_check(raw_bytes=b"\x00\x00"),
        "syndrome(kw)": lambda: velkacq.syndrome(data=3),
        "syndrome(True)": lambda: velkacq.syndrome(True),
        "syndrome_to_index(s=)": lambda: velkacq.syndrome_to_index(s=[1, 0, 0, 0]),
        "syndrome_to_index(gen)": lambda: velkacq.syndrome_to_index(x for x in [1, 0, 0, 0]),
        "assign property": lambda: setattr(acq, "name", "x"),
    }
    try:
        import numpy
        calls["export(numpy bool)"] = lambda: velkacq.export_csv(acq, [], out, numpy.bool_(True))
        calls["export(numpy indices)"] = lambda: velkacq.export_csv(acq, numpy.array([], dtype=numpy.uint64), out, False)
    except ImportError:
        pass
    for name, call in calls.items():
        items[f"call[{name}]"] = normalize(attempt(call))
    items["call[files written]"] = repr(sorted(os.listdir(out)))
    shutil.rmtree(out, ignore_errors=True)
    return items


def buffer_kinds(data):
    """`data` as the kinds of bytes-like argument callers hand over."""
    import array
    import numpy
    doubled = bytearray(2 * len(data))
    doubled[0::2] = doubled[1::2] = data
    doubled = bytes(doubled)
    two_d = memoryview(data[: len(data) // 2 * 2]).cast("B", (2, len(data) // 2)) if len(data) >= 2 else None
    return {
        "bytearray": bytearray(data), "memoryview": memoryview(data), "array B": array.array("B", data),
        "numpy uint8": numpy.frombuffer(data, dtype=numpy.uint8), "memoryview b": memoryview(data).cast("b"),
        "memoryview strided": memoryview(doubled)[::2], "memoryview reversed": memoryview(data[::-1])[::-1],
        "memoryview 2-D": two_d, "numpy int16": numpy.frombuffer(data, dtype=numpy.uint8).astype(numpy.int16),
    }


def ecc_outputs(velkacq):
    items = {}
    words = range(65536)
    items["syndrome[all]"] = repr([velkacq.syndrome(w) for w in words])
    items["global_parity[all]"] = repr([velkacq.global_parity(w) for w in words])
    for bad in (-1, 65536, "1", 1.5, None):
        items[f"syndrome[{bad!r}]"] = attempt(lambda: velkacq.syndrome(bad))
        items[f"global_parity[{bad!r}]"] = attempt(lambda: velkacq.global_parity(bad))
    combos = [bytes([a, b, c, d]) for a in range(3) for b in range(3) for c in range(3) for d in range(3)]
    combos += [bytes([255, 255, 255, 255]), bytes([0, 0, 0, 2]), bytes([2, 0, 0, 0]), bytes([16, 0, 0, 0])]
    items["syndrome_to_index[combos]"] = repr([velkacq.syndrome_to_index(s) for s in combos])
    items["syndrome_to_index[of syndromes]"] = repr([velkacq.syndrome_to_index(velkacq.syndrome(w)) for w in words])
    for bad in (b"\x00" * 3, b"\x00" * 5, [0, 0, 0, 256], [0, 0, 0, -1], "abcd", None, (1, 1, 1, 1), bytearray(4)):
        items[f"syndrome_to_index[{bad!r}]"] = attempt(lambda: velkacq.syndrome_to_index(bad))
    for name, buf in case_builder.ecc_buffers():
        items[f"ecc_check[{name}]"] = attempt(lambda: velkacq.ecc_check(buf))
        items[f"ecc_correct[{name}]"] = attempt(lambda: velkacq.ecc_correct(buf))
    # Buffers of plain bytes read in place, and every other layout element by
    # element: each kind as it was given.
    buffers = dict(case_builder.ecc_buffers())
    for name in ("damaged6", "random6-0", "short-bad"):
        texts = []
        for kind, argument in buffer_kinds(buffers[name]).items():
            items[f"ecc_check[{name} as {kind}]"] = attempt(lambda: velkacq.ecc_check(argument), texts)
            items[f"ecc_correct[{name} as {kind}]"] = attempt(lambda: velkacq.ecc_correct(argument), texts)
    syndrome = bytes([1, 0, 1, 1])
    for kind, argument in buffer_kinds(syndrome).items():
        items[f"syndrome_to_index[{kind}]"] = attempt(lambda: velkacq.syndrome_to_index(argument))
    items["ecc_check[bytearray]"] = attempt(lambda: velkacq.ecc_check(bytearray(b"\x00\x01")))
    items["ecc_check[list]"] = attempt(lambda: velkacq.ecc_check([0, 1, 2]))
    items["ecc_check[str]"] = attempt(lambda: velkacq.ecc_check("ab"))
    items["ecc_correct[int]"] = attempt(lambda: velkacq.ecc_correct(5))
    return items


# ---- running -----------------------------------------------------------------

CASE_TIMEOUT = 300


def guarded(fn):
    """Runs fn() in a forked child, so that a crash or a hang of the module
    is pinned on its case (the item "crash") instead of ending the run."""
    import pickle
    import select
    import signal
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read_end)
            data = pickle.dumps(fn())
            with os.fdopen(write_end, "wb") as out:
                out.write(data)
        except BaseException:
            code = 3
        finally:
            os._exit(code)
    os.close(write_end)
    chunks = []
    timed_out = False
    with os.fdopen(read_end, "rb") as inp:
        while True:
            ready, _, _ = select.select([inp], [], [], CASE_TIMEOUT)
            if not ready:
                timed_out = True
                os.kill(pid, signal.SIGKILL)
                break
            chunk = os.read(inp.fileno(), 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    if timed_out:
        return {"crash": f"no result within {CASE_TIMEOUT} s"}
    if status != 0 or not chunks:
        if os.WIFSIGNALED(status):
            return {"crash": f"the process died of signal {os.WTERMSIG(status)}"}
        return {"crash": f"the process ended with status {os.waitstatus_to_exitcode(status)}"}
    return pickle.loads(b"".join(chunks))


def _run_case(args):
    root, case = args
    import velkacq
    return case.name, guarded(lambda: case_outputs(velkacq, root, case))


def _run_special(which):
    import velkacq
    if which == "ecc":
        return "ecc", guarded(lambda: ecc_outputs(velkacq))
    if which == "api":
        return "api", guarded(lambda: api_outputs(velkacq, ROOT))
    return "listing", guarded(lambda: listing_outputs(velkacq, ROOT))


def collect(jobs, only=None):
    """{case name: {item: full text}} over all cases (or `only`)."""
    global ROOT
    tmp = tempfile.mkdtemp(prefix="velkacq-outputs-")
    ROOT = os.path.realpath(tmp)
    try:
        all_cases = case_builder.build(ROOT)
        if only:
            all_cases = [c for c in all_cases if c.name in only]
        results = {}
        work = [(ROOT, c) for c in all_cases]
        specials = [x for x in ("ecc", "listing", "api") if not only or x in only]
        if jobs > 1:
            results.update(run_pool(work, specials, jobs))
        else:
            for w in work:
                name, items = _run_case(w)
                results[name] = items
            for x in specials:
                results[x] = _run_special(x)[1]
        return results
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_pool(work, specials, jobs):
    import multiprocessing
    ctx = multiprocessing.get_context("spawn")
    results = {}
    with ProcessPoolExecutor(jobs, mp_context=ctx, initializer=_set_root, initargs=(ROOT,)) as pool:
        futures = [pool.submit(_run_case, w) for w in work] + [pool.submit(_run_special, x) for x in specials]
        for future in futures:
            name, items = future.result()
            results[name] = items
    return results


def _set_root(root):
    global ROOT
    ROOT = root


def encode(text):
    """The stored form of an item: short texts verbatim after "=", others as
    "#" and a SHA-256 prefix."""
    if len(text) <= VERBATIM and text.isprintable():
        return "=" + text
    return "#" + hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:DIGEST_HEX]


def encode_all(results):
    return {name: {item: encode(text) for item, text in sorted(items.items())} for name, items in sorted(results.items())}


def write_record(path, record):
    text = json.dumps({"format": FORMAT, "cases": record}, indent=1, sort_keys=True, ensure_ascii=True)
    pathlib.Path(path).write_text(text + "\n")


def compare(record, got):
    differences = []
    for name in sorted(set(record) | set(got)):
        want_items, got_items = record.get(name), got.get(name)
        if want_items is None or got_items is None:
            differences.append((name, "<case>", "missing in record" if want_items is None else "missing in run"))
            continue
        for item in sorted(set(want_items) | set(got_items)):
            want, have = want_items.get(item), got_items.get(item)
            if want is None:
                differences.append((name, item, f"not in the record (now {have})"))
            elif have is None:
                differences.append((name, item, f"in the record ({want}) but not made now"))
            elif want != have:
                differences.append((name, item, f"record {want} / now {have}"))
    return differences


def dump(results, folder):
    folder = pathlib.Path(folder)
    for name, items in results.items():
        case_dir = folder / name
        case_dir.mkdir(parents=True, exist_ok=True)
        for item, text in items.items():
            safe = "".join(ch if ch.isalnum() or ch in "-_.,[]" else "_" for ch in item)
            (case_dir / safe).write_bytes(text.encode("utf-8", "surrogateescape"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("record", "compare", "dump"))
    parser.add_argument("file", help="record file (record/compare) or output folder (dump)")
    parser.add_argument("--case", action="append", help="only this case (repeatable; 'ecc' and 'listing' too)")
    parser.add_argument("--dump", metavar="DIR", help="compare: also write the full outputs of differing cases here")
    parser.add_argument("-j", "--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args(argv)

    results = collect(args.jobs, set(args.case) if args.case else None)
    if args.command == "dump":
        dump(results, args.file)
        print(f"wrote {sum(len(v) for v in results.values())} items of {len(results)} cases to {args.file}")
        return 0
    encoded = encode_all(results)
    if args.command == "record":
        write_record(args.file, encoded)
        print(f"recorded {sum(len(v) for v in encoded.values())} items of {len(encoded)} cases in {args.file}")
        return 0
    stored = json.loads(pathlib.Path(args.file).read_text())
    if stored.get("format") != FORMAT:
        print("record format differs; record again", file=sys.stderr)
        return 2
    record = stored["cases"]
    if args.case:
        record = {k: v for k, v in record.items() if k in args.case}
    differences = compare(record, encoded)
    for name, item, what in differences:
        print(f"DIFF {name}: {item}: {what}")
    changed_inputs = sorted({name for name, item, _ in differences
                             if item == "input" and "input" in record.get(name, {}) and "input" in encoded.get(name, {})})
    if changed_inputs:
        print("note: the generated inputs of these cases changed (cases.py or tests/python helpers), so their "
              "outputs differ as well: " + ", ".join(changed_inputs))
    if differences and args.dump:
        dump({k: v for k, v in results.items() if k in {d[0] for d in differences}}, args.dump)
        print(f"full outputs of the differing cases written to {args.dump}")
    n = sum(len(v) for v in encoded.values())
    print(f"{len(differences)} differences in {n} items of {len(encoded)} cases")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
