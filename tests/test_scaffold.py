"""Project creation: the interpreter probe, the project folder and its
environment, the template dialogue and the four starter files."""

import json

import pytest
import tarnwick_core

NOT_FOUND = "Virtual environment not found. Creating a new one... \n"
TYPE_QUESTION = "What type of project do you want?\n1) Basic\n2) Computer Vision\n3) NLP\n4) Empty\n"
LIBRARY_QUESTION = "With Which library you want to make this project?\n1) TensorFlow\t2) PyTorch\n\n"
INVALID = "Invalid option chosen, ending operations\n"
NO_PYTHON = ("Python not available! Please download latest version from "
             "https://www.python.org/downloads/\n")

NOTEBOOK = """{
    "cells": [
        {
            "cell_type": "markdown",
            "metadata": {},
            "source": [
                "# Hello World"
            ]
        }
    ],
    "metadata": {
        "kernelspec": {
            "display_name": "Python 3",
            "language": "python",
            "name": "python3"
        },
        "language_info": {
            "codemirror_mode": {
                "name": "ipython",
                "version": 3
            },
            "file_extension": ".py",
            "mimetype": "text/x-python",
            "name": "python",
            "nbconvert_exporter": "python",
            "pygments_lexer": "ipython3",
            "version": "3.11"
        },
        "orig_nbformat": 4
    },
    "nbformat": 4,
    "nbformat_minor": 2
}"""

MAIN_SCRIPT = 'print("Hello World!")'

GITIGNORE = """# Ignore Python virtual environments
venv/
.env
.venv
env/
venv/
ENV/
env.bak/
venv.bak/

# Ignore python cache
__pycache__/
*.py[cod]
*$py.class

# Ignore C shared objects
.so

# Ignore Distribution / Packaging items
.Python
build/
develop-eggs/
dist/
downloads/
eggs/
.eggs/
lib/
lib64/
parts/
sdist/
var/
wheels/
share/python-wheels/
*.egg-info/
.installed.cfg
*.egg
MANIFEST
"""

# The module's table of template sets (name -> packages, in order), without
# the one that installs nothing.
PACKAGE_SETS = {name: packages for name, packages in tarnwick_core._cli.TEMPLATES.items() if packages}


def create_project_code(name):
    return f"""
        import tarnwick_core
        tarnwick_core.TW_Wrapper().create_project({name!r})
        print("returned")
    """


def starter_files(name):
    return [name + ".ipynb", name + ".py", ".gitignore", "README.md"]


def first_seen(names):
    return list(dict.fromkeys(names))


def test_fixed_texts_have_their_documented_shape():
    assert (NOTEBOOK.count("\n") + 1, len(NOTEBOOK), NOTEBOOK[-1]) == (33, 788, "}")
    assert json.loads(NOTEBOOK)["metadata"]["orig_nbformat"] == 4
    assert len(MAIN_SCRIPT) == 21
    lines = GITIGNORE.split("\n")[:-1]
    assert (len(lines), len(GITIGNORE.encode())) == (37, 379)
    assert (lines[5], lines[16]) == (lines[1], ".so")


@pytest.mark.parametrize("name, parent", [("demo", None), ("outer/proj", "outer"),
                                          ("Prøjekt ünï", None)])
def test_empty_template_writes_the_four_starter_files_byte_for_byte(
        run, index, workdir, fake_python3, name, parent):
    if parent:
        (workdir / parent).mkdir()
    fake = fake_python3("create")
    result = run(create_project_code(name), stdin="4\n", env=fake.env)
    assert result.returncode == 0, result
    assert result.out == (NOT_FOUND + TYPE_QUESTION
                          + f"Project {name} created successfully!\nreturned\n"), result
    assert result.err == "", result
    assert (workdir / (name + ".ipynb")).read_bytes() == NOTEBOOK.encode()
    assert (workdir / (name + ".py")).read_bytes() == MAIN_SCRIPT.encode()
    assert (workdir / ".gitignore").read_bytes() == GITIGNORE.encode()
    assert (workdir / "README.md").read_bytes() == f"# {name}\n\nAdd project description here.\n".encode()
    assert [p.name for p in (workdir / name).iterdir()] == [".venv"]
    top = {p.name for p in workdir.iterdir()}
    assert top == {parent or name, ".gitignore", "README.md"} | (
        set() if parent else {name + ".ipynb", name + ".py"})
    # "Empty" installs nothing: no index request, no lock file.
    assert index.requests() == []
    assert not (workdir / "tarn.wick").exists()


