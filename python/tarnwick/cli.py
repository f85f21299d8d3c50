"""The `tarnwick` command: argument parsing over the tarnwick_core module.

Each subcommand makes one call on a fresh TW_Wrapper and turns the result into
an exit status: 0 when the call succeeds, 1 when it returns False, 2 for a
usage error (argparse). Exit statuses the module sets itself, when it ends the
process, pass through unchanged.

The module writes its messages through C++ streams straight to file
descriptors 1 and 2, so Python's own buffers are flushed before every call to
keep the lines in order.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys

import tarnwick

# Every command pays for what is imported here, so typing (and json, which
# only --json needs) are left out at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence
    from typing import Any, Callable, NoReturn

    import tarnwick_core

# The exit status of a command stopped by Ctrl-C, as a shell reports SIGINT.
INTERRUPTED_STATUS = 130


def _template_names() -> list[str]:
    """The template sets the module offers, in its own order."""
    try:
        import tarnwick_core
    except ImportError:
        return []
    templates: dict[str, list[str]] = getattr(tarnwick_core, "_cli").TEMPLATES
    return list(templates)


def _flush() -> None:
    sys.stdout.flush()
    sys.stderr.flush()


def _manager() -> tarnwick_core.TW_Wrapper:
    try:
        import tarnwick_core
    except ImportError as error:
        print(f"tarnwick: cannot load the tarnwick_core module: {error}", file=sys.stderr)
        raise SystemExit(1) from None
    _flush()
    return tarnwick_core.TW_Wrapper()


def _commands() -> Any:
    """The module's private operations for this command (untyped: the stub
    describes only the public API)."""
    manager = _manager()
    return getattr(sys.modules[type(manager).__module__], "_cli")


@contextlib.contextmanager
def _module_output_to_stderr() -> Iterator[None]:
    """Sends whatever the module writes on standard output to standard error,
    so that only the JSON printed afterwards reaches standard output."""
    _flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def _status(ok: bool) -> int:
    return 0 if ok else 1


def _record(package: tarnwick_core.Package) -> dict[str, Any]:
    # The lock file's key names.
    return {
        "name": package.name,
        "version": package.version,
        "source": package.source,
        "install_date": package.installDate,
        "dependencies": package.dependencies,
    }


def _print_json(value: object) -> None:
    import json

    print(json.dumps(value, indent=2, ensure_ascii=False))


def _module() -> Any:
    manager = _manager()
    return sys.modules[type(manager).__module__]


def cmd_new(args: argparse.Namespace) -> int:
    if args.template is None:
        _manager().create_project(args.name)
    else:
        _commands().create_project_from_template(args.name, args.template)
    if args.no_install:
        return 0
    # The project's packages are recorded in this folder; its environment
    # is NAME/.venv.
    return _status(_module().install(".", venv=os.path.join(args.name, ".venv")))


def cmd_add(args: argparse.Namespace) -> int:
    names = args.packages
    commands = _commands()
    if any(commands.is_requirement_beyond_name(word) for word in names):
        # Requirement strings are kept whole in pyproject.toml; their bare
        # names are recorded as any name is.
        names = commands.add_requirements(".", args.packages)
        if names is None:
            return 1
    return _status(_manager().install_packages(names))


def cmd_lock(args: argparse.Namespace) -> int:
    return _status(_module().lock(".", python=args.python or "", upgrade=args.upgrade,
                                  refresh=args.refresh, quiet=args.quiet))


def cmd_install(args: argparse.Namespace) -> int:
    return _status(_module().install(".", venv=args.venv or "", use_cache=not args.no_cache,
                                     upgrade=args.upgrade, refresh=args.refresh, quiet=args.quiet))


def cmd_sync(args: argparse.Namespace) -> int:
    # The module's sync takes a string that it does not use.
    return _status(_manager().sync_packages("."))


def cmd_remove(args: argparse.Namespace) -> int:
    return _status(_manager().uninstall_packages(args.packages))


def cmd_list(args: argparse.Namespace) -> int:
    manager = _manager()
    if args.json:
        with _module_output_to_stderr():
            packages = manager.get_installed_packages()
        _print_json([_record(package) for package in packages])
        return 0
    packages = manager.get_installed_packages()
    if not packages:
        print("No packages recorded.")
        return 0
    rows = [("NAME", "VERSION", "INSTALLED", "DEPENDENCIES")]
    rows += [(p.name, p.version, p.installDate, str(len(p.dependencies))) for p in packages]
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)] + [row[3]]
        print("  ".join(cells))
    return 0


def cmd_info(args: argparse.Namespace) -> int:
    cli = _commands()
    with _module_output_to_stderr() if args.json else contextlib.nullcontext():
        found = cli.find_package(args.package)
    if found is None:
        print(f"tarnwick: {args.package} was not found on the package index", file=sys.stderr)
        return 1
    package = found
    if args.json:
        _print_json(_record(package))
    else:
        print(f"name:         {package.name}")
        print(f"version:      {package.version}")
        print(f"source:       {package.source}")
        print(f"dependencies: {', '.join(package.dependencies)}")
    # The lookup reports failures on standard error and leaves the version empty.
    return _status(package.version != "")


def cmd_has(args: argparse.Namespace) -> int:
    return _status(_manager().is_installed(args.package))


def _resolution_options(parser: argparse.ArgumentParser, upgrade: str) -> None:
    """The options lock and install share."""
    parser.add_argument("--upgrade", action="store_true", help=upgrade)
    parser.add_argument("--refresh", action="store_true", help="ignore the download cache")
    parser.add_argument("--quiet", action="store_true", help="print errors only")


class _VersionAction(argparse.Action):
    """--version, with the version read only when it is asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: str = "show program's version number and exit") -> None:
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        print(f"{parser.prog} {tarnwick.__version__}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarnwick",
        description="TarnWick - A Project Manager for Data Scientists. Installing a package "
                    "means resolving it against the package index and recording it in the "
                    "lock file tarn.wick of the current folder; nothing is downloaded.",
        epilog="Exit status: 0 on success, 1 when the operation fails, 2 for a usage error; "
               "statuses set by the module when it ends the process pass through.")
    parser.add_argument("--version", action=_VersionAction)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, handler: Callable[[argparse.Namespace], int],
                summary: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary)
        sub.set_defaults(handler=handler)
        return sub

    new = command("new", cmd_new,
                  "Create a project: a folder NAME with a virtual environment, the template's "
                  "packages recorded in tarn.wick, and the starter files in the current folder.")
    new.add_argument("name", metavar="NAME", help="the project folder and starter file name")
    new.add_argument("--template", choices=_template_names(),
                     help="create the project with this template instead of asking")
    new.add_argument("--no-install", action="store_true",
                     help="only record the packages; do not lock and install them into NAME/.venv")

    add = command("add", cmd_add,
                  "Resolve packages and their dependencies against the index and record them. "
                  "A requirement with more than a name (\"pandas>=2,<3\", "
                  "\"torch; sys_platform == 'linux'\", \"scikit-learn[benchmark]\") is also "
                  "kept in pyproject.toml's [project] dependencies, which lock reads.")
    add.add_argument("packages", metavar="PKG", nargs="+", help="package name or requirement")

    lock = command("lock", cmd_lock,
                   "Resolve the project's requirements (tarn.wick's top-level names and "
                   "pyproject.toml's dependencies) for one interpreter into pylock.toml.")
    lock.add_argument("--python", metavar="PATH",
                      help="the target interpreter (default: ./.venv's, else python3 on PATH)")
    _resolution_options(lock, upgrade="take the newest versions instead of keeping the locked ones")

    install = command("install", cmd_install,
                      "Make a virtual environment match pylock.toml, locking first when it is "
                      "missing or older than tarn.wick or pyproject.toml.")
    install.add_argument("--venv", metavar="PATH",
                         help="the environment (default: ./.venv, created when missing)")
    install.add_argument("--no-cache", action="store_true",
                         help="download into a private folder and copy, leaving the shared cache alone")
    _resolution_options(install, upgrade="lock again with the newest versions first")

    command("sync", cmd_sync, "Resolve and record again every package that tarn.wick lists, "
                              "making sure .venv exists.")

    remove = command("remove", cmd_remove, "Report an uninstall; tarn.wick is left unchanged.")
    remove.add_argument("packages", metavar="PKG", nargs="+", help="package name")

    listing = command("list", cmd_list, "Show the packages recorded in tarn.wick.")
    listing.add_argument("--json", action="store_true", help="print the records as a JSON array")

    info = command("info", cmd_info, "Look a package up in the index.")
    info.add_argument("package", metavar="PKG", help="package name")
    info.add_argument("--json", action="store_true", help="print the record as a JSON object")

    has = command("has", cmd_has,
                  "Exit with status 0 when tarn.wick records PKG, 1 when it does not.")
    has.add_argument("package", metavar="PKG", help="package name")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    handler: Callable[[argparse.Namespace], int] = args.handler
    try:
        return handler(args)
    except KeyboardInterrupt:
        # The module stopped between names or transfers; what it recorded
        # so far stays in the lock file.
        _flush()
        return INTERRUPTED_STATUS


def run() -> NoReturn:
    """The installed command: main(), then an exit that skips the
    interpreter's own shutdown (tearing down every module costs each command
    a few milliseconds, and nothing is left to do by then but flushing)."""
    # With TZ unset, the C library checks /etc/localtime again on every local
    # time conversion, and reading a wheel's directory converts the time of
    # each of its thousands of members. Naming the same zone file once gives
    # the same times without those checks.
    os.environ.setdefault("TZ", ":/etc/localtime")
    status = main()
    try:
        _flush()
    except OSError:
        # Output went to a closed pipe: Python's own exit reports this as 120.
        status = 120
    os._exit(status)
