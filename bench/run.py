"""Runs every benchmark scenario side by side and prints the results.

For each scenario three clients run in turn, each in its own process and its
own working directory, against the same fake index:

  TarnWick    the extension module tarnwick_core (client_tarnwick.py)
  reference   a plain Python client making the same requests in the same
              order: a new connection per request, json.loads of every
              document, the lock file rewritten whole (client_reference.py)
  floor       the same requests over one kept-alive connection, the bodies
              read and thrown away (client_floor.py)

Scenarios:
  a   get_info on a small and on the 20 MB document
  b   install_packages of the NLP set with TensorFlow into an empty lock file,
      with 0 ms and 20 ms of delay per request
  c   sync_packages over a lock file of 300 entries (".venv" present)
  d   recording the 1,001st package into a lock file of 1,000 entries
  e   b at 0 ms over a second document set in which every document has emoji
      (surrogate-pair escapes), non-ASCII escapes and an exponent number
  s   the quick pass's own speed over the 20 MB documents of both sets, in
      GB/s per core (scan_speed.py, in one child process)

Each figure is the median of the counted rounds (peak memory: the largest).
Wall time is measured around each child; CPU time is the child's user + system
time from wait4; peak memory is the child's own high-water resident set
(VmHWM), which it reads as it finishes: ru_maxrss would also count the
resident size the runner had when it started the child, which Linux carries
over through exec (it is kept in results/latest.json as maxrss_mb). The
connections are those the fake index logged during the run.

Usage: python bench/run.py [--rounds N] [--warmup N] [--only a,b,c,d,e,s] [--profile-with CMD]
The module comes from PYTHONPATH when it is set; otherwise from the project's
virtual environment .venv, which scripts/setup.sh creates (this script runs
it when the environment is missing). The last line printed is:
  bench: wall_vs_floor=X.XX wall_vs_reference=X.XX cpu_vs_reference=X.XX peak_rss_mb=N
         b0_cpu_vs_reference=X.XX c_cpu_vs_reference=X.XX scan_gb_per_s=X.XX
(the figures of scenarios that did not run are left out).
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INDEX_SERVER = os.path.join(HERE, "index_server.py")  # tests/fake_index.py, Nagle off
CLIENTS = {"TarnWick": "client_tarnwick.py", "reference": "client_reference.py",
           "floor": "client_floor.py"}
TIME_TEXT = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}")


class BenchError(Exception):
    pass


# -- the interpreter and module ---------------------------------------------------

def locate_module():
    """The interpreter for the children and the environment that lets it
    import tarnwick_core: PYTHONPATH as given, or the project's .venv."""
    env = dict(os.environ)
    env.pop("PYTHONSTARTUP", None)
    probe = "import tarnwick_core, sys; print(tarnwick_core.__file__)"
    if env.get("PYTHONPATH"):
        # The children run in folders of their own: relative entries would
        # point elsewhere there.
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(entry) if entry else entry
                                            for entry in env["PYTHONPATH"].split(os.pathsep))
        python = sys.executable
    else:
        python = os.path.join(ROOT, ".venv", "bin", "python")
        installed = os.path.exists(python) and subprocess.run(
            [python, "-c", "import tarnwick_core"], env=env, capture_output=True).returncode == 0
        if not installed:
            print("bench: no installed module in .venv, running scripts/setup.sh", flush=True)
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup.sh")], check=True)
    found = subprocess.run([python, "-c", probe], env=env, capture_output=True, text=True)
    if found.returncode != 0:
        raise BenchError(f"{python} cannot import tarnwick_core:\n{found.stderr}")
    return python, env, found.stdout.strip()


# -- the data and the index ---------------------------------------------------------

def generated_data(python, folder):
    """Generates the documents once; again only when the generator changed."""
    with open(os.path.join(HERE, "generate.py"), "rb") as source:
        stamp = hashlib.sha256(source.read()).hexdigest()
    manifest_path = os.path.join(folder, "manifest.json")
    stamp_path = os.path.join(folder, "generator.sha256")
    if not (os.path.exists(manifest_path) and os.path.exists(stamp_path)
            and open(stamp_path).read() == stamp):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        subprocess.run([python, os.path.join(HERE, "generate.py"), folder], check=True)
        with open(stamp_path, "w") as out:
            out.write(stamp)
    with open(manifest_path) as source:
        return json.load(source)


