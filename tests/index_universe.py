"""Serves a small universe of packages through the fake index.

A universe maps names to releases:

    {"alpha": {"1.0": {"requires": ["beta>=2"], "requires_python": ">=3.8",
                       "yanked": False, "wheels": ["py3-none-any"]}}}

Each release becomes files on the project's simple page (JSON form, relative
file addresses as the real index gives them): one wheel per tag, built with
tests/wheels.py and served with Range support so that its METADATA is read
with range requests. "wheels": "sdist-only" gives the release an sdist alone;
its dependencies are then served at /pypi/<name>/<version>/json, unless
"json": "project-only" leaves that route out (404, as the real index answers).
A project with an sdist-only release also gets /pypi/<name>/json, the
document of its newest release (the last one listed). "extras" maps an
extra to its requirements, written as `; extra == "..."` declarations.
"""

import hashlib
import json
from pathlib import Path

from wheels import make_wheel


def release_metadata(release: dict) -> list:
    """The Requires-Dist lines of a release, extras folded in as markers."""
    lines = list(release.get("requires", []))
    for extra, requirements in release.get("extras", {}).items():
        for requirement in requirements:
            name, _, marker = requirement.partition(";")
            condition = f'extra == "{extra}"'
            lines.append(f"{name.strip()}; ({marker.strip()}) and {condition}" if marker.strip()
                         else f"{name.strip()}; {condition}")
    return lines


def _file_entry(path: Path, release: dict) -> dict:
    data = path.read_bytes()
    entry = {"filename": path.name, "url": f"../../packages/{path.name}",
             "hashes": {"sha256": hashlib.sha256(data).hexdigest()}, "size": len(data)}
    if release.get("requires_python"):
        entry["requires-python"] = release["requires_python"]
    if release.get("yanked"):
        entry["yanked"] = release["yanked"] if isinstance(release["yanked"], str) else True
    return entry


def serve_universe(index, universe: dict, folder: Path, etag=False) -> dict:
    """Adds the universe's routes to `index`; returns {path: route}. With
    `etag`, simple pages carry an ETag that changes with their files."""
    folder.mkdir(parents=True, exist_ok=True)
    routes = {}
    for name, releases in universe.items():
        files = []
        for version, release in releases.items():
            requires = release_metadata(release)
            wheels = release.get("wheels", ["py3-none-any"])
            if wheels == "sdist-only":
                sdist = folder / f"{name.replace('-', '_')}-{version}.tar.gz"
                sdist.write_bytes(f"sdist of {name} {version}\n".encode())
                routes[f"/packages/{sdist.name}"] = {"download": str(sdist)}
                files.append(_file_entry(sdist, release))
                if release.get("json", "release") == "release":
                    routes[f"/pypi/{name}/{version}/json"] = {"json": {"info": {
                        "name": name, "version": version, "requires_dist": requires or None,
                        "requires_python": release.get("requires_python")}}}
                continue
            metadata = "".join(f"Requires-Dist: {line}\n" for line in requires)
            if release.get("requires_python"):
                metadata += f"Requires-Python: {release['requires_python']}\n"
            for tag in wheels:
                wheel = make_wheel(folder, name.replace("-", "_"), version, {f"{name}/__init__.py": ""}, tag=tag,
                                   metadata=metadata)
                routes[f"/packages/{wheel.name}"] = {"download": str(wheel)}
                files.append(_file_entry(wheel, release))
        routes[f"/simple/{name}/"] = {"simple": {"meta": {"api-version": "1.1"}, "name": name,
                                                 "versions": list(releases), "files": files}}
        if etag:
            routes[f"/simple/{name}/"]["etag"] = '"%s"' % hashlib.sha256(
                json.dumps(files).encode()).hexdigest()[:16]
        if any(release.get("wheels") == "sdist-only" for release in releases.values()):
            # The project's document describes its newest release (the last listed).
            version = list(releases)[-1]
            routes[f"/pypi/{name}/json"] = {"json": {"info": {
                "name": name, "version": version,
                "requires_dist": release_metadata(releases[version]) or None,
                "requires_python": releases[version].get("requires_python")}}}
    index.routes.update(routes)
    index._save()
    return routes


def locked_versions(pylock_text: str) -> dict:
    import tomllib
    return {p["name"]: p["version"] for p in tomllib.loads(pylock_text)["packages"]}
