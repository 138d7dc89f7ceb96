#!/usr/bin/env python3
"""Holds the modules of src/ to their arrows.

Every folder src/<name>/ is one module, built as the CMake target zarvo_<name> by a
`zarvo_module(<name> DEPS ... PUBLIC ...)` line of src/CMakeLists.txt (both lists count
as the module's links); the sources directly in src/
belong to the executable that lists them. The check fails, naming file and line, when

  - a source includes a header of a module its own target does not link (a module seen
    only through another module's link line does not count);
  - a link line names a module the arrows below do not allow;
  - a link line names a module that no source of the target includes;
  - a folder of src/ holding sources has no module line.

Usage: scripts/check_includes.py [ROOT]   (ROOT: the repository, by default this one)
"""
import pathlib
import re
import sys

# The platform libraries know nothing of the dealership and lean only on base.
PLATFORM = {"http", "tmpl", "db", "images"}
DEALERSHIP = {"server", "pages", "pagedata", "auth", "content", "ops"}
# The modules each module may link. Every dealership module may use the platform.
ALLOWED = {
    "base": set(),
    **{name: {"base"} for name in PLATFORM},
    "auth": PLATFORM | {"base"},
    # Pages render with the staff member's name, which auth knows.
    "pages": PLATFORM - {"db"} | {"base", "auth"},
    "pagedata": PLATFORM | {"base", "pages"},
    "content": PLATFORM | {"base", "auth"},
    # Access log, numbers, health, backups and stray pictures: the operator's tools.
    "ops": PLATFORM | {"base"},
    "server": PLATFORM | DEALERSHIP - {"server"} | {"base"},
}
# Executables built from the sources directly in src/ may link any module.
EXECUTABLE_ALLOWED = PLATFORM | DEALERSHIP | {"base"}

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def read_targets(cmake_file, cmake_text):
    """Module name -> (set of linked modules, line of the link line); executables too."""
    targets = {}
    executables = {}
    for m in re.finditer(r"zarvo_module\(\s*(\w+)([^)]*)\)", cmake_text):
        words = m.group(2).split()
        deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
        linked = {d[len("zarvo_"):] for d in deps if d.startswith("zarvo_")}
        targets[m.group(1)] = (linked, line_of(cmake_text, m.start()))
    for m in re.finditer(r"add_executable\(\s*([\w-]+)([^)]*)\)", cmake_text):
        sources = [s for s in m.group(2).split() if "." in s]
        executables[m.group(1)] = {"sources": sources, "linked": set(), "line": line_of(cmake_text, m.start())}
    for m in re.finditer(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", cmake_text):
        if m.group(1) in executables:
            exe = executables[m.group(1)]
            exe["linked"] |= {d[len("zarvo_"):] for d in m.group(2).split() if d.startswith("zarvo_")}
            exe["line"] = line_of(cmake_text, m.start())
    return targets, executables


def includes_of(path):
    """(line number, first path component) of each include naming a folder."""
    found = []
    for number, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = INCLUDE.match(text)
        if m and "/" in m.group(1):
            found.append((number, m.group(1).split("/", 1)[0], m.group(1)))
    return found


def check(root):
    root = pathlib.Path(root)
    src = root / "src"
    cmake_file = src / "CMakeLists.txt"
    cmake_text = cmake_file.read_text(encoding="utf-8")
    cmake_name = cmake_file.relative_to(root)
    targets, executables = read_targets(cmake_file, cmake_text)
    modules = set(targets)
    problems = []

    def check_target(label, files, own, linked, allowed, link_line):
        used = set()
        for path in files:
            for number, module, header in includes_of(path):
                if module not in modules:
                    continue  # a library's header, or a generated one of the build tree
                used.add(module)
                if module != own and module not in linked:
                    problems.append(
                        f"{path.relative_to(root)}:{number}: includes \"{header}\", but {label} does not link zarvo_{module}")
        for module in sorted(linked):
            if module not in allowed:
                problems.append(f"{cmake_name}:{link_line}: {label} links zarvo_{module}, which the module arrows do not allow")
            elif module not in used:
                problems.append(f"{cmake_name}:{link_line}: {label} links zarvo_{module}, but none of its sources includes it")

    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        files = sorted(p for p in folder.iterdir() if p.is_file() and p.suffix in SOURCE_SUFFIXES)
        if not files:
            continue
        name = folder.name
        if name not in targets:
            problems.append(f"{folder.relative_to(root)}: a folder of sources without a zarvo_module line in {cmake_name}")
            continue
        if name not in ALLOWED:
            problems.append(f"{cmake_name}:{targets[name][1]}: module {name} has no place in the module arrows")
            continue
        linked, line = targets[name]
        check_target(f"zarvo_{name}", files, name, linked, ALLOWED[name], line)

    for exe, info in sorted(executables.items()):
        files = [src / s for s in info["sources"] if (src / s).is_file()]
        check_target(exe, files, None, info["linked"], EXECUTABLE_ALLOWED, info["line"])
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"include check: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("include check: every module includes only what it links")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