def test_existing_files_and_links_are_kept(run, workdir, tmp_path, fake_python3):
    outside = tmp_path / "outside.txt"
    outside.write_text("elsewhere")
    (workdir / "demo.py").write_text("my edited analysis")
    (workdir / "README.md").symlink_to(outside)
    (workdir / ".gitignore").symlink_to(tmp_path / "missing-target")   # dangling
    fake = fake_python3("create")
    result = run(create_project_code("demo"), stdin="4\n", env=fake.env)
    assert result.returncode == 0, result
    assert result.out == (NOT_FOUND + TYPE_QUESTION + "Kept existing file: demo.py\n"
                          "Kept existing file: .gitignore\nKept existing file: README.md\n"
                          "Project demo created successfully!\nreturned\n"), result
    assert result.err == ""
    assert (workdir / "demo.py").read_text() == "my edited analysis"
    assert outside.read_text() == "elsewhere"
    assert not (tmp_path / "missing-target").exists()
    assert (workdir / "demo.ipynb").read_bytes() == NOTEBOOK.encode()


def test_unwritable_starter_file_is_reported_and_no_success_line(run, workdir, fake_python3):
    # A path through a missing folder cannot be created, even by root.
    fake = fake_python3("nothing")
    result = run(create_project_code("sub/demo"), stdin="4\n", env=fake.env)
    assert result.returncode == 0, result
    assert result.out == NOT_FOUND + TYPE_QUESTION + "returned\n", result
    assert result.err_lines == ["Failed to write starter file: sub/demo.ipynb",
                                "Failed to write starter file: sub/demo.py"]
    # The two files without the project name in their path are written.
    assert (workdir / ".gitignore").read_bytes() == GITIGNORE.encode()


@pytest.mark.parametrize("name", ["", "demo\0/../../elsewhere", "\0"])
def test_invalid_project_name_is_refused_before_anything_runs(run, workdir, fake_python3, name):
    fake = fake_python3("create")
    result = run(create_project_code(name), stdin="4\n", env=fake.env)
    assert (result.returncode, result.out, result.err) == (0, "returned\n", "Invalid project name\n")
    assert fake.runs() == []
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("template", ["basic", "nlp-pytorch", "empty"])
def test_named_template_installs_its_set_without_the_dialogue(
        run, index, workdir, fake_python3, template):
    packages = tarnwick_core._cli.TEMPLATES[template]
    for package in packages:
        index.package(package)
    fake = fake_python3("create")
    result = run(f"""
        import tarnwick_core
        tarnwick_core._cli.create_project_from_template("demo", {template!r})
    """, stdin="1\n", env=fake.env)
    assert result.returncode == 0, result
    assert "What type of project" not in result.out and "Which library" not in result.out
    assert result.out_lines[-1] == "Project demo created successfully!"
    assert first_seen(index.names()) == packages


@pytest.mark.parametrize("answers, package_set", [
    ("1\n", "basic"),
    ("2\n1\n", "cv-tensorflow"),
    ("2\n2\n", "cv-pytorch"),
    ("3\n1\n", "nlp-tensorflow"),
    ("3\n2\n", "nlp-pytorch"),
    ("3 2\n", "nlp-pytorch"),           # both answers on one line
    ("  \n\n 2\t1", "cv-tensorflow"),   # blanks and line ends before a number are skipped
])
def test_each_package_set_reaches_installation_in_order(
        run, index, workdir, fake_python3, answers, package_set):
    for names in PACKAGE_SETS.values():
        for package in names:
            index.package(package)
    fake = fake_python3("create")
    result = run(create_project_code("demo"), stdin=answers, env=fake.env)
    assert result.returncode == 0, result
    asked = TYPE_QUESTION + ("" if package_set == "basic" else LIBRARY_QUESTION)
    assert result.out.startswith(NOT_FOUND + asked + "Processing package: pandas\n"), result
    assert result.out.endswith("Project demo created successfully!\nreturned\n"), result
    expected = PACKAGE_SETS[package_set]
    assert first_seen(index.names()) == expected
    recorded = json.loads((workdir / "tarn.wick").read_text())["packages"]
    assert [entry["name"] for entry in recorded] == expected
    assert all((workdir / f).exists() for f in starter_files("demo"))


@pytest.mark.parametrize("answers, venv_mode, asked", [
    ("2\n3\n", "nothing", TYPE_QUESTION + LIBRARY_QUESTION),
    ("2\n3\n", "create", TYPE_QUESTION + LIBRARY_QUESTION),   # folder holding .venv stays
    ("2 3\n", "nothing", TYPE_QUESTION + LIBRARY_QUESTION),
    ("x\n", "nothing", TYPE_QUESTION),
    ("", "nothing", TYPE_QUESTION),                           # end of input
    ("5\n", "nothing", TYPE_QUESTION),
    ("0\n", "nothing", TYPE_QUESTION),
    ("3\nb\n", "nothing", TYPE_QUESTION + LIBRARY_QUESTION),
    ("3\n", "nothing", TYPE_QUESTION + LIBRARY_QUESTION),      # end of input at the second question
])
def test_invalid_answer_ends_the_process_with_255(
        run, index, workdir, fake_python3, answers, venv_mode, asked):
    fake = fake_python3(venv_mode)
    result = run(create_project_code("demo"), stdin=answers, env=fake.env)
    assert result.returncode == 255, result
    assert (result.out, result.err) == (NOT_FOUND + asked + INVALID, ""), result
    project = workdir / "demo"
    if venv_mode == "create":
        assert [p.name for p in project.iterdir()] == [".venv"]
    else:
        assert not project.exists()
    assert [p.name for p in workdir.iterdir() if p.name != "demo"] == []
    assert index.requests() == []


