"""Generates the benchmark's package index: metadata documents shaped like the
ones a real index serves, and the lock files the scenarios start from.

Nothing is downloaded. Every document is built from a fixed random seed, so
two runs of the generator write the same bytes.

A document has the usual sections: `info` (the latest release's metadata with
its `version` and `requires_dist`), `last_serial`, `releases` (every version
with its files, which is where the size of a large document lies), `urls`
(the latest release's files) and `vulnerabilities`. `requires_dist` holds 0 to
60 specifiers: plain names, version limits in the forms seen in the wild,
environment markers, and specifiers tied to optional features (extras).

Documents are written as the real index writes them: every character outside
ASCII as a backslash-u escape, and characters beyond the Basic Multilingual Plane
(emoji) as surrogate pairs of escapes. In the proportions seen on the real
index, descriptions hold accented words, and about three documents in eight
hold emoji (the 20 MB document always does); one in eight carries a
vulnerability record with a float in exponent form (`4.2e-05`). A second set
of the NLP documents and their dependencies ("every") has all of these forms
in every document.

Usage: python generate.py OUT_DIR
Writes OUT_DIR/docs/<name>.json, the scenarios' lock files and
OUT_DIR/manifest.json, which run.py reads.
"""

import json
import math
import os
import random
import sys
import time

SEED = 20240611
MIB = 1 << 20

# The NLP project set with TensorFlow, in the order the template requests it.
NLP_TENSORFLOW = ["pandas", "numpy", "scikit-learn", "matplotlib", "seaborn", "tensorflow",
                  "nltk", "tokenizer", "embeddings", "openai", "keras"]

# The names each requested package depends on outside its optional features.
CORE_DEPENDENCIES = {
    "pandas": ["numpy", "python-dateutil", "pytz", "tzdata"],
    "numpy": [],
    "scikit-learn": ["numpy", "scipy", "joblib", "threadpoolctl"],
    "matplotlib": ["contourpy", "cycler", "fonttools", "kiwisolver", "numpy", "packaging",
                   "pillow", "pyparsing", "python-dateutil"],
    "seaborn": ["numpy", "pandas", "matplotlib"],
    "tensorflow": ["absl-py", "astunparse", "flatbuffers", "gast", "google-pasta", "libclang",
                   "opt-einsum", "packaging", "protobuf", "requests", "setuptools", "six",
                   "termcolor", "typing-extensions", "wrapt", "grpcio", "tensorboard", "keras",
                   "numpy", "h5py", "ml-dtypes", "tensorflow-io-gcs-filesystem"],
    "nltk": ["click", "joblib", "regex", "tqdm"],
    "tokenizer": [],
    "embeddings": ["numpy", "requests", "tqdm"],
    "openai": ["anyio", "distro", "httpx", "jiter", "pydantic", "sniffio", "tqdm",
               "typing-extensions"],
    "keras": ["absl-py", "numpy", "rich", "namex", "h5py", "optree", "ml-dtypes", "packaging"],
}

# How many specifiers each requested package declares in all (the rest are
# tied to extras); None stands for a `requires_dist` of null.
SPECIFIER_COUNTS = {"pandas": 60, "numpy": None, "scikit-learn": 38, "matplotlib": 12,
                    "seaborn": 17, "tensorflow": 41, "nltk": 15, "tokenizer": None,
                    "embeddings": 9, "openai": 14, "keras": 8}

