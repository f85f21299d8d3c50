// The workflows that turn a project's requirements into a working
// environment: `lock` resolves them into pylock.toml, `install` makes a
// virtual environment match it. They run without the host's interpreter
// lock, notice Ctrl-C themselves, and report through the reporter: progress
// on standard error (redrawn in place on a terminal), errors on standard
// error, and a one-line summary.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/reporter.h"

namespace tarnwick::core {

struct LockRequest {
    std::string project = ".";  // the folder of tarn.wick and pyproject.toml
    std::string python;         // the target interpreter; empty: ./.venv's, else python3
    bool upgrade = false;       // take the newest versions, not the locked ones
    bool refresh = false;       // ignore the cache
    bool quiet = false;
};

struct LockSummary {
    bool ok = false;
    std::size_t packages = 0;
    std::string path;  // of pylock.toml
};

LockSummary lock_project(const LockRequest& request, Reporter& reporter);

struct InstallRequest {
    std::string project = ".";
    std::string venv;  // empty: <project>/.venv, created when missing
    bool use_cache = true;
    bool upgrade = false;
    bool refresh = false;
    bool quiet = false;
};

struct InstallSummary {
    bool ok = false;
    std::size_t installed = 0, removed = 0, unchanged = 0;
};

InstallSummary install_project(const InstallRequest& request, Reporter& reporter);

// Adds requirement strings to the project's pyproject.toml [project]
// dependencies; each must parse. Nothing is written when one does not.
// The bare names, for the recording workflow, come back in `names`.
struct RequirementAddition {
    bool ok = false;
    std::vector<std::string> names;
};
RequirementAddition add_requirements(const std::string& project, const std::vector<std::string>& requirements,
                                     Reporter& reporter);

// Whether a command-line word is more than a bare project name (a specifier,
// extras, a marker or an address), so it belongs in pyproject.toml too.
bool is_requirement_beyond_name(const std::string& word);

}  // namespace tarnwick::core
