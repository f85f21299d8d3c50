"""TarnWick - A Project Manager for Data Scientists"""

from collections.abc import Sequence
from typing import ClassVar, TypeAlias

class Package:
    """A package record: what the lock file keeps about one package."""

    name: str
    version: str
    source: str
    installDate: str
    def __init__(self) -> None: ...
    @property
    def dependencies(self) -> list[str]:
        """A new list on every read; assign a whole sequence to replace it."""
    @dependencies.setter
    def dependencies(self, value: Sequence[str], /) -> None: ...
    def __repr__(self) -> str: ...

# Inside TW_Wrapper the name Package is the class attribute; the methods'
# annotations use this alias for the record type.
_Package: TypeAlias = Package

class TW_Wrapper:
    """One manager object; every method runs one operation on it."""

    Package: ClassVar[type[_Package]]
    def __init__(self) -> None: ...
    def create_project(self, name: str, /) -> None: ...
    def install_packages(self, names: Sequence[str], /) -> bool: ...
    def sync_packages(self, unused: str, /) -> bool: ...
    def get_info(self, name: str, /) -> _Package: ...
    def is_installed(self, name: str, /) -> bool: ...
    def uninstall_packages(self, names: Sequence[str], /) -> bool: ...
    def get_installed_packages(self) -> list[_Package]: ...
from . import requirements as requirements

def lock(
    project: str = ".", *, python: str = "", upgrade: bool = False, refresh: bool = False, quiet: bool = False
) -> bool:
    """Resolves the project's requirements for the target interpreter into pylock.toml."""

def install(
    project: str = ".",
    *,
    venv: str = "",
    use_cache: bool = True,
    upgrade: bool = False,
    refresh: bool = False,
    quiet: bool = False,
) -> bool:
    """Makes the project's virtual environment match pylock.toml, locking first when it is out of date."""