class Index:
    """One fake index process serving every generated document."""

    def __init__(self, python, folder, docs, delay_ms):
        os.makedirs(folder, exist_ok=True)
        self.routes = os.path.join(folder, "routes.json")
        self.log = os.path.join(folder, "requests.log")
        with open(self.routes, "w") as out:
            json.dump({f"/pypi/{name}/json": {"file": doc["path"]} for name, doc in docs.items()}, out)
        open(self.log, "w").close()
        args = [python, INDEX_SERVER, self.routes, self.log]
        if delay_ms:
            args += ["--delay-ms", str(delay_ms)]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise BenchError(f"the fake index did not start: {line!r}")
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"
        self.delay_ms = delay_ms

    def offset(self):
        return os.path.getsize(self.log)

    def requests_since(self, offset):
        with open(self.log, "rb") as source:
            source.seek(offset)
            return [json.loads(line) for line in source.read().splitlines() if line]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


# -- one run of one client ---------------------------------------------------------------

def run_client(client, scenario, index, python, env, run_dir, paths, prefix=()):
    shutil.rmtree(run_dir, ignore_errors=True)
    work = os.path.join(run_dir, "work")
    os.makedirs(work)
    if scenario.get("lock"):
        shutil.copyfile(scenario["lock"], os.path.join(work, "tarn.wick"))
    if scenario.get("venv"):
        os.makedirs(os.path.join(work, ".venv", "lib", "python3.11", "site-packages"))
    job = {"op": scenario["op"], "names": scenario["names"], "url": index.url,
           "paths": paths, "result": os.path.join(run_dir, "result.json")}
    job_file = os.path.join(run_dir, "job.json")
    with open(job_file, "w") as out:
        json.dump(job, out)
    child_env = dict(env, TARNWICK_INDEX_URL=index.url)
    offset = index.offset()
    with open(os.path.join(run_dir, "stdout"), "wb") as out, \
            open(os.path.join(run_dir, "stderr"), "wb") as err:
        start = time.perf_counter()
        command = [python, os.path.join(HERE, CLIENTS[client]), job_file]
        if client == "TarnWick":
            command = list(prefix) + command
        child = subprocess.Popen(command,
                                 cwd=work, env=child_env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    requests = index.requests_since(offset)
    if child.returncode != 0:
        with open(os.path.join(run_dir, "stderr"), errors="replace") as err:
            tail = err.read()[-2000:]
        raise BenchError(f"{client} failed in scenario {scenario['id']} (status {child.returncode}); "
                         f"see {run_dir}\n{tail}")
    if client == "TarnWick" and os.path.getsize(os.path.join(run_dir, "stderr")):
        raise BenchError(f"TarnWick reported errors in scenario {scenario['id']}; see {run_dir}/stderr")
    with open(job["result"]) as source:
        result = json.load(source)
    lock_path = os.path.join(work, "tarn.wick")
    lock = open(lock_path, encoding="utf-8").read() if os.path.exists(lock_path) else None
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
            "peak_mb": result["peak_rss_kb"] / 1024, "maxrss_mb": usage.ru_maxrss / 1024,
            "paths": [r["path"] for r in requests],
            "connections": len({r["connection"] for r in requests}), "result": result, "lock": lock}


def masked(lock):
    return None if lock is None else TIME_TEXT.sub("<time>", lock)


