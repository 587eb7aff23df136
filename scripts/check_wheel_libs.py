"""Checks that an installed wheel's extension loads only libraries from the
wheel or from the manylinux allowlist of the wheel's tag.

    check_wheel_libs.py WHEEL EXTENSION

WHEEL is the repaired wheel (its file name gives the tag), EXTENSION the
installed extension module. `ldd` lists every library the dynamic loader
picks for the extension, transitively; each one must resolve inside the
wheel's `kivo_native.libs/` or be named on the allowlist of the tag's policy,
as auditwheel's own policy file states it (libc, libm, libstdc++, libz...).
Run with auditwheel importable (the project's .venv).
"""

import json
import os
import pathlib
import re
import subprocess
import sys

import auditwheel

# Parts of glibc that ldd lists without being linked by name: the kernel's
# virtual library and the program interpreter.
LOADER = re.compile(r"^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$")
LINE = re.compile(r"^\s*(\S+)(?: => (.*?))?(?: \(0x[0-9a-f]+\))?$")


def allowlist(wheel: pathlib.Path) -> tuple[str, set[str]]:
    tags = wheel.stem.split("-")[-1].split(".")
    names = [re.sub(r"_(x86_64|aarch64|i686|ppc64le|s390x|armv7l)$", "", tag) for tag in tags]
    policy_file = pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json"
    policies = json.loads(policy_file.read_text())
    for policy in policies:
        if policy["name"] in names or set(policy["aliases"]) & set(names):
            return policy["name"], set(policy["lib_whitelist"])
    sys.exit(f"{wheel.name}: no manylinux policy for tags {tags}")


def resolved(path: pathlib.Path) -> list[tuple[str, str | None]]:
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=env, check=True).stdout
    libs = []
    for line in out.splitlines():
        match = LINE.match(line)
        if match and not line.strip().startswith("statically"):
            libs.append((match.group(1), match.group(2)))
    return libs


def main() -> int:
    wheel, extension = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve()
    policy, allowed = allowlist(wheel)
    # The extension is kivo_native/_core.*.so; auditwheel puts the libraries it
    # bundles beside the package, in site-packages/kivo_native.libs.
    vendored = extension.parent.parent / "kivo_native.libs"
    faults = []
    libs = resolved(extension)
    for name, target in libs:
        where = pathlib.Path(target).resolve() if target and target != "not found" else None
        if LOADER.match(os.path.basename(name)):
            verdict = "loader"
        elif where is None:
            verdict = "NOT FOUND"
        elif where.is_relative_to(vendored):
            verdict = "in the wheel"
        elif name in allowed:
            verdict = f"{policy} allowlist"
        else:
            verdict = "OUTSIDE the wheel and the allowlist"
        print(f"  {name:32} {verdict}")
        if verdict in ("NOT FOUND", "OUTSIDE the wheel and the allowlist"):
            faults.append(name)
    if faults:
        print(f"{extension.name}: needs {', '.join(faults)} from outside the wheel", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