def test_failed_installation_ends_the_process_without_starter_files(run, index, workdir, fake_python3):
    for package in PACKAGE_SETS["basic"][:-1]:     # the index does not know "scipy"
        index.package(package)
    fake = fake_python3("nothing")
    result = run(create_project_code("demo"), stdin="1\n", env=fake.env)
    assert result.returncode == 255, result
    assert result.out_lines[-1] == "Error installing Packages", result
    assert "Error installing Packages" not in result.err
    assert "scipy" in index.names()
    # The project folder (empty here) is left alone on this path.
    assert sorted(p.name for p in workdir.iterdir()) == ["demo", "tarn.wick"]


@pytest.mark.parametrize("python3_entry", [None, "plain file", "folder"])
def test_no_python3_on_path_ends_with_status_1_before_creating_anything(
        run, workdir, tmp_path, python3_entry):
    empty = tmp_path / "bin"
    empty.mkdir()
    if python3_entry == "plain file":
        (empty / "python3").write_text("#!/bin/sh\nexit 0\n")    # not executable
    elif python3_entry == "folder":
        (empty / "python3").mkdir()
    result = run(create_project_code("demo"), stdin="4\n", env={"PATH": str(empty)})
    assert (result.returncode, result.out, result.err) == (1, "", NO_PYTHON), result
    assert list(workdir.iterdir()) == []


def test_existing_environment_is_found_and_python3_is_not_run(run, workdir, fake_python3):
    (workdir / "demo/.venv/lib/python3.12/site-packages").mkdir(parents=True)
    fake = fake_python3("create")
    result = run(create_project_code("demo"), stdin="4\n", env=fake.env)
    assert result.out == ("Found virtual environment at: demo/.venv\n" + TYPE_QUESTION
                          + "Project demo created successfully!\nreturned\n"), result
    assert fake.runs() == []
    assert (workdir / "demo.py").read_bytes() == MAIN_SCRIPT.encode()


def test_a_folder_of_a_starter_file_name_is_kept(run, workdir, fake_python3):
    (workdir / "demo.ipynb").mkdir()
    (workdir / "README.md").mkdir()
    fake = fake_python3("create")
    result = run(create_project_code("demo"), stdin="4\n", env=fake.env)
    assert result.returncode == 0, result
    assert result.out.endswith("Kept existing file: demo.ipynb\nKept existing file: README.md\n"
                               "Project demo created successfully!\nreturned\n"), result
    assert result.err == "", result
    assert (workdir / "demo.py").read_bytes() == MAIN_SCRIPT.encode()
    assert (workdir / ".gitignore").read_bytes() == GITIGNORE.encode()


# The host prints before calling create_project, which then ends the process.
# Python's own buffers (sys.stdout to a pipe is block-buffered) must still
# reach the reader.
HOST_PRINTS = """
    import sys
    print("host line")
    sys.stderr.write("host error text ")
    import tarnwick_core
    tarnwick_core.TW_Wrapper().create_project("demo")
    print("returned")
"""

ENDING_PATHS = {
    "invalid answer": ("x\n", 255, NOT_FOUND + TYPE_QUESTION + INVALID, ""),
    "no python3": ("4\n", 1, "", NO_PYTHON),
}


@pytest.fixture(params=sorted(ENDING_PATHS))
def ending_path(request, tmp_path, fake_python3):
    stdin, status, out, err = ENDING_PATHS[request.param]
    # Python buffers its output only when PYTHONUNBUFFERED is not set.
    env = {"PYTHONUNBUFFERED": ""}
    if request.param == "no python3":
        (tmp_path / "no-python-bin").mkdir()
        env["PATH"] = str(tmp_path / "no-python-bin")
    else:
        env.update(fake_python3("nothing").env)
    return stdin, status, out, err, env


def test_host_output_survives_an_ending_path(run, ending_path):
    stdin, status, out, err, env = ending_path
    result = run(HOST_PRINTS, stdin=stdin, env=env)
    assert result.returncode == status, result
    assert sorted(result.out_lines) == sorted(["host line"] + out.splitlines()), result
    assert result.err.count("host error text ") == 1, result
    assert sorted(result.err.replace("host error text ", "").splitlines()) == err.splitlines(), result


def test_host_output_comes_before_the_module_output(run, ending_path):
    stdin, status, out, err, env = ending_path
    result = run(HOST_PRINTS, stdin=stdin, env=env)
    assert (result.returncode, result.out, result.err) == (
        status, "host line\n" + out, "host error text " + err), result