def run_scenario(scenario, index, python, env, rounds, warmup, out_dir, prefix=()):
    """Runs the three clients in turn, round after round, and checks that
    they did the same work."""
    samples = {client: [] for client in CLIENTS}
    plan = None
    order = list(CLIENTS)
    for number in range(warmup + rounds):
        for client in order:
            if client == "floor" and plan is None:
                continue
            run_dir = os.path.join(out_dir, "runs", scenario["id"], client)
            run = run_client(client, scenario, index, python, env, run_dir, plan or [], prefix)
            if plan is None:
                plan = run["paths"]
                first = run
            elif run["paths"] != plan:
                raise BenchError(f"{client} made other requests than TarnWick in scenario {scenario['id']} "
                                 f"({len(run['paths'])} against {len(plan)}); see {run_dir}")
            if client != "floor" and run is not first:
                if masked(run["lock"]) != masked(first["lock"]):
                    raise BenchError(f"{client} left another lock file than TarnWick in scenario "
                                     f"{scenario['id']}; see {run_dir}")
                found = {k: run["result"].get(k) for k in ("version", "dependencies")}
                if found != {k: first["result"].get(k) for k in ("version", "dependencies")}:
                    raise BenchError(f"{client} found another record than TarnWick in scenario "
                                     f"{scenario['id']}; see {run_dir}")
            if number >= warmup:
                samples[client].append(run)
        order = order[1:] + order[:1]
    return summarise(scenario, samples)


def summarise(scenario, samples):
    figures = {}
    for client, runs in samples.items():
        figures[client] = {
            "wall": statistics.median(r["wall"] for r in runs),
            "cpu": statistics.median(r["cpu"] for r in runs),
            "peak_mb": max(r["peak_mb"] for r in runs),
            "maxrss_mb": max(r["maxrss_mb"] for r in runs),
            "requests": len(runs[0]["paths"]),
            "body_mb": samples["floor"][0]["result"]["bytes"] / (1 << 20),
            "connections": max(r["connections"] for r in runs),
            "wall_spread": (min(r["wall"] for r in runs), max(r["wall"] for r in runs)),
        }
    t, ref, floor = figures["TarnWick"], figures["reference"], figures["floor"]
    ratios = {"wall_vs_reference": t["wall"] / ref["wall"], "wall_vs_floor": t["wall"] / floor["wall"],
              "cpu_vs_reference": t["cpu"] / ref["cpu"], "cpu_vs_floor": t["cpu"] / floor["cpu"],
              "peak_vs_reference": t["peak_mb"] / ref["peak_mb"]}
    return {"id": scenario["id"], "title": scenario["title"], "figures": figures, "ratios": ratios}


# -- the report ------------------------------------------------------------------------

