"""Index fetching against a local index that looks like the real one.

Generates (fixed seed) 80 projects, each with a simple-API page in JSON form
listing every file of its releases under relative addresses (`../../packages/
...`), and one served wheel per project built like real ones: a package
folder of modules, then the dist-info folder with METADATA (long description
included), WHEEL, top_level.txt and RECORD last, so a large RECORD pushes
METADATA out of the archive's last 64 KiB as it does on the real index. A few
projects also have a `.metadata` file. The project's fake index serves it all
with a delay per request that stands in for network latency.

Measured, each in a fresh child process, cold cache then warm cache:
  listings   every project's page (warm: revalidated, 304)
  metadata   every wheel's METADATA (range requests, or the .metadata file)
  download   every wheel into the cache, sha256 checked
each with 12 connections and with 1 connection (one request at a time), with
the request count and bytes the index sent.

Usage: python bench/fetch_bench.py [--delay-ms 20] [--projects 80]
Results go to bench/results/fetch/ (not tracked).
"""

import argparse
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import textwrap
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = HERE / "results" / "fetch"
WORDS = ("array frame index series model tensor fit predict transform pipeline dataset "
         "vector matrix sample estimate feature column metric plot kernel").split()


def module_text(rng, lines):
    body = []
    for i in range(lines):
        a, b = rng.choice(WORDS), rng.choice(WORDS)
        body.append(f"def {a}_{b}_{i}(x, y=None):\n    return _{a}(x) + {rng.randint(0, 9999)}\n")
    return "".join(body).encode()


def metadata_text(rng, name, version, description_kb):
    requires = [f"{rng.choice(WORDS)}-{rng.choice(WORDS)}>={rng.randint(0, 5)}.{rng.randint(0, 20)}"
                for _ in range(rng.randint(0, 12))]
    head = [f"Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}",
            f"Summary: {' '.join(rng.choices(WORDS, k=8))}", "Requires-Python: >=3.9"]
    head += [f"Requires-Dist: {r}" for r in requires]
    description = "\n".join(" ".join(rng.choices(WORDS, k=12)) for _ in range(description_kb * 12))
    return "\n".join(head) + "\n\n" + description + "\n"


def build_wheel(path, rng, name, version, modules):
    dist = name.replace("-", "_")
    members = [(f"{dist}/m{i:04d}_{rng.choice(WORDS)}.py", module_text(rng, rng.randint(5, 120)))
               for i in range(modules)]
    info = f"{dist}-{version}.dist-info"
    metadata = metadata_text(rng, name, version, rng.choice([1, 2, 4, 8, 16]))
    members += [(f"{info}/METADATA", metadata.encode()), (f"{info}/WHEEL", b"Wheel-Version: 1.0\nTag: py3-none-any\n"),
                (f"{info}/top_level.txt", dist.encode() + b"\n")]
    record = "".join(f"{m},sha256={hashlib.sha256(d).hexdigest()},{len(d)}\n" for m, d in members)
    members.append((f"{info}/RECORD", (record + f"{info}/RECORD,,\n").encode()))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in members:
            archive.writestr(member, data)
    return metadata


