"""Wheels and sdists built by the tests and served by the fake index the way
a real index serves them: a simple-API page per project with each file's
sha256 and size, the core metadata beside each wheel (`<file>.metadata`),
the files themselves with range support, and the JSON release document that
an sdist-only release's dependencies are read from."""

import hashlib
import io
import re
import stat
import tarfile
import textwrap
import zipfile
from pathlib import Path

from wheels import _member, record_hash


def escaped(name):
    """The name as file names spell it: runs of "-_." as one "_"."""
    return re.sub(r"[-_.]+", "_", name)


def core_metadata(name, version, requires=(), requires_python=None):
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    if requires_python:
        lines.append(f"Requires-Python: {requires_python}")
    lines += [f"Requires-Dist: {requirement}" for requirement in requires]
    return "\n".join(lines) + "\n\n"


def build_wheel(folder: Path, name, version, files, *, tag="py3-none-any", requires=(),
                entry_points="", executable=(), symlinks=None, unlisted=()):
    """Writes <name>-<version>-<tag>.whl: `files` (path -> text) listed in
    RECORD, `symlinks` (path -> target) stored as Unix links, `unlisted`
    (path, bytes) pairs added outside RECORD. Returns (path, METADATA text)."""
    stem = f"{escaped(name)}-{version}"
    dist_info = f"{stem}.dist-info"
    metadata = core_metadata(name, version, requires)
    members = {path: data.encode() if isinstance(data, str) else data for path, data in files.items()}
    members[f"{dist_info}/METADATA"] = metadata.encode()
    members[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: {str(tag.endswith('-none-any')).lower()}\n"
        f"Tag: {tag}\n").encode()
    if entry_points:
        members[f"{dist_info}/entry_points.txt"] = textwrap.dedent(entry_points).encode()
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in members.items())
    record += "".join(f"{path},{record_hash(target.encode())},{len(target)}\n"
                      for path, target in (symlinks or {}).items())
    members[f"{dist_info}/RECORD"] = (record + f"{dist_info}/RECORD,,\n").encode()
    wheel = folder / f"{stem}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in members.items():
            mode = 0o755 if path in executable else 0o644
            archive.writestr(_member(path, stat.S_IFREG | mode), data)
        for path, target in (symlinks or {}).items():
            archive.writestr(_member(path, stat.S_IFLNK | 0o777), target)
        for path, data in unlisted:
            archive.writestr(_member(path, stat.S_IFREG | 0o644), data)
    return wheel, metadata


# A build backend shipped inside the sdist itself (backend-path ["."],
# nothing to install), so the venv's pip builds it without any index.
SDIST_BACKEND = '''\
import base64, hashlib, os, zipfile

NAME, VERSION, MODULE = {module!r}, {version!r}, {module!r}
DIST_INFO = NAME + "-" + VERSION + ".dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def _hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open("PKG-INFO", "rb") as source:
        metadata = source.read()
    members = {{
        MODULE + ".py": open(MODULE + ".py", "rb").read(),
        DIST_INFO + "/METADATA": metadata,
        DIST_INFO + "/WHEEL": b"Wheel-Version: 1.0\\nGenerator: backend\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
    }}
    record = "".join(p + "," + _hash(d) + "," + str(len(d)) + "\\n" for p, d in members.items())
    members[DIST_INFO + "/RECORD"] = (record + DIST_INFO + "/RECORD,,\\n").encode()
    filename = NAME + "-" + VERSION + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w") as archive:
        for path, data in members.items():
            archive.writestr(path, data)
    return filename
'''


def build_sdist(folder: Path, name, version, module_text, requires=()):
    """Writes <name>-<version>.tar.gz whose in-tree backend builds a wheel
    with one module, named like the project."""
    module = escaped(name)
    root = f"{module}-{version}"
    members = {
        "pyproject.toml": '[build-system]\nrequires = []\nbuild-backend = "backend"\nbackend-path = ["."]\n',
        "backend.py": SDIST_BACKEND.format(name=name, version=version, module=module),
        "PKG-INFO": core_metadata(name, version, requires),
        f"{module}.py": module_text,
    }
    sdist = folder / f"{root}.tar.gz"
    with tarfile.open(sdist, "w:gz") as archive:
        for path, text in members.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{root}/{path}")
            info.size, info.mode, info.mtime = len(data), 0o644, 1704067200
            archive.addfile(info, io.BytesIO(data))
    return sdist


class ServedWheels:
    """The projects of a fake index, built file by file; every change is
    served at once."""

    def __init__(self, index, folder: Path):
        self.index = index
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.files = {}  # project -> list of simple-API file entries

    def _serve_file(self, project, path: Path, *, sha256=None, metadata=None, requires_python=None):
        url = f"/files/{path.name}"
        self.index.route(url, {"download": str(path)})
        data = path.read_bytes()
        entry = {"filename": path.name, "url": url, "size": len(data),
                 "hashes": {"sha256": sha256 or hashlib.sha256(data).hexdigest()}}
        if requires_python:
            entry["requires-python"] = requires_python
        if metadata is not None:
            metadata_path = path.with_name(path.name + ".metadata")
            metadata_path.write_text(metadata)
            self.index.route(url + ".metadata", {"download": str(metadata_path)})
            entry["core-metadata"] = {"sha256": hashlib.sha256(metadata.encode()).hexdigest()}
        listed = [e for e in self.files.setdefault(project, []) if e["filename"] != path.name]
        self.files[project] = listed + [entry]
        self._serve_page(project)

    def _serve_page(self, project):
        versions = sorted({self._version_of(project, e["filename"]) for e in self.files[project]})
        page = {"meta": {"api-version": "1.1"}, "name": project, "versions": versions,
                "files": self.files[project]}
        normalized = re.sub(r"[-_.]+", "-", project).lower()
        self.index.route(f"/simple/{normalized}/", {"simple": page})

    @staticmethod
    def _version_of(project, filename):
        stem = filename[len(escaped(project)) + 1:]
        return stem.split("-")[0] if filename.endswith(".whl") else stem[:-len(".tar.gz")]

    def wheel(self, name, version="1.0", files=None, *, sha256=None, **options):
        """Builds and serves a wheel; `files` defaults to one module named
        like the project that knows its version. `sha256` announces another
        hash than the file's. Returns the wheel's path."""
        module = escaped(name)
        files = files if files is not None else {f"{module}/__init__.py": f"VERSION = {version!r}\n"}
        wheel, metadata = build_wheel(self.folder, name, version, files, **options)
        self._serve_file(name, wheel, sha256=sha256, metadata=metadata)
        return wheel

    def sdist(self, name, version="1.0", module_text="", requires=()):
        """Builds and serves an sdist-only release, with the JSON release
        document that its dependencies are read from."""
        sdist = build_sdist(self.folder, name, version, module_text, requires)
        self._serve_file(name, sdist)
        document = {"info": {"name": name, "version": version, "requires_dist": list(requires) or None,
                             "requires_python": None}, "urls": []}
        self.index.route(f"/pypi/{name}/{version}/json", {"json": document})
        return sdist
