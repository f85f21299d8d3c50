// Scripts an installed wheel puts on PATH: its own .data/scripts files with
// a "#!python" first line, and launchers made from its entry points.
#pragma once

#include <string>
#include <vector>

#include "installer/installer.h"

namespace tarnwick::installer::detail {

struct EntryPoint {
    std::string script;    // file name in the scripts folder
    std::string module;    // dotted module path
    std::string function;  // dotted attribute path within the module
};

// The console_scripts and gui_scripts of an entry_points.txt; a malformed
// line, an unsafe script name or a target that is not a dotted name fails.
bool parse_entry_points(const std::string& text, std::vector<EntryPoint>& entry_points,
                        std::string& error);

// The first line(s) that start `interpreter`; paths a kernel cannot take
// in a "#!" line (spaces, too long) go through /bin/sh.
std::string shebang_for(const std::string& interpreter);

// A small Python launcher calling the entry point's function.
std::string launcher_script(const EntryPoint& entry_point, const std::string& interpreter);

// True when `contents` starts with "#!python"; `rewritten` then holds the
// script with that line pointing at `interpreter`.
bool rewrite_python_shebang(const std::string& contents, const std::string& interpreter,
                            std::string& rewritten);

}  // namespace tarnwick::installer::detail
