"""The plain reference client: what the same work costs when written the
obvious way in Python.

It makes the same requests as TarnWick, in the same order, to the same
index: a new connection for each request (urllib), the whole document parsed
with json.loads for every lookup, and the lock file read and parsed whole by
every step that looks at it and rewritten whole, in the same text form, when
a package is recorded.

Per name taken from the queue: an expanded name costs a version lookup, a
dependency lookup and a second version lookup; a name that was queued as a
dependency costs the second version lookup only. Recording a name that the
lock file does not hold yet costs two more (version, dependencies).

Usage: python client_reference.py JOB_FILE
"""

import glob
import json
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from client_common import finish

LOCK_FILE = "./tarn.wick"
BASE_URL = ""


# -- the index ----------------------------------------------------------------

def fetch(name):
    url = f"{BASE_URL}/pypi/{urllib.parse.quote(name, safe='')}/json"
    request = urllib.request.Request(url, headers={"User-Agent": "reference/1.0"})
    try:
        with urllib.request.urlopen(request) as reply:
            return reply.read()
    except urllib.error.HTTPError as error:  # a not-found reply still has a body
        return error.read()
    except OSError:
        return b""


def latest_version(name):
    body = fetch(name)
    if not body:
        return ""
    try:
        document = json.loads(body)
    except ValueError:
        return ""
    if isinstance(document, dict) and "info" in document:
        info = document["info"]
        version = info.get("version") if isinstance(info, dict) else None
        return version if isinstance(version, str) else ""
    if isinstance(document, dict) and isinstance(document.get("version"), str):
        return document["version"]
    return ""


def cut_name(specifier):
    end = len(specifier)
    for stop in " (;><=":
        at = specifier.find(stop)
        if at != -1 and at < end:
            end = at
    return specifier[:end]


def dependencies(name):
    body = fetch(name)
    names = []
    if not body:
        return names
    try:
        document = json.loads(body)
    except ValueError:
        return names
    info = document.get("info") if isinstance(document, dict) else None
    if not isinstance(info, dict) or "requires_dist" not in info:
        return names
    for specifier in info["requires_dist"] or []:
        if not isinstance(specifier, str) or "extra" in specifier:
            continue
        dependency = cut_name(specifier)
        if dependency and dependency not in names:
            names.append(dependency)
    return names


# -- the lock file --------------------------------------------------------------

def time_text():
    return time.strftime("%a %b %d %H:%M:%S %Y", time.localtime())


def read_text():
    try:
        with open(LOCK_FILE, encoding="utf-8") as source:
            return source.read()
    except OSError:
        return ""


def write_text(document):
    with open(LOCK_FILE, "w", encoding="utf-8") as out:
        out.write(json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False))


def is_installed(name):
    text = read_text()
    if not text:
        return False
    document = json.loads(text)
    return any(entry.get("name") == name for entry in document.get("packages", []))


def add_to_lock_file(name):
    if not os.path.exists(LOCK_FILE):
        write_text({"generated": time_text(), "packages": [],
                    "metadata": {"platform": "windows", "python_version": "", "tarnwick_version": "1.0.0"}})
    if is_installed(name):
        return True
    if "packages" not in json.loads(read_text()):
        return True
    version = latest_version(name)
    names = dependencies(name)
    entry = {"name": name, "version": version, "source": "pypi",
             "install_date": time_text(), "dependencies": names}
    document = json.loads(read_text())
    document["packages"].append(entry)
    write_text(document)
    return True


# -- the workflow -----------------------------------------------------------------

def install(requested):
    queue = list(requested)
    queued = set()
    while queue:
        current = queue.pop(0)
        if current not in queued:
            if not latest_version(current):
                return False
            for dependency in dependencies(current):
                queue.insert(0, dependency)
                queued.add(dependency)
        if not latest_version(current):
            return False
        if not add_to_lock_file(current):
            return False
    return True


def sync():
    if not os.path.exists(LOCK_FILE):
        return False
    names = [entry["name"] for entry in json.loads(read_text()).get("packages", [])]
    if not names:
        return True
    if not glob.glob(".venv/lib/python*/site-packages"):
        return False  # the benchmark always provides the environment
    return install(names)


def main(job):
    global BASE_URL
    BASE_URL = job["url"]
    op = job["op"]
    if op == "get_info":
        name = job["names"][0]
        version = latest_version(name)
        result = {"name": name, "version": version, "source": "pypi",
                  "dependencies": dependencies(name), "ok": bool(version)}
    elif op == "install":
        result = {"ok": install(job["names"])}
    elif op == "sync":
        result = {"ok": sync()}
    else:
        raise SystemExit(f"unknown operation {op}")
    finish(job, result)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    with open(sys.argv[1]) as source:
        sys.exit(main(json.load(source)))
