"""Wheels built by the tests: a valid wheel with its RECORD from a table of
members, and the ways to spoil one (extra members outside RECORD, wrong
hashes, links, modes)."""

import base64
import hashlib
import stat
import zipfile
from pathlib import Path


def record_hash(data: bytes) -> str:
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def _member(name, mode, compression=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix, so the mode bits below are read
    info.external_attr = mode << 16
    info.compress_type = compression
    return info


def make_wheel(folder: Path, name: str, version: str, files: dict, *, purelib=True,
               tag="py3-none-any", entry_points: str = "", executable=(), symlinks=None,
               unlisted=None, record_hashes=None, compression=zipfile.ZIP_DEFLATED,
               metadata: str = "") -> Path:
    """Writes <name>-<version>-<tag>.whl into `folder`.

    files: member path -> text or bytes, listed in RECORD with their hashes.
    executable: member paths stored with mode 0755 (others 0644).
    symlinks: member path -> link target, stored as Unix links.
    unlisted: (member name, bytes) pairs written as they are, not in RECORD.
    record_hashes: member path -> hash written to RECORD instead of the real one.
    compression: how the members are stored (deflated by default).
    metadata: further METADATA header lines ("Requires-Dist: x>=1\n...").
    """
    dist_info = f"{name}-{version}.dist-info"
    members = {path: (data.encode() if isinstance(data, str) else data)
               for path, data in files.items()}
    members[f"{dist_info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n{metadata}\n").encode()
    members[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: {str(purelib).lower()}\n"
        f"Tag: {tag}\n").encode()
    if entry_points:
        members[f"{dist_info}/entry_points.txt"] = entry_points.encode()
    record_hashes = record_hashes or {}
    record = "".join(f"{path},{record_hashes.get(path, record_hash(data))},{len(data)}\n"
                     for path, data in members.items())
    for path, target in (symlinks or {}).items():
        record += f"{path},{record_hash(target.encode())},{len(target)}\n"
    record += f"{dist_info}/RECORD,,\n"
    members[f"{dist_info}/RECORD"] = record.encode()

    wheel = folder / f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in members.items():
            mode = 0o755 if path in executable else 0o644
            archive.writestr(_member(path, stat.S_IFREG | mode, compression), data)
        for path, target in (symlinks or {}).items():
            archive.writestr(_member(path, stat.S_IFLNK | 0o777), target)
        for path, data in (unlisted or []):
            archive.writestr(_member(path, stat.S_IFREG | 0o644), data)
    return wheel