def generate(projects, seed=20240601):
    rng = random.Random(seed)
    index = OUT / "index"
    shutil.rmtree(index, ignore_errors=True)
    (index / "packages").mkdir(parents=True)
    routes, wheels = {}, []
    for p in range(projects):
        name = f"{rng.choice(WORDS)}-{rng.choice(WORDS)}-{p}"
        dist = name.replace("-", "_")
        versions = [f"{major}.{minor}.0" for major in range(1, rng.randint(2, 6)) for minor in range(rng.randint(1, 12))]
        newest = versions[-1]
        modules = int(rng.paretovariate(1.2) * 20)
        modules = min(modules, 3000)
        wheel = index / "packages" / f"{dist}-{newest}-py3-none-any.whl"
        metadata = build_wheel(wheel, rng, name, newest, modules)
        digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
        offers_metadata = p % 5 == 0
        if offers_metadata:
            (index / "packages" / (wheel.name + ".metadata")).write_text(metadata)
            routes[f"/packages/{wheel.name}.metadata"] = {"download": str(index / "packages" / (wheel.name + ".metadata"))}
        routes[f"/packages/{wheel.name}"] = {"download": str(wheel)}
        files = []
        for v in versions:
            for tag in ("cp39-cp39-manylinux_2_17_x86_64.manylinux2014_x86_64", "cp310-cp310-win_amd64",
                        "cp311-cp311-macosx_11_0_arm64", "py3-none-any"):
                filename = f"{dist}-{v}-{tag}.whl"
                real = v == newest and tag == "py3-none-any"
                files.append({"filename": filename, "url": f"../../packages/{filename}",
                              "hashes": {"sha256": digest if real else hashlib.sha256(filename.encode()).hexdigest()},
                              "requires-python": ">=3.9", "yanked": False, "size": wheel.stat().st_size,
                              "core-metadata": {"sha256": hashlib.sha256(metadata.encode()).hexdigest()}
                              if real and offers_metadata else False,
                              "upload-time": "2024-05-01T10:00:00.000000Z"})
            files.append({"filename": f"{dist}-{v}.tar.gz", "url": f"../../packages/{dist}-{v}.tar.gz",
                          "hashes": {"sha256": hashlib.sha256(v.encode()).hexdigest()}, "requires-python": ">=3.9",
                          "yanked": False, "size": 123456, "core-metadata": False,
                          "upload-time": "2024-05-01T10:00:00.000000Z"})
        page = {"meta": {"api-version": "1.1"}, "name": name, "versions": versions, "files": files}
        page_file = index / f"{name}.json"
        page_file.write_text(json.dumps(page))
        # Served from a file: the routes table stays small, as the fake
        # index reads it on every request.
        routes[f"/simple/{name}/"] = {"download": str(page_file), "etag": f'"{digest[:16]}"'}
        wheels.append({"name": name, "filename": wheel.name, "sha256": digest, "size": wheel.stat().st_size,
                       "core_metadata": offers_metadata, "metadata_bytes": len(metadata.encode())})
    (OUT / "routes.json").write_text(json.dumps(routes))
    return wheels


CHILD = """
import json, sys, time, tarnwick_core
f = tarnwick_core._fetch
job = json.loads(sys.argv[1])
start = time.perf_counter()
if job["op"] == "listings":
    listings = f.listings(job["index"], job["names"], job["cache"], connections_per_host=job["connections"])
    ok = all(isinstance(listing, dict) for listing in listings)
elif job["op"] == "metadata":
    results = f.wheel_metadata(job["files"], job["cache"], connections_per_host=job["connections"])
    ok = all(text is not None for text, _ in results)
else:
    paths, _ = f.download_files(job["files"], job["cache"], connections_per_host=job["connections"])
    ok = all(p is not None for p, _ in paths)
print(json.dumps({"ok": ok, "seconds": time.perf_counter() - start}))
"""


def run_child(job, env):
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(job)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout)


def log_totals(log_file, since):
    lines = log_file.read_text().splitlines()[since:]
    return len(lines), len(log_file.read_text().splitlines())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--projects", type=int, default=80)
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    wheels = generate(args.projects)
    log = OUT / "requests.log"
    log.write_text("")
    server = subprocess.Popen([sys.executable, str(HERE / "index_server.py"), str(OUT / "routes.json"), str(log),
                               "--delay-ms", str(args.delay_ms)], stdout=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{int(server.stdout.readline().split()[1])}"
    env = dict(os.environ, TARNWICK_INDEX_URL=url)
    total_bytes = sum(w["size"] for w in wheels)
    print(f"fetch bench: {len(wheels)} projects, wheels {total_bytes / 1e6:.1f} MB in all "
          f"({min(w['size'] for w in wheels) // 1024}-{max(w['size'] for w in wheels) // 1024} KiB), "
          f"delay {args.delay_ms} ms per request, python {sys.version.split()[0]}")
    files = [{"filename": w["filename"], "url": f"{url}/packages/{w['filename']}", "sha256": w["sha256"],
              "size": w["size"], "core_metadata": w["core_metadata"], "core_metadata_sha256": ""} for w in wheels]
    rows = []
    try:
        for op in ("listings", "metadata", "download"):
            for connections in (12, 1):
                cache = OUT / f"cache-{op}-{connections}"
                shutil.rmtree(cache, ignore_errors=True)
                for state in ("cold", "warm"):
                    seen = len(log.read_text().splitlines())
                    job = {"op": op, "index": url, "cache": str(cache), "connections": connections,
                           "names": [w["name"] for w in wheels], "files": files}
                    result = run_child(job, env)
                    requests = log.read_text().splitlines()[seen:]
                    rows.append((op, connections, state, result["seconds"], len(requests), result["ok"]))
                    print(f"  {op:9} conns={connections:<3} {state}: {result['seconds']:.3f} s, "
                          f"{len(requests)} requests, ok={result['ok']}", flush=True)
    finally:
        server.kill()
        server.wait()
    (OUT / "latest.json").write_text(json.dumps(rows))


if __name__ == "__main__":
    main()