# The large documents: packages with hundreds of releases of dozens of
# wheels each. The rest are drawn from a skewed distribution of a few KB.
LARGE_DOCUMENTS = {"tensorflow": 20 * MIB, "pandas": 12 * MIB, "numpy": 9 * MIB,
                   "matplotlib": 7 * MIB, "scikit-learn": 5 * MIB + MIB // 2}
SMALL_DOCUMENT = "tokenizer"    # the small document of the get_info scenario
HUGE_DOCUMENT = "tensorflow"    # the 20 MB document of the get_info scenario

# Names used only inside optional-feature specifiers; never fetched.
EXTRA_NAMES = ["pytest", "pytest-cov", "pytest-xdist", "hypothesis", "coverage", "sphinx",
               "sphinx-rtd-theme", "numpydoc", "mypy", "black", "ruff", "pre-commit", "tox",
               "ipython", "jupyter", "nbformat", "pyarrow", "fastparquet", "openpyxl", "xlrd",
               "sqlalchemy", "psycopg2", "pymysql", "tables", "blosc2", "numexpr", "bottleneck",
               "numba", "dask", "fsspec", "gcsfs", "s3fs", "lxml", "html5lib", "beautifulsoup4",
               "jinja2", "tabulate", "xarray", "zstandard", "scikit-image", "pooch", "memory-profiler",
               "polars", "plotly", "statsmodels", "pyqt5", "tensorflow-text", "twine", "wheel"]
EXTRA_FEATURES = ["test", "dev", "doc", "docs", "all", "performance", "plot", "io", "compression",
                  "sql-other", "excel", "parquet", "cuda", "and-cuda", "benchmark", "examples"]
EXTRA_SUBFEATURES = ["socks", "security", "async", "toml", "all", "cpu", "full"]

LICENSE_TEXT = "BSD-3-Clause"
CLASSIFIERS = [
    "Development Status :: 5 - Production/Stable", "Intended Audience :: Developers",
    "Intended Audience :: Science/Research", "License :: OSI Approved :: BSD License",
    "Operating System :: OS Independent", "Programming Language :: Python",
    "Programming Language :: Python :: 3", "Programming Language :: Python :: 3 :: Only",
    "Programming Language :: Python :: 3.9", "Programming Language :: Python :: 3.10",
    "Programming Language :: Python :: 3.11", "Programming Language :: Python :: 3.12",
    "Topic :: Scientific/Engineering", "Topic :: Software Development :: Libraries",
    "Topic :: Scientific/Engineering :: Artificial Intelligence",
    "Topic :: Scientific/Engineering :: Mathematics", "Typing :: Typed",
]
WORDS = ("data array frame model tensor fast simple parse read write load store query index "
         "graph plot chart series table vector matrix compute stream batch cache queue task "
         "signal image text token embed train infer metric score scale fit predict sample "
         "random numeric linear sparse dense tree forest cluster kernel layer network").split()
README_WORDS = WORDS + ("the a of to and for with in on by from that this is are be can you "
                        "your it its use using install support version release — café naïve "
                        "résumé über").split()
# Emoji as READMEs use them: most beyond the Basic Multilingual Plane (written
# as surrogate pairs), a few inside it.
EMOJI = "🚀 ✨ 📦 🐍 ⚡ 🔥 ✅ 📊 🤖 💡 🎉 ⚠️".split()
EMOJI_SHARE = 3 / 8         # documents whose description holds emoji
EXPONENT_SHARE = 1 / 8      # documents with a float written in exponent form
WHEEL_PLATFORMS = ["manylinux_2_17_x86_64.manylinux2014_x86_64", "manylinux_2_17_aarch64.manylinux2014_aarch64",
                   "musllinux_1_1_x86_64", "macosx_10_9_x86_64", "macosx_11_0_arm64", "win_amd64",
                   "win32", "manylinux_2_28_x86_64"]
PYTHON_TAGS = ["cp38", "cp39", "cp310", "cp311", "cp312", "cp313"]


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def hex(self, bits):
        return f"{self.rng.getrandbits(bits):0{bits // 4}x}"

    def version(self, major_max=3):
        r = self.rng
        return f"{r.randint(0, major_max)}.{r.randint(0, 30)}.{r.randint(0, 12)}"

    def timestamp(self, start=1262304000, end=1717200000):
        seconds = self.rng.randint(start, end)
        micro = self.rng.randint(0, 999999)
        base = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
        return f"{base}.{micro:06d}", f"{base}.{micro:06d}Z"

    def text(self, words, count):
        return " ".join(self.rng.choice(words) for _ in range(count))

    def readme(self, size, emoji=False):
        """A README-like description of about `size` characters; with
        `emoji`, headings and some sentences carry emoji."""
        parts, length = [], 0
        if emoji:
            # The title line, as READMEs begin: at least one surrogate pair.
            astral = [e for e in EMOJI if ord(e[0]) > 0xFFFF]
            parts.append(f"# {self.rng.choice(astral)} " + self.text(WORDS, 2).title() + "\n\n")
            length = len(parts[0])
        while length < size:
            if self.rng.random() < 0.15:
                mark = self.rng.choice(EMOJI) + " " if emoji else ""
                part = "\n\n## " + mark + self.text(WORDS, 3).title() + "\n\n"
            elif emoji and self.rng.random() < 0.05:
                part = f"- {self.rng.choice(EMOJI)} " + self.text(README_WORDS, 8) + "\n"
            elif self.rng.random() < 0.1:
                part = "\n\n```python\nimport " + self.text(WORDS, 1) + "\n" + self.text(WORDS, 4) + "()\n```\n"
            else:
                part = self.text(README_WORDS, 12).capitalize() + ". "
            parts.append(part)
            length += len(part)
        return "".join(parts)[:size]

    # -- requires_dist ------------------------------------------------------

    def marker(self):
        return self.rng.choice([
            'python_version < "3.12"', 'python_version >= "3.9"', "sys_platform == 'win32'",
            'sys_platform != "darwin"', 'platform_machine == "x86_64"',
            'platform_system == "Linux" and platform_machine != "aarch64"',
            'implementation_name == "cpython"', 'python_version >= "3.11"',
        ])

    def core_specifier(self, name):
        """A specifier for `name` with no optional-feature marker; every form
        puts one of " (;><=" right after the name, or nothing at all."""
        r = self.rng
        low, high = self.version(2), f"{r.randint(3, 9)}"
        form = r.randrange(9)
        if form == 0:
            return name
        if form == 1:
            return f"{name}>={low}"
        if form == 2:
            return f"{name}<{high},>={low}"
        if form == 3:
            return f"{name} (>={low})"
        if form == 4:
            return f"{name}=={low}"
        if form == 5:
            return f"{name}>={low},!={self.version(2)},<{high}"
        if form == 6:
            return f"{name}>={low}; {self.marker()}"
        if form == 7:
            return f"{name}; {self.marker()}"
        return f"{name} <{high},>={low} ; {self.marker()}"

    def extra_specifier(self):
        r = self.rng
        name = r.choice(EXTRA_NAMES)
        feature = r.choice(EXTRA_FEATURES)
        form = r.randrange(5)
        if form == 0:
            return f'{name}>={self.version()}; extra == "{feature}"'
        if form == 1:
            return f"{name}[{r.choice(EXTRA_SUBFEATURES)}]>={self.version()}; extra == '{feature}'"
        if form == 2:
            return f'{name}~={self.version()}; python_version >= "3.10" and extra == "{feature}"'
        if form == 3:
            return f"{name}!={self.version()},>={self.version()}; extra == \"{feature}\""
        return f'{name}; extra == "{feature}"'

    def requires_dist(self, core, total):
        """`core` names as plain specifiers (a few repeated under a second
        marker, as projects do for different Python versions), padded with
        optional-feature specifiers up to `total` entries."""
        specifiers = [self.core_specifier(name) for name in core]
        for name in core:
            if len(specifiers) < total and self.rng.random() < 0.1:
                specifiers.append(f"{name}>={self.version(2)}; {self.marker()}")
        while len(specifiers) < total:
            specifiers.insert(self.rng.randrange(len(specifiers) + 1), self.extra_specifier())
        return specifiers

    # -- files and releases --------------------------------------------------

    def file_entry(self, name, version, wheel):
        r = self.rng
        normal = name.replace("-", "_")
        if wheel is None:
            filename, kind, pyver = f"{normal}-{version}.tar.gz", "sdist", "source"
        else:
            tag, platform = wheel
            filename = f"{normal}-{version}-{tag}-{tag}-{platform}.whl"
            kind, pyver = "bdist_wheel", tag
        upload, upload_iso = self.timestamp()
        sha = self.hex(256)
        md5 = self.hex(128)
        return {
            "comment_text": "",
            "digests": {"blake2b_256": self.hex(256), "md5": md5, "sha256": sha},
            "downloads": -1,
            "filename": filename,
            "has_sig": False,
            "md5_digest": md5,
            "packagetype": kind,
            "python_version": pyver,
            "requires_python": ">=3.9",
            "size": r.randint(20_000, 300_000_000),
            "upload_time": upload,
            "upload_time_iso_8601": upload_iso,
            "url": f"https://files.example.invalid/packages/{sha[:2]}/{sha[2:4]}/{sha[4:]}/{filename}",
            "yanked": False,
            "yanked_reason": None,
        }

    def release_files(self, name, version, wheels):
        files = [self.file_entry(name, version, None)]
        files += [self.file_entry(name, version, wheel) for wheel in wheels]
        return files

    # -- a whole document -----------------------------------------------------

    def vulnerability(self, name):
        """A vulnerability record; its exploit-probability score is a small
        float, which Python writes in exponent form."""
        r = self.rng
        ident = f"PYSEC-{r.randint(2018, 2024)}-{r.randint(1, 400)}"
        return {"aliases": [f"CVE-{r.randint(2018, 2024)}-{r.randint(1000, 49999)}"],
                "details": self.text(README_WORDS, 30).capitalize() + ".",
                "epss": r.randint(11, 99) / 1e6, "fixed_in": [self.version()], "id": ident,
                "link": f"https://osv.example.invalid/vulnerability/{ident}", "source": "osv",
                "summary": None, "withdrawn": None}

    def document(self, name, target_size, requires, emoji=False, exponent=False):
        """A metadata document of about `target_size` bytes (never much less
        than 3 KB, the size of one release with its sdist)."""
        r = self.rng
        large = target_size >= MIB
        wheels_per_release = (r.randint(30, 48) if large else
                              r.randint(0, 6) if target_size > 40_000 else r.randint(0, 1))
        wheel_tags = [(tag, platform) for tag in PYTHON_TAGS for platform in WHEEL_PLATFORMS]
        wheels = r.sample(wheel_tags, min(wheels_per_release, len(wheel_tags)))
        latest = f"{r.randint(1, 4)}.{r.randint(0, 20)}.{r.randint(0, 9)}"
        description = self.readme(min(max(target_size // 20, 800), 60_000), emoji)
        info = {
            "author": "", "author_email": f"{self.text(WORDS, 1)} developers <dev@example.invalid>",
            "bugtrack_url": None, "classifiers": r.sample(CLASSIFIERS, r.randint(3, len(CLASSIFIERS))),
            "description": description, "description_content_type": "text/markdown",
            "docs_url": None, "download_url": "",
            "downloads": {"last_day": -1, "last_month": -1, "last_week": -1},
            "dynamic": None, "home_page": "", "keywords": self.text(WORDS, 5).replace(" ", ","),
            "license": LICENSE_TEXT, "license_expression": None, "license_files": None,
            "maintainer": "", "maintainer_email": "", "name": name,
            "package_url": f"https://index.example.invalid/project/{name}/",
            "platform": None, "project_url": f"https://index.example.invalid/project/{name}/",
            "project_urls": {"Homepage": f"https://{name}.example.invalid",
                             "Source": f"https://code.example.invalid/{name}/{name}"},
            "provides_extra": sorted(set(r.sample(EXTRA_FEATURES, r.randint(0, 6)))),
            "release_url": f"https://index.example.invalid/project/{name}/{latest}/",
            "requires_dist": requires, "requires_python": ">=3.9",
            "summary": self.text(WORDS, 8).capitalize(), "version": latest,
            "yanked": False, "yanked_reason": None,
        }
        latest_files = self.release_files(name, latest, wheels)
        document = {"info": info, "last_serial": r.randint(1_000_000, 25_000_000),
                    "releases": {}, "urls": latest_files,
                    "vulnerabilities": [self.vulnerability(name)] if exponent else []}
        size = len(json.dumps(document, ensure_ascii=False).encode()) + len(json.dumps(latest_files))
        releases = {}
        versions = set()
        while size < target_size or not releases:
            version = self.version(4)
            if version in versions or version == latest:
                continue
            versions.add(version)
            files = self.release_files(name, version, wheels)
            releases[version] = files
            size += len(json.dumps({version: files}))
        releases[latest] = latest_files
        # Versions appear in ascending order, as an index lists them.
        key = lambda v: tuple(int(part) for part in v.split("."))
        document["releases"] = {v: releases[v] for v in sorted(releases, key=key)}
        return document

    def forms(self, every):
        """Whether a document's description holds emoji and whether it has an
        exponent, in the real index's proportions or, with `every`, always."""
        if every:
            return {"emoji": True, "exponent": True}
        return {"emoji": self.rng.random() < EMOJI_SHARE, "exponent": self.rng.random() < EXPONENT_SHARE}

    def small_size(self):
        """A size from the long tail of ordinary packages: mostly tens of KB."""
        return int(min(max(math.exp(self.rng.gauss(math.log(30_000), 1.1)), 3_000), 2 * MIB))


def dependency_names(requires):
    """The names TarnWick and the reference client cut out of `requires`."""
    names = []
    for specifier in requires or []:
        if "extra" in specifier:
            continue
        cut = len(specifier)
        for stop in " (;><=":
            at = specifier.find(stop)
            if at != -1:
                cut = min(cut, at)
        name = specifier[:cut]
        if name and name not in names:
            names.append(name)
    return names


def made_up_names(rng, count, taken):
    first = ("arc bay cedar dune ember fjord glen heath inlet juniper kestrel loch moor nook "
             "orchid pine quill rill sorrel tarn umber vale willow yarrow zephyr").split()
    second = "kit lib tools core io utils lite py sdk plus fx ml ops db viz cli".split()
    names = []
    while len(names) < count:
        name = f"{rng.choice(first)}-{rng.choice(WORDS)}-{rng.choice(second)}"
        if rng.random() < 0.3:
            name += str(rng.randint(2, 9))
        if name not in taken and "extra" not in name:
            taken.add(name)
            names.append(name)
    return names


def lock_text(entries, generated):
    """A lock file as TarnWick writes it: the JSON text with an indentation
    of 4, keys in byte order, UTF-8 as is, no final newline."""
    document = {"generated": generated,
                "metadata": {"platform": "windows", "python_version": "", "tarnwick_version": "1.0.0"},
                "packages": entries}
    return json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False)


def entry(name, version, dependencies, date):
    return {"dependencies": dependencies, "install_date": date, "name": name,
            "source": "pypi", "version": version}


def write_document(folder, name, document, docs):
    path = os.path.join(folder, f"{name}.json")
    with open(path, "w", encoding="ascii") as out:
        json.dump(document, out)
    docs[name] = {"path": path, "size": os.path.getsize(path),
                  "version": document["info"]["version"],
                  "dependencies": dependency_names(document["info"]["requires_dist"])}


def write_nlp_set(writer, docs_dir, docs, every):
    """The NLP set and its dependencies (one level), for scenarios a, b and e."""
    rng = writer.rng
    dependency_pool = sorted({d for deps in CORE_DEPENDENCIES.values() for d in deps}
                             - set(NLP_TENSORFLOW))
    for name in NLP_TENSORFLOW:
        total = SPECIFIER_COUNTS[name]
        requires = None if total is None else writer.requires_dist(CORE_DEPENDENCIES[name], total)
        size = LARGE_DOCUMENTS.get(name) or writer.small_size()
        if name == SMALL_DOCUMENT:
            size = 4_000
        forms = writer.forms(every)
        if name == HUGE_DOCUMENT:
            forms["emoji"] = True
        write_document(docs_dir, name, writer.document(name, size, requires, **forms), docs)
    for name in dependency_pool:
        # Their own dependencies are never followed; they are there because
        # they make the documents what they are.
        count = rng.choice([0, 0, 1, 2, 3, 5, 8, 12, 20])
        core = rng.sample(dependency_pool, min(count // 2 + 1, len(dependency_pool))) if count else []
        requires = writer.requires_dist([n for n in core if n != name], count) if count else rng.choice([None, []])
        document = writer.document(name, writer.small_size(), requires, **writer.forms(every))
        write_document(docs_dir, name, document, docs)


def generate(out_dir):
    writer = Writer(SEED)
    rng = writer.rng
    docs_dir = os.path.join(out_dir, "docs")
    os.makedirs(docs_dir, exist_ok=True)
    docs = {}
    date = "Tue Jun 11 09:30:00 2024"

    write_nlp_set(writer, docs_dir, docs, every=False)

    taken = set(docs) | set(EXTRA_NAMES)

    # Scenario c: 300 recorded packages whose dependencies are recorded too.
    sync_names = made_up_names(rng, 300, taken)
    popular = sync_names[:40]
    sync_entries = []
    for name in sync_names:
        count = rng.choice([0, 0, 0, 1, 2, 3, 4, 6, 10])
        core = [d for d in rng.sample(popular, count) if d != name]
        total = min(60, len(core) + rng.choice([0, 0, 2, 5, 10, 25]))
        requires = writer.requires_dist(core, total) if total else None
        size = int(min(writer.small_size(), 1 * MIB))
        write_document(docs_dir, name, writer.document(name, size, requires, **writer.forms(False)), docs)
        sync_entries.append(entry(name, docs[name]["version"], docs[name]["dependencies"], date))
    sync_lock = os.path.join(out_dir, "sync.tarn.wick")
    with open(sync_lock, "w", encoding="utf-8") as out:
        out.write(lock_text(sync_entries, date))

    # Scenario d: 1,000 recorded packages, then one more with three recorded
    # dependencies.
    record_names = made_up_names(rng, 1001, taken)
    newcomer, recorded = record_names[-1], record_names[:-1]
    record_entries = []
    for name in recorded:
        dependencies = rng.sample(recorded[:60], rng.choice([0, 1, 2, 3, 5, 8]))
        record_entries.append(entry(name, writer.version(), [d for d in dependencies if d != name], date))
    newcomer_deps = recorded[:3]
    for name in newcomer_deps:
        write_document(docs_dir, name, writer.document(name, writer.small_size(), None), docs)
    requires = writer.requires_dist(newcomer_deps, 14)
    write_document(docs_dir, newcomer, writer.document(newcomer, 60_000, requires), docs)
    record_lock = os.path.join(out_dir, "record.tarn.wick")
    with open(record_lock, "w", encoding="utf-8") as out:
        out.write(lock_text(record_entries, date))

    # Scenario e: the NLP set again, every document with every form.
    every_docs = {}
    every_dir = os.path.join(out_dir, "docs-every")
    os.makedirs(every_dir, exist_ok=True)
    write_nlp_set(Writer(SEED + 1), every_dir, every_docs, every=True)

    manifest = {
        "seed": SEED,
        "docs": docs,
        "every_docs": every_docs,
        "nlp_tensorflow": NLP_TENSORFLOW,
        "small_document": SMALL_DOCUMENT,
        "huge_document": HUGE_DOCUMENT,
        "sync_lock": sync_lock,
        "sync_entries": len(sync_entries),
        "record_lock": record_lock,
        "record_entries": len(record_entries),
        "record_name": newcomer,
    }
    with open(os.path.join(out_dir, "manifest.json"), "w") as out:
        json.dump(manifest, out, indent=1)
    return manifest


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    manifest = generate(argv[1])
    sizes = sorted((d["size"] for d in manifest["docs"].values()), reverse=True)
    print(f"generate: {len(sizes)} documents, {sum(sizes) / MIB:.1f} MiB, "
          f"largest {', '.join(f'{s / MIB:.1f}' for s in sizes[:5])} MiB, "
          f"median {sizes[len(sizes) // 2] / 1000:.0f} KB")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