def table(results):
    lines = ["| scenario | client | wall s | cpu s | peak MB | requests | body MB | connections "
             "| wall vs ref | wall vs floor | cpu vs ref | cpu vs floor |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for result in results:
        for client, f in result["figures"].items():
            cells = [result["title"] if client == "TarnWick" else "", client,
                     f"{f['wall']:.3f}", f"{f['cpu']:.3f}", f"{f['peak_mb']:.1f}",
                     str(f["requests"]), f"{f['body_mb']:.1f}", str(f["connections"])]
            if client == "TarnWick":
                r = result["ratios"]
                cells += [f"{r['wall_vs_reference']:.2f}", f"{r['wall_vs_floor']:.2f}",
                          f"{r['cpu_vs_reference']:.2f}", f"{r['cpu_vs_floor']:.2f}"]
            else:
                cells += ["", "", "", ""]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def measure_baseline(index, python, env, rounds, out_dir):
    """The TarnWick client with the module loaded and no call made."""
    scenario = {"id": "baseline", "op": "noop", "names": []}
    runs = [run_client("TarnWick", scenario, index, python, env,
                       os.path.join(out_dir, "runs", "baseline"), []) for _ in range(rounds)]
    return {"wall": statistics.median(r["wall"] for r in runs),
            "cpu": statistics.median(r["cpu"] for r in runs),
            "peak_mb": max(r["peak_mb"] for r in runs)}


# What get_info on the 20 MB document held above the baseline before the
# quick pass learnt every valid form (the reply itself, 20 MB, and what
# reading it costs); the goal is to stay at or below it. Measured above the
# baseline because the bare interpreter's size differs between machines.
PEAK_ABOVE_BASELINE_MB_BEFORE = 23.0


def goal(name, value, limit, unit="", at_least=False):
    met = value >= limit if at_least else value <= limit
    return f"{name}: {value:.2f}{unit} (goal {'>=' if at_least else '<='} {limit}{unit}: {'met' if met else 'missed'})"


def goals(results, baseline, scans):
    by_id = {r["id"]: r for r in results}
    notes = [f"baseline (interpreter with tarnwick_core loaded, no call): wall {baseline['wall']:.3f} s, "
             f"cpu {baseline['cpu']:.3f} s, peak {baseline['peak_mb']:.1f} MB"]
    if "b20" in by_id:
        notes.append(goal("wall_vs_floor in b at 20 ms", by_id["b20"]["ratios"]["wall_vs_floor"], 1.10))
    if "a20" in by_id:
        notes.append(goal("cpu_vs_reference on the 20 MB document", by_id["a20"]["ratios"]["cpu_vs_reference"], 0.25))
        peak = by_id["a20"]["figures"]["TarnWick"]["peak_mb"]
        notes.append(goal(f"peak memory on the 20 MB document ({peak:.1f} MB), above the baseline",
                          peak - baseline["peak_mb"], PEAK_ABOVE_BASELINE_MB_BEFORE, " MB"))
    if "b0" in by_id:
        notes.append(goal("cpu_vs_reference in b at 0 ms", by_id["b0"]["ratios"]["cpu_vs_reference"], 0.25))
    if "e0" in by_id:
        notes.append(goal("cpu_vs_reference in e (every form in every document)",
                          by_id["e0"]["ratios"]["cpu_vs_reference"], 0.25))
    if "c" in by_id:
        ratios = by_id["c"]["ratios"]
        notes.append(goal("cpu_vs_reference in c", ratios["cpu_vs_reference"], 0.35)
                     + f"; wall_vs_reference {ratios['wall_vs_reference']:.2f}, wall_vs_floor {ratios['wall_vs_floor']:.2f}")
    for label, scan in scans.items():
        notes.append(goal(f"quick pass over the {scan['bytes'] / (1 << 20):.0f} MB document ({label}), "
                          f"{scan['seconds'] * 1000:.1f} ms", scan["gb_per_s"], 1, " GB/s", at_least=True))
    for result in results:
        f = result["figures"]
        notes.append(f"connections in {result['id']}: TarnWick {f['TarnWick']['connections']}, "
                     f"reference {f['reference']['connections']} for {f['reference']['requests']} requests")
    return notes


def scan_speeds(python, env, documents, rounds):
    """The quick pass's speed over each document, measured in a child."""
    speeds = {}
    for label, path in documents.items():
        found = subprocess.run([python, os.path.join(HERE, "scan_speed.py"), path, str(rounds)],
                               env=env, capture_output=True, text=True)
        if found.returncode != 0:
            raise BenchError(f"scan_speed.py failed on {path}:\n{found.stderr}")
        speeds[label] = json.loads(found.stdout)
    return speeds


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3, help="counted rounds per scenario (default 3)")
    parser.add_argument("--warmup", type=int, default=1, help="uncounted rounds first (default 1)")
    parser.add_argument("--only", default="a,b,c,d,e,s", help="scenarios to run, e.g. a,b")
    parser.add_argument("--out", default=os.path.join(HERE, "results"), help="results folder")
    parser.add_argument("--profile-with", default="", metavar="COMMAND",
                        help="run each TarnWick child under COMMAND, e.g. 'perf record -g -o tw.data --' "
                             "(the profiler's own time then counts: quote no figure of such a run)")
    args = parser.parse_args(argv)
    wanted = set(args.only.split(","))
    started = time.perf_counter()

    python, env, module = locate_module()
    print(f"bench: module {module}", flush=True)
    print(f"bench: interpreter {python}", flush=True)
    manifest = generated_data(python, os.path.join(args.out, "data"))
    docs, every_docs = manifest["docs"], manifest["every_docs"]
    huge, small = manifest["huge_document"], manifest["small_document"]
    scenarios = [
        {"id": "a-small", "part": "a", "title": f"a: get_info, {docs[small]['size'] / 1000:.0f} KB document",
         "op": "get_info", "names": [small], "delay": 0},
        {"id": "a20", "part": "a", "title": f"a: get_info, {docs[huge]['size'] / (1 << 20):.0f} MB document",
         "op": "get_info", "names": [huge], "delay": 0},
        {"id": "b0", "part": "b", "title": "b: install NLP+TensorFlow, 0 ms",
         "op": "install", "names": manifest["nlp_tensorflow"], "delay": 0},
        {"id": "b20", "part": "b", "title": "b: install NLP+TensorFlow, 20 ms",
         "op": "install", "names": manifest["nlp_tensorflow"], "delay": 20},
        {"id": "c", "part": "c", "title": f"c: sync, {manifest['sync_entries']} entries",
         "op": "sync", "names": [], "delay": 0, "lock": manifest["sync_lock"], "venv": True},
        {"id": "d", "part": "d", "title": f"d: record #{manifest['record_entries'] + 1}",
         "op": "install", "names": [manifest["record_name"]], "delay": 0, "lock": manifest["record_lock"]},
        {"id": "e0", "part": "e", "title": "e: b at 0 ms, every form in every document",
         "op": "install", "names": manifest["nlp_tensorflow"], "delay": 0, "set": "every"},
    ]
    scenarios = [s for s in scenarios if s["part"] in wanted]

    document_sets = {"main": docs, "every": every_docs}
    indexes = {("main", 0): Index(python, os.path.join(args.out, "index-0ms"), docs, 0)}
    results = []
    scans = {}
    try:
        baseline = measure_baseline(indexes[("main", 0)], python, env, args.rounds, args.out)
        for scenario in scenarios:
            key = (scenario.get("set", "main"), scenario["delay"])
            if key not in indexes:
                indexes[key] = Index(python, os.path.join(args.out, f"index-{key[0]}-{key[1]}ms"),
                                     document_sets[key[0]], key[1])
            t0 = time.perf_counter()
            results.append(run_scenario(scenario, indexes[key], python, env, args.rounds, args.warmup,
                                        args.out, shlex.split(args.profile_with)))
            print(f"bench: {scenario['title']}: done in {time.perf_counter() - t0:.1f} s", flush=True)
        if "s" in wanted:
            scans = scan_speeds(python, env, {"real proportions": docs[huge]["path"],
                                              "every form": every_docs[huge]["path"]}, 5 * args.rounds)
            print("bench: quick pass speed: done", flush=True)
    finally:
        for index in indexes.values():
            index.stop()

    text = table(results)
    notes = goals(results, baseline, scans)
    print()
    print(text)
    print()
    for note in notes:
        print("bench: " + note)
    elapsed = time.perf_counter() - started
    print(f"bench: {args.rounds} counted rounds after {args.warmup} warm-up, {elapsed:.0f} s in all")
    with open(os.path.join(args.out, "latest.md"), "w") as out:
        out.write(text + "\n\n" + "\n".join(notes) + "\n")
    with open(os.path.join(args.out, "latest.json"), "w") as out:
        json.dump({"module": module, "results": results, "scans": scans}, out, indent=1, default=str)

    by_id = {r["id"]: r for r in results}
    summary = []
    if "b20" in by_id:
        b = by_id["b20"]["ratios"]
        summary += [f"wall_vs_floor={b['wall_vs_floor']:.2f}", f"wall_vs_reference={b['wall_vs_reference']:.2f}"]
    if "a20" in by_id:
        a = by_id["a20"]
        summary += [f"cpu_vs_reference={a['ratios']['cpu_vs_reference']:.2f}",
                    f"peak_rss_mb={a['figures']['TarnWick']['peak_mb']:.0f}"]
    for scenario_id, label in (("b0", "b0"), ("c", "c"), ("e0", "e0")):
        if scenario_id in by_id:
            summary.append(f"{label}_cpu_vs_reference={by_id[scenario_id]['ratios']['cpu_vs_reference']:.2f}")
    if "real proportions" in scans:
        summary.append(f"scan_gb_per_s={scans['real proportions']['gb_per_s']:.2f}")
    if summary:
        print("bench: " + " ".join(summary))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
