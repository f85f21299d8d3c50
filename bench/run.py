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

Each figure is the median of the counted rounds (peak memory: the largest).
Wall time is measured around each child; CPU time is the child's user + system
time from wait4; peak memory is the child's own high-water resident set
(VmHWM), which it reads as it finishes: ru_maxrss would also count the
resident size the runner had when it started the child, which Linux carries
over through exec (it is kept in results/latest.json as maxrss_mb). The
connections are those the fake index logged during the run.

Usage: python bench/run.py [--rounds N] [--warmup N] [--only a,b,c,d] [--profile-with CMD]
The module comes from PYTHONPATH when it is set; otherwise from the project's
virtual environment .venv, which scripts/setup.sh creates (this script runs
it when the environment is missing). The last line printed is:
  bench: wall_vs_floor=X.XX wall_vs_reference=X.XX cpu_vs_reference=X.XX peak_rss_mb=N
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


def goals(results, huge_size, baseline):
    by_id = {r["id"]: r for r in results}
    notes = [f"baseline (interpreter with tarnwick_core loaded, no call): wall {baseline['wall']:.3f} s, "
             f"cpu {baseline['cpu']:.3f} s, peak {baseline['peak_mb']:.1f} MB"]
    if "b20" in by_id:
        value = by_id["b20"]["ratios"]["wall_vs_floor"]
        notes.append(f"wall_vs_floor in b at 20 ms: {value:.2f} (goal <= 1.15: {'met' if value <= 1.15 else 'missed'})")
    if "a20" in by_id:
        value = by_id["a20"]["ratios"]["cpu_vs_reference"]
        notes.append(f"cpu_vs_reference on the 20 MB document: {value:.2f} (goal <= 0.33: {'met' if value <= 0.33 else 'missed'})")
        peak = by_id["a20"]["figures"]["TarnWick"]["peak_mb"]
        limit = 2 * huge_size / (1 << 20)
        notes.append(f"peak memory on the 20 MB document: {peak:.1f} MB, {peak - baseline['peak_mb']:.1f} MB above "
                     f"the baseline (goal < {limit:.1f} MB: {'met' if peak < limit else 'missed'})")
    for result in results:
        f = result["figures"]
        notes.append(f"connections in {result['id']}: TarnWick {f['TarnWick']['connections']}, "
                     f"reference {f['reference']['connections']} for {f['reference']['requests']} requests")
    return notes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3, help="counted rounds per scenario (default 3)")
    parser.add_argument("--warmup", type=int, default=1, help="uncounted rounds first (default 1)")
    parser.add_argument("--only", default="a,b,c,d", help="scenarios to run, e.g. a,b")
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
    docs = manifest["docs"]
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
    ]
    scenarios = [s for s in scenarios if s["part"] in wanted]

    indexes = {0: Index(python, os.path.join(args.out, "index-0ms"), docs, 0)}
    results = []
    try:
        baseline = measure_baseline(indexes[0], python, env, args.rounds, args.out)
        for scenario in scenarios:
            delay = scenario["delay"]
            if delay not in indexes:
                indexes[delay] = Index(python, os.path.join(args.out, f"index-{delay}ms"), docs, delay)
            t0 = time.perf_counter()
            results.append(run_scenario(scenario, indexes[delay], python, env, args.rounds, args.warmup,
                                        args.out, shlex.split(args.profile_with)))
            print(f"bench: {scenario['title']}: done in {time.perf_counter() - t0:.1f} s", flush=True)
    finally:
        for index in indexes.values():
            index.stop()

    text = table(results)
    notes = goals(results, docs[huge]["size"], baseline)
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
        json.dump({"module": module, "results": results}, out, indent=1, default=str)

    by_id = {r["id"]: r for r in results}
    if "b20" in by_id and "a20" in by_id:
        b, a = by_id["b20"]["ratios"], by_id["a20"]
        print(f"bench: wall_vs_floor={b['wall_vs_floor']:.2f} wall_vs_reference={b['wall_vs_reference']:.2f} "
              f"cpu_vs_reference={a['ratios']['cpu_vs_reference']:.2f} "
              f"peak_rss_mb={a['figures']['TarnWick']['peak_mb']:.0f}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
